// Unicode helpers on UTF-8 text.
#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/blank.hpp"
#include "platform/fs.hpp"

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

// A clipped text keeps its start and its end whole, character by character, at the given length in
// characters; a text that fits comes back as it was.
TEST(Text, ClipMiddleKeepsBothEndsAndCutsBetweenCharacters) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  };
  const std::string emoji = "\U0001F600";  // four bytes
  const Case cases[] = {
      {"", 5, ""},
      {"/a/b", 5, "/a/b"},
      {"/a/b/", 5, "/a/b/"},  // exactly at the limit
      {"абвгд", 5, "абвгд"},  // ten bytes, five characters: it fits
      {"abcdefghij", 7, "abc\u2026hij"},
      {"abcdefghij", 6, "abc\u2026ij"},  // the start takes the odd place
      {"абвгдежзик", 6, "абв\u2026ик"},
      {emoji + emoji + emoji + emoji + emoji, 4, emoji + emoji + "\u2026" + emoji},
      {"a" + emoji + "b" + emoji + "c" + emoji + "d", 5, "a" + emoji + "\u2026" + emoji + "d"},
      {"e\u0301e\u0301e\u0301", 4, "e\u0301\u2026\u0301"},  // combining marks count as characters
      {"abcdef", 1, "\u2026"},
      {"abcdef", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + std::to_string(c.max));
    const std::string got = clip_middle(c.text, c.max);
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(fs::valid_utf8(got));
    EXPECT_LE(scalar_count(got), c.max);
  }
}

// A long path of mixed widths: at every limit the clip is valid UTF-8 of exactly that many characters,
// never more bytes than the characters can take, and its two ends are the text's own.
TEST(Text, ClipMiddleOfALongMixedTextIsValidAtEveryLength) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += i % 3 == 0 ? "/папка" : i % 3 == 1 ? "/\U0001F4C1x" : "/dir";
  const std::size_t count = scalar_count(text);
  for (std::size_t max = 1; max < count; max += 7) {
    SCOPED_TRACE(max);
    const std::string got = clip_middle(text, max);
    ASSERT_TRUE(fs::valid_utf8(got));
    EXPECT_EQ(scalar_count(got), max);
    const std::size_t cut = got.find("\u2026");
    ASSERT_NE(cut, std::string::npos);
    EXPECT_TRUE(text.starts_with(got.substr(0, cut)));
    EXPECT_TRUE(text.ends_with(got.substr(cut + std::string("\u2026").size())));
  }
  EXPECT_EQ(clip_middle(text, count), text);
}

}  // namespace
}  // namespace kestrune::text
