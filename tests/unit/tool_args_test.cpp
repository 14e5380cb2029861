// The argument readers every tool uses and the clipping of long outputs.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tools/mod/args.hpp"

namespace kestrune::tools {
namespace {

using json::Json;

// arg_opt_str gives the string exactly as stored, not trimmed, when it holds anything beyond white
// space, Unicode spaces included. A blank string, a non-string value, a missing key and arguments
// that are not an object all give none.
TEST(ToolArgs, OptionalStringIsNoneWhenBlankOrNotAString) {
  struct Case {
    Json args;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {{{"k", "a"}}, "a"},
      {{{"k", " a "}}, " a "},  // untrimmed
      {{{"k", "  "}}, std::nullopt},
      {{{"k", "\u00a0\t\n"}}, std::nullopt},  // Unicode white space only
      {{{"k", ""}}, std::nullopt},
      {{{"k", 5}}, std::nullopt},
      {{{"k", nullptr}}, std::nullopt},
      {{{"other", "a"}}, std::nullopt},
      {Json::array({"k"}), std::nullopt},
      {Json("k"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(arg_opt_str(c.args, "k"), c.want) << c.args.dump();
}

// arg_str takes any string, empty or blank included. A non-string value, a missing key or a
// non-object argument fails with an error that names the key.
TEST(ToolArgs, RequiredStringTakesAnyStringAndNamesTheMissingKey) {
  struct Case {
    Json args;
    std::optional<std::string> want;  // none: the missing-argument error
  };
  const Case cases[] = {
      {{{"path", ""}}, ""},
      {{{"path", "  "}}, "  "},
      {{{"path", "a/b"}}, "a/b"},
      {{{"path", 1}}, std::nullopt},
      {{{"path", Json::array()}}, std::nullopt},
      {Json::object(), std::nullopt},
      {Json(nullptr), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = arg_str(c.args, "path");
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.args.dump();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << c.args.dump();
      // The error text quotes the key in backticks, so the caller's key name reaches the message.
      EXPECT_EQ(got.error(), "нет параметра `path`");
    }
  }
}

// arg_int takes a non-negative JSON integer, or a string of ASCII digits with surrounding spaces
// and at most one leading plus. The whole uint64 range passes: 18446744073709551615 is accepted
// and one more is rejected. Minus signs, fractions (even 2.0 stored as a float), other scripts'
// digits, booleans, null and containers give none.
TEST(ToolArgs, IntegerFromNumberOrDigits) {
  struct Case {
    Json value;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {5, 5},
      {0, 0},
      {"5", 5},
      {" +12 ", 12},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {Json(18446744073709551615ull), 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"-3", std::nullopt},
      {-3, std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"++1", std::nullopt},
      {"1.5", std::nullopt},
      {1.5, std::nullopt},
      {2.0, std::nullopt},  // a fraction as stored, even when whole
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"1 2", std::nullopt},
      {"١٢", std::nullopt},  // digits of another script
      {true, std::nullopt},
      {nullptr, std::nullopt},
      {Json::array({1}), std::nullopt},
      {Json::object(), std::nullopt},
  };
  // Each value is wrapped as {"n": value}, so only the value's type and text decide the result.
  for (const auto& c : cases) EXPECT_EQ(arg_int(Json{{"n", c.value}}, "n"), c.want) << c.value.dump();
  // A missing key gives none, and so does an argument that is an array rather than an object.
  EXPECT_EQ(arg_int(Json::object(), "n"), std::nullopt);
  EXPECT_EQ(arg_int(Json::array({5}), "n"), std::nullopt);
}

// clip_output counts characters, not bytes. "привет" at limit 3 keeps three letters (six bytes)
// and notes 3 left out. "😀😀x" at limit 1 keeps one four-byte emoji and notes 2. At exactly the
// limit the text is unchanged, and limit 0 leaves only the note.
TEST(ToolArgs, ClipCountsCharactersAndNotesWhatWasLeftOut) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string want;
  };
  const std::string a6000(6000, 'a');
  const Case cases[] = {
      {a6000, 6000, a6000},
      {a6000 + "b", 6000, a6000 + "\n…[обрезано: ещё 1 символов]"},
      {"привет", 3, "при\n…[обрезано: ещё 3 символов]"},
      {"привет", 6, "привет"},
      {"", 0, ""},
      {"ab", 0, "\n…[обрезано: ещё 2 символов]"},
      {"😀😀x", 1, "😀\n…[обрезано: ещё 2 символов]"},
  };
  for (const auto& c : cases) EXPECT_EQ(clip_output(c.text, c.limit), c.want) << c.text.substr(0, 20);
}

}  // namespace
}  // namespace kestrune::tools
