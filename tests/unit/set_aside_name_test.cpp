// The names the way out gives what it sets aside in its own folder, which listings pass over.
#include <gtest/gtest.h>

#include "session/hidden_folder.hpp"

namespace kestrune::session {
namespace {

TEST(SetAsideName, OnlyTheFormTheWayOutGivesIsPassedOver) {
  for (const char* name : {"mine-1797487648575.old", "sessions-1.old", "a-b-12.old", "x.json-17.old"})
    EXPECT_TRUE(is_set_aside_name(name)) << name;
  for (const char* name : {"mine", "mine.old", "mine-.old", "-12.old", "mine-12a.old", "mine-12.old2", "report-2024"})
    EXPECT_FALSE(is_set_aside_name(name)) << name;
}

}  // namespace
}  // namespace kestrune::session
