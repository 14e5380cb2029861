#include "shell/dialog.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrune::shell {
namespace {

TEST(PickedPath, BadBytesBecomeReplacementCharactersAndEverythingElseStays) {
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/home/u/Документы", "/home/u/Документы"},
      // Beyond the Basic Multilingual Plane: four-byte characters come back exactly.
      {"/tmp/\xF0\x9D\x84\x9E \xF0\x9F\x98\x80", "/tmp/\xF0\x9D\x84\x9E \xF0\x9F\x98\x80"},
      // A Latin-1 name on a UTF-8 system, and an encoded lone surrogate.
      {"/tmp/caf\xE9/x", "/tmp/caf" + r + "/x"},
      {"/tmp/\xED\xA0\x80.txt", "/tmp/" + r + r + r + ".txt"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(picked_path_text(bytes), text) << ::testing::PrintToString(bytes);
  }
}

}  // namespace
}  // namespace kestrune::shell
