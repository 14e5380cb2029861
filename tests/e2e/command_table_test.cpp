// The dispatcher's table and the registered command bodies name the same commands: a name in the
// table without its body (a file left out of the build) or a body the table does not know (a name
// the page could never reach) is a fault of the build, found here rather than by a user's click.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/command_registry.hpp"
#include "app/dispatcher.hpp"

namespace kestrune::e2e {
namespace {

TEST(CommandTable, NamesTheRegisteredBodiesExactly) {
  std::vector<std::string> table;
  for (auto name : app::command_names()) table.emplace_back(name);
  std::vector<std::string> bodies;
  for (auto name : app::registered_names()) bodies.emplace_back(name);
  std::sort(table.begin(), table.end());
  EXPECT_EQ(std::adjacent_find(table.begin(), table.end()), table.end()) << "a name twice in the table";
  std::vector<std::string> without_body;
  std::set_difference(table.begin(), table.end(), bodies.begin(), bodies.end(), std::back_inserter(without_body));
  std::vector<std::string> without_entry;
  std::set_difference(bodies.begin(), bodies.end(), table.begin(), table.end(), std::back_inserter(without_entry));
  EXPECT_EQ(without_body, std::vector<std::string>{}) << "commands in the table without a body";
  EXPECT_EQ(without_entry, std::vector<std::string>{}) << "bodies the table does not name";
}

}  // namespace
}  // namespace kestrune::e2e
