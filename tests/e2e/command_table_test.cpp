// The dispatcher's table and the registered command bodies name the same commands: a name in the
// table without its body (a file left out of the build) or a body the table does not know (a name
// the page could never reach) is a fault of the build, found here rather than by a user's click.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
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
  std::set_difference(table.begin(), table.end(), bodies.begin(), bodies.end(),
                      std::back_inserter(without_body));
  std::vector<std::string> without_entry;
  std::set_difference(bodies.begin(), bodies.end(), table.begin(), table.end(),
                      std::back_inserter(without_entry));
  EXPECT_EQ(without_body, std::vector<std::string>{}) << "commands in the table without a body";
  EXPECT_EQ(without_entry, std::vector<std::string>{}) << "bodies the table does not name";
}

// Every argument a body reads as it came is listed as plain text (args.cpp refuses any other), and no
// plain argument is one that names a path, a name, an id, a scope or a pattern: such an argument must
// be declared, so that the dispatcher's reader takes it before the body and the body gets only the read
// value. A command that read one as plain text fails here.
TEST(CommandTable, EveryArgumentThatNamesSomethingIsDeclared) {
  const std::regex names_something(
      "(^|_)(rel|path|paths|id|ids|scope|session|sessions|project|projects|items|item|attachments|selected|"
      "name|"
      "names|dir|dirs|folder|folders|pattern|skill|skills|file_path|address)$");
  std::set<std::string> table;
  for (auto name : app::command_names()) table.emplace(name);
  std::set<std::pair<std::string, std::string>> declared;
  for (const auto& arg : app::declared_args()) {
    EXPECT_TRUE(table.contains(std::string(arg.command))) << arg.command;
    EXPECT_TRUE(declared.emplace(arg.command, arg.key).second) << arg.command << "." << arg.key << " twice";
  }
  for (const auto& [command, key] : app::plain_args()) {
    EXPECT_FALSE(std::regex_search(std::string(key), names_something))
        << command << "." << key << " names something and is read as plain text";
    EXPECT_FALSE(declared.contains({std::string(command), std::string(key)})) << command << "." << key;
    EXPECT_TRUE(app::is_plain_arg(command, key));
  }
  // The arguments the review, the memory, the import, the projects and the settings take are among the
  // declared ones, the folders inside the settings included.
  for (const auto& [command, key] : std::vector<std::pair<std::string, std::string>>{
           {"review_accept", "items"},
           {"review_reject", "items"},
           {"memory_read", "scope"},
           {"memory_save", "scope"},
           {"memory_set_aside", "scope"},
           {"import_files", "paths"},
           {"project_select", "project"},
           {"save_config", "config.skills_dirs"},
           {"save_config", "config.memory_dir"},
           {"save_config", "config.project_folders.path"},
       })
    EXPECT_TRUE(declared.contains({command, key})) << command << "." << key;
  EXPECT_FALSE(app::is_plain_arg("file_text", "rel"));
}

}  // namespace
}  // namespace kestrune::e2e
