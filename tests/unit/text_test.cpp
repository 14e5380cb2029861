// Unicode helpers on UTF-8 text.
#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/blank.hpp"

namespace kestrune::text {
namespace {

// A text is blank exactly when trimming it leaves nothing, whatever white space it holds and also for
// bytes that are not valid UTF-8.
TEST(Text, BlankIsWhatTrimmingLeavesEmpty) {
  const std::string cases[] = {
      "",
      " ",
      "\t\r\n\v\f",
      "\u00a0\u2003\u3000\u2029",  // no-break, em and ideographic spaces, paragraph separator
      "\u200b",                    // zero-width space is not white space
      " x ",
      "\n\nответ",
      "   \u0301",  // a lone combining mark
      "\xc2",       // a character cut short
      "  \xff  ",   // a byte that starts nothing
      "\xe3\x80",   // the start of U+3000 only
      std::string(100000, ' ') + ".",
      std::string(100000, '\n'),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size() < 40 ? c : c.substr(0, 10) + "...");
    EXPECT_EQ(is_blank(c), trim(c).empty());
  }
  EXPECT_TRUE(is_blank(" \u3000\n"));
  EXPECT_FALSE(is_blank("\u200b"));
}

}  // namespace
}  // namespace kestrune::text
