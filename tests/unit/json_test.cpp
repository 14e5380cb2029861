/*
 * Tests the strict JSON reader and writer against the JSON library they wrap. parse_strict must
 * accept exactly one well-formed value surrounded only by JSON white space. With options, it can
 * keep lone UTF-16 halves, count them, and stop at a nesting budget, and it records repeated keys
 * by object pointer for Cursor and check_repeated_fields. read_json_text, describe and the
 * single-value readers are checked for their exact error wording. The writer functions must match,
 * byte for byte, what the library writes with bad UTF-8 replaced; library_error and library_text
 * serve as the reference for both sides.
 */
#include "platform/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "platform/json_string.hpp"

namespace kestrune::json {
namespace {

using namespace std::string_literals;

// One accepted text paired with the value it must read as; the expected value is built separately
// through Json constructors or the library's own parse.
struct AcceptCase {
  std::string name;
  std::string text;
  Json expected;
};

// Every case must parse to its expected value with no repeated keys; the escaped pair case checks
// that two halves join into one four-byte UTF-8 character.
TEST(StrictJson, AcceptsOneValueSurroundedByJsonWhiteSpace) {
  const std::vector<AcceptCase> cases = {
      {"bare number", "1", Json(1)},
      {"spaces around", "  1  ", Json(1)},
      {"tab before, CR LF after", "\t{\"a\":1}\r\n", Json::parse(R"({"a":1})")},
      {"line feeds around an array", "\n\n[true,null]\n", Json::parse("[true,null]")},
      {"all four kinds mixed", " \t\r\n\"x\" \t\r\n", Json("x")},
      {"Cyrillic string", "\"Привет\"", Json("Привет")},
      {"escaped pair outside the BMP", R"("\ud83d\ude00")", Json("\xF0\x9F\x98\x80")},
  };
  for (const auto& c : cases) {
    auto doc = parse_strict(c.text);
    // An ASSERT ends the whole test at the first refused case, printing the reader's reason.
    ASSERT_TRUE(doc.has_value()) << c.name << ": " << doc.error();
    EXPECT_EQ(doc->value, c.expected) << c.name;
    EXPECT_TRUE(doc->duplicates.empty()) << c.name;
  }
}

TEST(StrictJson, RefusesAnythingButOneWellFormedValue) {
  // The NUL cases use the s suffix so the std::string keeps the bytes after the NUL; built from a
  // plain char pointer, "1\0" would stop at the NUL and become the acceptable "1".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"byte-order mark before the value", "\xEF\xBB\xBF{}"},
      {"byte-order mark before a number",
       "\xEF\xBB\xBF"
       "1"},
      {"trailing garbage", "{} x"},
      {"second object", "{}{}"},
      {"second number after space", "1 2"},
      {"trailing comma inside", "[1,]"},
      {"NUL after the value", "1\0"s},
      {"NUL then a second value", "{}\0{}"s},
      {"NUL after white space", "[1] \0 x"s},
      {"NUL inside a string", "\"a\0b\""s},
      {"only a NUL", "\0"s},
      {"form feed is not white space", "\f1"},
      {"vertical tab after the value", "1\v"},
      {"empty text", ""},
      {"only white space", " \r\n\t"},
      {"stray continuation byte in a string", "\"a\x80\""},
      {"0xFF in a string", "\"\xFF\""},
      {"overlong encoding in a string", "\"\xC0\xAF\""},
      {"encoded surrogate in a string", "\"\xED\xA0\x80\""},
      {"truncated sequence before the quote", "\"\xE2\x82\""},
      {"lone escaped surrogate", R"("\ud800")"},
      {"comment", "/* c */ 1"},
      {"single quotes", "'x'"},
  };
  for (const auto& [name, text] : cases) {
    auto doc = parse_strict(text);
    EXPECT_FALSE(doc.has_value()) << name;
    if (!doc) {
      // A refusal must always carry a reason; the check runs only when the case was refused, so a
      // wrongly accepted case reports just the failed expectation above.
      EXPECT_FALSE(doc.error().empty()) << name;
    }
  }
}

std::string nested_arrays(int depth) {
  // Gives depth opening brackets then depth closing ones, e.g. depth 3 gives "[[[]]]".
  return std::string(depth, '[') + std::string(depth, ']');
}

// {"a":[{"a":[...]}]} with `depth` containers in all.
std::string nested_mixed(int depth) {
  std::string open, close;
  // Even steps open objects and odd steps open arrays; an object gets the key "a" only when
  // something is nested inside it. Tracing depth 3: step 0 adds {"a": and }, step 1 adds [ and ],
  // step 2 adds a bare {, giving {"a":[{}]}.
  for (int i = 0; i < depth; ++i) {
    if (i % 2 == 0) {
      open += i + 1 < depth ? "{\"a\":" : "{";
      close = "}" + close;
    } else {
      open += "[";
      close = "]" + close;
    }
  }
  return open + close;
}

TEST(StrictJson, LoneSurrogateHalvesFailUnlessKeptAsGeneralizedUtf8) {
  // The three-byte encodings of the halves escaped in the cases, as kept under
  // keep_lone_surrogates; the strict default refuses every case, and the kept value and count must
  // match.
  const std::string high = "\xED\xA0\xBD";  // U+D83D
  const std::string low = "\xED\xB9\x82";   // U+DE42
  struct Case {
    const char* name;
    std::string text;
    Json kept;  // the value with halves kept
    std::size_t halves;
  };
  const std::vector<Case> cases = {
      {"a first half alone", R"("a\ud83d")", Json("a" + high), 1},
      {"a second half alone", R"("\uDE42b")", Json(low + "b"), 1},
      {"a first half before another escape", R"("\ud83d\u0041")", Json(high + "A"), 1},
      {"halves in the wrong order", R"("\ude42\ud83d")", Json(low + high), 2},
      {"a half after a whole pair", R"("\ud83d\ude42\ud83d")", Json("\xF0\x9F\x99\x82" + high), 1},
      {"halves in keys and values, after escapes of every length",
       R"({"k\ude42":"\"\\\u00e9\u4e2d\ud83dz","n":["x","\ud83d"]})",
       Json{{"k" + low, "\"\\\xC3\xA9\xE4\xB8\xAD" + high + "z"}, {"n", Json::array({"x", high})}}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_strict(c.text).has_value()) << "the strict reader refuses a lone half";
    auto doc = parse_strict(c.text, {.keep_lone_surrogates = true});
    ASSERT_TRUE(doc.has_value()) << doc.error();
    EXPECT_EQ(doc->value, c.kept);
    EXPECT_EQ(doc->lone_surrogates, c.halves);
  }
  // An escaped backslash is no escape; whole pairs and texts without halves count none.
  for (std::string text : {R"("\\ud83d")", R"("\ud83d\ude42")", R"({"a":"\u00e9"})"}) {
    // Keeping halves must change nothing for texts that have none: the value equals the default
    // reading and the count stays zero; in the first text the escaped backslash leaves "ud83d" as
    // plain letters.
    auto doc = parse_strict(text, {.keep_lone_surrogates = true});
    ASSERT_TRUE(doc.has_value()) << text;
    EXPECT_EQ(doc->value, parse_strict(text)->value) << text;
    EXPECT_EQ(doc->lone_surrogates, 0u) << text;
  }
  // Anything else that is malformed still fails.
  for (std::string text : {R"("\ud83d)", R"("\ud83d" x)", "\"\\ud83d\xFF\""}) {
    // The option loosens only the halves rule: an unterminated string, trailing text and a bad
    // byte are still refused.
    EXPECT_FALSE(parse_strict(text, {.keep_lone_surrogates = true}).has_value()) << text;
  }
}

// The words the library itself gives for a text it refuses, without its tag.
std::string library_error(const std::string& text) {
  // Parses with the library, which throws parse_error on refusal; everything after the first "] "
  // in the message is kept. Returns "accepted" when nothing throws.
  try {
    (void)Json::parse(text);
  } catch (const Json::parse_error& e) {
    std::string what = e.what();
    return what.substr(what.find("] ") + 2);
  }
  return "accepted";
}

// Strings of 64 KiB and more are decoded by the reader itself, not by the library's lexer: they must
// read exactly as the library reads them, with the same halves, and be refused in the same words.
TEST(StrictJson, LongStringsReadExactlyAsShortOnes) {
  // 70000 bytes pushes every padded string past 64 KiB, so each long text is decoded by the reader
  // itself, while the same body without the pad goes through the library's lexer.
  const std::string pad(70000, 'x');
  // Bodies cover every escape, joined pairs and lone halves, raw control bytes, bad UTF-8 and
  // broken escapes, so both acceptance and refusal wording are compared.
  const std::vector<std::string> bodies = {
      "plain",
      R"(a\"b\\c\/d\b\f\n\r\t)",
      R"(\u0000\u001f\u00e9\u4E2D\ud83d\ude00\uD83D\uDE00)",
      "Привет, мир",
      R"(\ud83d)",
      R"(\ude42x)",
      R"(\ud83d\u0041\ud83d)",
      "a\x01b",
      "tab\tinside",
      "\xFF",
      "\xC0\xAF",
      "\xED\xA0\x80",
      "\xE2\x82",
      R"(\x)",
      R"(\u12g4)",
      R"(\u12)",
      R"(ends in a backslash\)",
  };
  // Where the string stands: {S} is the string's text between its quotes.
  const std::vector<std::string> places = {
      R"("{S}")",
      R"({"k1":"{S}"})",
      R"({"{S}":1})",
      R"({"k1":[true,"{S}",{"{S}":"k2"}],"k3":"\u00e9"})",
      R"(["{S}","k\ud83d","{S}"])",
  };
  // Replaces each {S} with the body, resuming the search after the inserted text; e.g. {"{S}":1}
  // with "plain" becomes {"plain":1}.
  auto fill = [](std::string place, const std::string& body) {
    for (auto at = place.find("{S}"); at != std::string::npos; at = place.find("{S}", at + body.size())) {
      place.replace(at, 3, body);
    }
    return place;
  };
  // The short value with the pad put before every string that came from the body.
  std::function<Json(const Json&, const std::string&)> padded = [&](const Json& v, const std::string& s) -> Json {
    // Prepends the pad to every string and, below, every key that equals s, the decoded body; the
    // fixed strings such as "k1" and "k2" stay as they are.
    if (v.is_string()) return v.get<std::string>() == s ? Json(pad + s) : v;
    if (v.is_array()) {
      Json out = Json::array();
      for (const auto& e : v) out.push_back(padded(e, s));
      return out;
    }
    if (v.is_object()) {
      Json out = Json::object();
      for (const auto& [k, e] : v.items()) out[k == s ? pad + k : k] = padded(e, s);
      return out;
    }
    return v;
  };
  for (const auto& body : bodies) {
    for (const auto& place : places) {
      // Each pair is read both ways, since bodies with lone halves succeed only when halves are
      // kept.
      for (bool keep : {false, true}) {
        SCOPED_TRACE(fill(place, body) + (keep ? " (halves kept)" : ""));
        const std::string short_text = fill(place, body);
        const std::string long_text = fill(place, pad + body);
        auto short_doc = parse_strict(short_text, {.keep_lone_surrogates = keep});
        auto long_doc = parse_strict(long_text, {.keep_lone_surrogates = keep});
        // Short and long texts must agree on acceptance before their values or errors are
        // compared.
        ASSERT_EQ(long_doc.has_value(), short_doc.has_value());
        if (!short_doc) {
          // Refusal wording is compared only in the strict reading, against the library's own
          // words for the same long text.
          if (!keep) EXPECT_EQ(long_doc.error(), library_error(long_text));
          continue;
        }
        // The string the body reads as, from the first place.
        const std::string s = parse_strict(fill(R"("{S}")", body), {.keep_lone_surrogates = keep})->value.get<std::string>();
        EXPECT_TRUE(long_doc->value == padded(short_doc->value, s));
        EXPECT_EQ(long_doc->lone_surrogates, short_doc->lone_surrogates);
        // Repeat and half counts must match too, so long keys are treated exactly like short ones.
        EXPECT_EQ(long_doc->duplicates.size(), short_doc->duplicates.size());
      }
    }
  }
}

// A text nested n containers deep passes only when n is below the budget: 127 arrays pass under
// 128, and budget 1 admits only a scalar.
TEST(StrictJson, NestingBudgetAllowsOneLevelLessThanTheBudget) {
  struct Case {
    std::string name;
    std::string text;
    int budget;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"127 arrays, budget 128", nested_arrays(127), 128, true},
      {"128 arrays, budget 128", nested_arrays(128), 128, false},
      {"127 mixed, budget 128", nested_mixed(127), 128, true},
      {"128 mixed, budget 128", nested_mixed(128), 128, false},
      {"2 arrays, budget 3", nested_arrays(2), 3, true},
      {"3 arrays, budget 3", nested_arrays(3), 3, false},
      {"scalar, budget 1", "7", 1, true},
      {"one array, budget 1", "[]", 1, false},
      // Far past the budget: must fail on the budget, not run out of stack.
      {"200000 arrays", nested_arrays(200000), 128, false},
  };
  for (const auto& c : cases) {
    auto doc = parse_strict(c.text, {.depth_budget = c.budget});
    EXPECT_EQ(doc.has_value(), c.ok) << c.name;
    if (!c.ok && !doc) {
      // The budget message is checked only for cases that were expected to fail and did.
      EXPECT_EQ(doc.error(), "recursion limit exceeded") << c.name;
    }
  }
}

TEST(StrictJson, DefaultBudgetIs128) {
  // With no options the limit matches budget 128: 127 levels read, 128 do not.
  EXPECT_TRUE(parse_strict(nested_arrays(127)).has_value());
  EXPECT_FALSE(parse_strict(nested_arrays(128)).has_value());
}

// The later value of a repeated key wins, and each repeat is listed as the pointer to its object
// plus the raw key. A key read three times lists two entries. In the pointer, "/" becomes ~1 and
// "~" becomes ~0, so "a/b" reads as /a~1b while the key stays "m~n".
TEST(StrictJson, RepeatedKeysKeepTheLaterValueAndAreListedByObjectPointer) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::pair<std::string, std::string>> duplicates;  // pointer, key
    Json expected;
  };
  const std::vector<Case> cases = {
      {"top level", R"({"a":1,"a":2})", {{"", "a"}}, Json::parse(R"({"a":2})")},
      {"three times", R"({"a":1,"a":2,"a":3})", {{"", "a"}, {"", "a"}}, Json::parse(R"({"a":3})")},
      {"nested object",
       R"({"o":{"k":true,"k":false},"p":0})",
       {{"/o", "k"}},
       Json::parse(R"({"o":{"k":false},"p":0})")},
      {"object in an array",
       R"([{"x":1},{"x":1,"x":[2]}])",
       {{"/1", "x"}},
       Json::parse(R"([{"x":1},{"x":[2]}])")},
      {"pointer escapes / and ~",
       R"({"a/b":{"m~n":0,"m~n":1}})",
       {{"/a~1b", "m~n"}},
       Json::parse(R"({"a/b":{"m~n":1}})")},
      {"repeat holding a repeat",
       R"({"a":{"b":1},"a":{"b":2,"b":3}})",
       {{"", "a"}, {"/a", "b"}},
       Json::parse(R"({"a":{"b":3}})")},
      {"same key in sibling objects is no repeat",
       R"({"a":{"k":1},"b":{"k":2}})",
       {},
       Json::parse(R"({"a":{"k":1},"b":{"k":2}})")},
  };
  for (const auto& c : cases) {
    auto doc = parse_strict(c.text);
    ASSERT_TRUE(doc.has_value()) << c.name << ": " << doc.error();
    EXPECT_EQ(doc->value, c.expected) << c.name;
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& d : doc->duplicates) got.emplace_back(d.pointer, d.key);
    EXPECT_EQ(got, c.duplicates) << c.name;
  }
}

TEST(StrictJson, CursorSeesRepeatsOnlyInTheirOwnObject) {
  auto doc = parse_strict(R"({"outer":{"name":"a","name":"b"},"name":"c"})");
  ASSERT_TRUE(doc.has_value());
  Cursor root(*doc);
  // repeated looks only at the cursor's own object: "name" is repeated inside "outer" but appears
  // once at the root.
  EXPECT_FALSE(root.repeated("name"));
  EXPECT_TRUE(root.child("outer").repeated("name"));
  EXPECT_EQ(root.child("outer").value()["name"], "b");

  // Succeeds because neither listed field is repeated at the root; on "outer" the repeated "name"
  // fails, and the absent "id" does not count.
  auto ok = check_repeated_fields(root, {"name", "outer"});
  EXPECT_TRUE(ok.has_value());
  auto bad = check_repeated_fields(root.child("outer"), {"id", "name"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "duplicate field `name`");
}

TEST(StrictJson, ReadFailuresArePrefixed) {
  // read_json_text applies the default budget of 128 and puts "Failed to read JSON: " before each
  // reason.
  auto deep = read_json_text(nested_arrays(128));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), "Failed to read JSON: recursion limit exceeded");

  for (const std::string text : {"", "{} {}", "\xEF\xBB\xBF{}", "\"\xFF\""}) {
    auto r = read_json_text(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_TRUE(r.error().starts_with("Failed to read JSON: ")) << r.error();
    // A reason must follow the prefix, so an empty cause would fail here.
    EXPECT_GT(r.error().size(), std::string("Failed to read JSON: ").size()) << r.error();
  }

  auto good = read_json_text(" {\"a\": [1, 2]} ");
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->value["a"][1], 2);
}

// Integers print as written. Floating point numbers always show a fractional part and no exponent,
// so 1e20 prints as 100000000000000000000.0. 18446744073709551616 is one past the largest u64 and
// reads as floating point, hence 18446744073709552000.0. Strings are quoted with escapes, arrays
// print as "sequence" and objects as "map".
TEST(StrictJson, DescribesValuesInTheReadersWording) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json(nullptr), "null"},
      {Json(true), "boolean `true`"},
      {Json(false), "boolean `false`"},
      {Json(5), "integer `5`"},
      {Json(-3), "integer `-3`"},
      {Json::parse("18446744073709551615"), "integer `18446744073709551615`"},
      {Json(1.5), "floating point `1.5`"},
      {Json::parse("100.0"), "floating point `100.0`"},
      {Json::parse("-2.0"), "floating point `-2.0`"},
      {Json::parse("1e20"), "floating point `100000000000000000000.0`"},
      {Json::parse("18446744073709551616"), "floating point `18446744073709552000.0`"},
      {Json::parse("1.5e-7"), "floating point `0.00000015`"},
      {Json("x"), "string \"x\""},
      {Json("a\"b\\c\n"), R"(string "a\"b\\c\n")"},
      {Json("Ключ"), "string \"Ключ\""},
      {Json::array(), "sequence"},
      {Json::parse("[1]"), "sequence"},
      {Json::object(), "map"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(describe(value), text) << value.dump();

  // Both messages follow the form "invalid <type|value>: <description>, expected <what>".
  EXPECT_EQ(invalid_type(Json(nullptr), "a string"), "invalid type: null, expected a string");
  EXPECT_EQ(invalid_type(Json(5), "a boolean"), "invalid type: integer `5`, expected a boolean");
  EXPECT_EQ(invalid_type(Json("x"), "u64"), "invalid type: string \"x\", expected u64");
  EXPECT_EQ(invalid_value(Json(-1), "u64"), "invalid value: integer `-1`, expected u64");
}

TEST(StrictJson, SingleValueReadersRefuseOtherTypes) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  // read_u64 takes any unsigned integer up to the largest u64; -1 is the right type with a wrong
  // value, while 100.0, a string and null are the wrong type.
  const std::vector<Case> u64_cases = {
      {"0", ""},
      {"18446744073709551615", ""},
      {"-1", "invalid value: integer `-1`, expected u64"},
      {"100.0", "invalid type: floating point `100.0`, expected u64"},
      {"\"5\"", "invalid type: string \"5\", expected u64"},
      {"null", "invalid type: null, expected u64"},
  };
  for (const auto& c : u64_cases) {
    auto r = read_u64(Json::parse(c.text));
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
      // Printing the read number back must give the exact text, which proves no precision was
      // lost.
      EXPECT_EQ(std::to_string(*r), c.text);
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), c.error);
    }
  }

  // A list is refused at its first element that is not a string; a value that is not an array is
  // refused as a sequence.
  auto list = read_string_list(Json::parse(R"(["a", 1])"));
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error(), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(read_string_list(Json(nullptr)).error(), "invalid type: null, expected a sequence");
  EXPECT_EQ(read_bool(Json("true")).error(), "invalid type: string \"true\", expected a boolean");
}

// dump and dump_pretty replace each bad byte or cut sequence with U+FFFD (EF BF BD) rather than
// throwing: "a\xFFz" gains one replacement character, and the lone \xC3 becomes one too.
TEST(StrictJson, WritingReplacesBadUtf8InsteadOfThrowing) {
  Json v = std::string("a\xFFz");
  std::string out;
  ASSERT_NO_THROW(out = dump(v));
  EXPECT_EQ(out, "\"a\xEF\xBF\xBDz\"");
  Ordered o = Ordered::object();
  o["k"] = std::string("\xC3");
  ASSERT_NO_THROW(out = dump_pretty(o));
  EXPECT_EQ(out, "{\n  \"k\": \"\xEF\xBF\xBD\"\n}");
}

// What the JSON library's own writer makes of a value (bad UTF-8 replaced).
std::string library_text(const Json& v, int indent) {
  // Indent -1 gives compact text, otherwise pretty text with that many spaces; non-ASCII stays raw
  // UTF-8, and bad UTF-8 is replaced instead of throwing.
  return v.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// A text appended as a JSON string reads exactly as the writer writes the same string: every
// control character, the two that must be escaped, DEL, characters of every UTF-8 length, and
// bytes that are not UTF-8 (replaced as the writer replaces them).
TEST(JsonWriter, AppendedStringsAreWrittenAsTheValueWould) {
  std::vector<std::string> cases = {
      "", "plain", "\"quoted\" \\ back", "\x7f", "Привет, мир", "€ and 𝄞", "\xef\xbf\xbf",
      "line\nbreak\r\n\ttab\b\f", std::string("nul\0inside", 10), std::string(300000, 'x') + "\n\"end",
      // Not UTF-8: a lone continuation byte, a cut sequence, an overlong form, a surrogate half,
      // beyond U+10FFFF, and bytes that never occur.
      "a\x80z", "cut \xd0", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xfe\xff", "ok ё then \xe2\x82",
  };
  // Adds each control character from 0 to 0x1F followed by x, so every escape form is compared.
  for (int c = 0; c < 0x20; ++c) cases.push_back(std::string(1, static_cast<char>(c)) + "x");
  for (const auto& text : cases) {
    // Long texts are traced by their first 10 bytes so the 300000-byte case keeps failure output
    // short.
    SCOPED_TRACE(text.size() < 40 ? text : text.substr(0, 10));
    std::string out = "prefix:";
    // append_string must add to the end of out and leave the prefix already there in place.
    append_string(out, text);
    EXPECT_EQ(out, "prefix:" + library_text(Json(text), -1));
    EXPECT_EQ(dump(Json(text)), library_text(Json(text), -1));
  }
}

// The writer puts texts out on its own and leaves rarer values to the library; what it writes must
// stay byte for byte what the library writes, compact and pretty, nested at any depth.
TEST(JsonWriter, WritesWhatTheLibraryWrites) {
  const std::string bad = "a\xFF\xC3(b";
  const std::vector<Json> cases = {
      nullptr,
      true,
      false,
      0,
      -1,
      42,
      std::int64_t{-9223372036854775807LL - 1},
      std::uint64_t{18446744073709551615ULL},
      0.0,
      -0.0,
      1.5,
      1e100,
      3.141592653589793,
      -2.5e-300,
      std::nan(""),
      INFINITY,
      "",
      "текст \"в кавычках\"\n",
      bad,
      Json::array(),
      Json::object(),
      Json::array({1, "two", nullptr, Json::array(), Json::object(), Json::array({Json::array({3.25})})}),
      Json{{"b", 1},
           {"a", Json{{"inner", Json::array({true, false})}, {"empty", Json::object()}}},
           {bad, bad},
           {"", ""},
           {"x\ty", std::string(300000, 'y')}},
      Json::binary({1, 2, 3}),
  };
  for (const auto& v : cases) {
    SCOPED_TRACE(library_text(v, -1).substr(0, 60));
    EXPECT_EQ(dump(v), library_text(v, -1));
    Ordered o = to_ordered(v);
    // Binary values are compared only through dump and append_pretty.
    if (!v.is_binary()) {
      EXPECT_EQ(dump(o), library_text(v, -1));
      EXPECT_EQ(dump_pretty(o), library_text(v, 2));
    }
    // Nested a level deep, as the session file writes each message.
    std::string nested = "[\n  ";
    // Writing at level 1 between "[\n  " and "\n]" must equal the library's pretty text for a
    // one-element array, so nested indentation matches at every depth.
    append_pretty(nested, v, 1);
    nested += "\n]";
    EXPECT_EQ(nested, library_text(Json::array({v}), 2));
  }
  // An ordered record keeps its members in the order they were set.
  Ordered o = Ordered::object();
  // Members keep the order they were set in, so "z" stays before "a" in both compact and pretty
  // output.
  o["z"] = 1;
  o["a"] = Ordered::array({"x", Ordered::object()});
  EXPECT_EQ(dump(o), R"({"z":1,"a":["x",{}]})");
  EXPECT_EQ(dump_pretty(o), o.dump(2, ' ', false, Ordered::error_handler_t::replace));
}

}  // namespace
}  // namespace kestrune::json
