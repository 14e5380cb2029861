#include "platform/secrets.hpp"

#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace kestrune::secrets {
namespace {

TEST(Secrets, AuthorizationValuesGiveTheirCredential) {
  const std::pair<const char*, const char*> cases[] = {
      {"Bearer abc", "abc"}, {"  Bearer   abc  ", "abc"}, {"Basic dXNlcjpw", "dXNlcjpw"}, {"rawkey", "rawkey"}, {"", ""},
  };
  for (const auto& [value, credential] : cases) EXPECT_EQ(credential_of_authorization(value), credential) << value;
}

TEST(Secrets, MasksEveryOccurrenceOfEveryRememberedCredentialButNotShortOnes) {
  remember("short");  // too short to mask: it would mangle ordinary words
  remember("unit-key-0123456789");
  remember("unit-key-0123456789-longer");  // contains the first one: masked whole
  remember("  unit-other-abcdefgh\n");
  EXPECT_EQ(mask("a short text"), "a short text");
  EXPECT_EQ(mask("Bearer unit-key-0123456789, again unit-key-0123456789"), "Bearer ***, again ***");
  EXPECT_EQ(mask("x unit-key-0123456789-longer y"), "x *** y");
  EXPECT_EQ(mask("{\"token\":\"unit-other-abcdefgh\"}"), "{\"token\":\"***\"}");
  EXPECT_EQ(mask("unit-key-012345678"), "unit-key-012345678");
}

// Every byte of `s` as %XX, in upper- or lower-case hex.
std::string percent_all(std::string_view s, bool lower) {
  std::string out;
  char buf[4];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, lower ? "%%%02x" : "%%%02X", c);
    out += buf;
  }
  return out;
}

// Every byte of `s` as a JSON \u escape, in lower- or upper-case hex.
std::string json_escape_all(std::string_view s, bool upper = false) {
  std::string out;
  char buf[8];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, upper ? "\\u%04X" : "\\u%04x", c);
    out += buf;
  }
  return out;
}

// Every byte of `s` through `format` (one printf conversion of the byte's value).
std::string each_byte(std::string_view s, const char* format) {
  std::string out;
  char buf[32];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, format, c);
    out += buf;
  }
  return out;
}

constexpr std::string_view kKey = "sk-Zq9/Ab+Cd=Ef-unit-7";

// The processor time this thread has used: unlike the clock on the wall, it does not grow while the
// machine is busy with others.
std::chrono::nanoseconds thread_time() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

TEST(Secrets, MasksTheCredentialInEveryEncodingAServerMayEchoItIn) {
  remember(kKey);
  const std::string key(kKey);
  struct Case {
    const char* name;
    std::string text;
    std::string masked;
  };
  std::vector<Case> cases = {
      {"as written", "invalid key " + key + ".", "invalid key ***."},
      {"percent, upper-case hex", "GET /v1?key=sk-Zq9%2FAb%2BCd%3DEf-unit-7&x=1", "GET /v1?key=***&x=1"},
      {"percent, lower-case hex", "key=sk-Zq9%2fAb%2bCd%3dEf-unit-7", "key=***"},
      {"percent, mixed case", "key=sk-Zq9%2fAb%2BCd%3DEf-unit-7", "key=***"},
      {"percent, every byte", "key=" + percent_all(kKey, false) + ";", "key=***;"},
      {"percent, every byte lower", "key=" + percent_all(kKey, true), "key=***"},
      {"percent, a letter too", "key=%73k-Zq9%2FAb%2BCd%3DEf-unit-%37", "key=***"},
      {"form: a blank for the plus", "key=sk-Zq9/Ab Cd=Ef-unit-7 end", "key=*** end"},
      {"form: %20 for the plus", "key=sk-Zq9%2FAb%20Cd%3DEf-unit-7", "key=***"},
      {"JSON, every character", "{\"m\":\"" + json_escape_all(kKey) + "\"}", "{\"m\":\"***\"}"},
      {"JSON, upper-case hex", "\"sk-Zq9\\u002FAb\\u002BCd\\u003DEf-unit-7\"", "\"***\""},
      {"JSON, one character", "{\"m\":\"bad sk-Zq9\\u002fAb+Cd=Ef-unit-7\"}", "{\"m\":\"bad ***\"}"},
      {"JSON, escaped solidus", "{\"m\":\"sk-Zq9\\/Ab+Cd=Ef-unit-7\"}", "{\"m\":\"***\"}"},
      {"JSON, first character", "\\u0073k-Zq9/Ab+Cd=Ef-unit-7", "***"},
      {"JavaScript \\x", "sk-Zq9\\x2fAb\\x2BCd=Ef-unit-7", "***"},
      {"mixed percent and JSON", "sk-Zq9%2F\\u0041b%2bCd\\u003dEf-unit-7", "***"},
      {"percent inside a JSON string escape", "sk-Zq9\\u00252FAb%2BCd=Ef-unit-7", "***"},
      {"percent-encoded twice", "sk-Zq9%252FAb%252BCd%253DEf-unit-7", "***"},
      {"JSON escaped twice", "{\"m\":\"{\\\"k\\\":\\\"sk-Zq9\\\\u002fAb+Cd=Ef-unit-7\\\"}\"}",
       "{\"m\":\"{\\\"k\\\":\\\"***\\\"}\"}"},
      {"HTML references", "<p>sk-Zq9&#x2F;Ab&#43;Cd&#61;Ef-unit-7</p>", "<p>***</p>"},
      {"HTML, decimal and named", "sk-Zq9&#47;Ab&#x2b;Cd=Ef&#45;unit-7 &amp; more", "*** &amp; more"},
      {"JavaScript \\u{...}, first character", "\\u{73}k-Zq9/Ab+Cd=Ef-unit-7", "***"},
      {"\\u{...}, leading zeros, either case", "sk-Zq9\\u{00000000002f}Ab\\u{2B}Cd\\u{3d}Ef-unit-7", "***"},
      {"\\u{...}, every character", "'" + each_byte(kKey, "\\u{%x}") + "'", "'***'"},
      {"octal, first character", "\\163k-Zq9/Ab+Cd=Ef-unit-7", "***"},
      {"octal, two and three digits", "sk\\55Zq9\\057Ab\\053Cd\\75Ef-unit-\\67", "***"},
      {"octal, every byte", "b'" + each_byte(kKey, "\\%o") + "'", "b'***'"},
      {"octal inside a JSON string", "{\"m\":\"sk-Zq9\\\\057Ab+Cd=Ef-unit-7\"}", "{\"m\":\"***\"}"},
      {"HTML, more than eight digits", "&#0000000115;k-Zq9/Ab+Cd=Ef-unit-7", "***"},
      {"HTML, hex, more than eight digits", "sk-Zq9&#x00000000002F;Ab+Cd=Ef-unit-7", "***"},
      {"HTML, numbers without the semicolon", "&#115k&#x2DZq9&#47Ab&#43Cd&#61Ef-unit-&#55", "***"},
      {"HTML, every character by number", each_byte(kKey, "&#0000000%d") + "<", "***<"},
      {"HTML, named", "sk&hyphen;Zq9&sol;Ab&plus;Cd&equals;Ef&dash;unit-7", "***"},
      {"HTML, named and percent-encoded", "sk-Zq9%26sol%3BAb%26plus%3bCd=Ef-unit-7", "***"},
      {"HTML, named and escaped as HTML again", "<p>sk-Zq9&amp;sol;Ab&amp;plus;Cd=Ef-unit-7</p>", "<p>***</p>"},
      {"mixed forms in one echo", "\\u{73}k&hyphen;Zq9\\057Ab&plus;Cd%3DEf\\x2dunit&#0045\\u0037!", "***!"},
      {"at both ends", key, "***"},
      {"encoded at both ends", "%73k-Zq9/Ab+Cd=Ef-unit-\\u0037", "***"},
      {"repeated in several forms", key + " " + key + "|sk-Zq9%2FAb%2BCd%3DEf-unit-7|" + json_escape_all(kKey),
       "*** ***|***|***"},
      {"back to back", key + key, "***"},
      {"with the escapes around it untouched", "a%20b \\u0041 " + key + " %2F", "a%20b \\u0041 *** %2F"},
      {"backslashes before the plain key stay", "C:\\\\" + key + "\\\\", "C:\\\\***\\\\"},
      {"escaped backslashes, percent-encoded", "k=%5C%5C%5C%5C" + json_escape_all(kKey).substr(1), "k=***"},
  };
  // A backslash of its own right before the escaped key, escaped once or more, or several: each
  // reading turns a run of them into half as many, and the escape that follows reads as its character
  // once the run is odd. The run goes with the key.
  for (int run = 1; run <= 8; ++run) {
    for (bool upper : {false, true}) {
      std::string escaped = std::string(run, '\\') + json_escape_all(kKey, upper);
      cases.push_back(
          {"escaped after a run of backslashes", "{\"m\":\"bad " + escaped + "\"}", "{\"m\":\"bad ***\"}"});
      // The same body quoted inside another JSON text: every backslash doubled.
      std::string doubled;
      for (char c : escaped) doubled += c == '\\' ? std::string("\\\\") : std::string(1, c);
      cases.push_back({"escaped after a run of backslashes, quoted again", "m=" + doubled + ";", "m=***;"});
    }
  }
  for (const auto& c : cases) EXPECT_EQ(mask(c.text), c.masked) << c.name << ": " << c.text;
}

TEST(Secrets, LeavesTextsWithoutTheCredentialAlone) {
  remember(kKey);
  const std::string cases[] = {
      "",
      "plain text, nothing to hide",
      "sk-Zq9/Ab+Cd=Ef-unit-",                       // one character short
      "sk-Zq9%2FAb%2BCd%3DEf-unit-8",                // another key
      "SK-ZQ9/AB+CD=EF-UNIT-7",                      // keys are case-sensitive
      "sk-Zq9%2GAb+Cd=Ef-unit-7",                    // not an escape: the percent stays a percent
      "%", "%2", "%zz", "\\", "\\u", "\\u12", "\\ud800", "\\udc00\\u0041", "&", "&#", "&#;", "&#x;", "&#1114112;",
      "&#99999999999999999999;", "\\x4", "a + b %20 c \\n \\u00e9 &amp;",
      "Привет, \\u043c\\u0438\\u0440 %D0%BC",
      std::string("bytes \xff\xfe %ff \\u0000 ") + '\0' + " end",
      // An ordinary page and an ordinary string literal, full of references and escapes.
      "<p>Tom &amp; Jerry &lowbar;&sol;&plus;&equals; &hyphen; &#115 &#0000000115; &#x73 &NotAName; &ltimes; "
      "&amp &#99999999999999999999 &#x0000000000110000;</p>",
      "printf(\"\\u{73} \\u{} \\u{110000} \\u{d800} \\u{73 \\163 \\0 \\400 \\8 C:\\\\1\\\\2\");",
      // The key's likeness, one character short or another character in the new forms.
      "\\u{73}k&hyphen;Zq9&sol;Ab&plus;Cd&equals;Ef-unit-",
      "\\163k-Zq9\\057Ab+Cd=Ef-unit-\\70",
      "&#115k-Zq9/Ab+Cd=Ef-unit-&#557",                 // the digits run on: not a "7"
      "sk-Zq9&#x2FAb+Cd=Ef-unit-7",                     // the hex digits run on into "Ab"
      "sk-Zq9\\u{2F Ab+Cd=Ef-unit-7",                   // no closing brace
      "sk-Zq9&solAb+Cd=Ef-unit-7",                      // a name that HTML reads only with its ";"
  };
  for (const auto& text : cases) EXPECT_EQ(mask(text), text) << text;
}

// A key may hold any ASCII punctuation, and HTML has a name for each mark, some more than one.
TEST(Secrets, NamedReferencesStandForEveryPunctuationMarkAKeyMayHold) {
  const std::string key = "P!a\"b#c$d%e&f'g(h)i*j+k,l-m.n/o:p;q<r=s>t?u@v[w\\x]y^z_0`1{2|3}4~5";
  remember(key);
  const std::pair<char, std::vector<const char*>> names[] = {
      {'!', {"excl"}},          {'"', {"quot", "QUOT"}},   {'#', {"num"}},
      {'$', {"dollar"}},        {'%', {"percnt"}},         {'&', {"amp", "AMP"}},
      {'\'', {"apos"}},         {'(', {"lpar"}},           {')', {"rpar"}},
      {'*', {"ast", "midast"}}, {'+', {"plus"}},           {',', {"comma"}},
      {'-', {"hyphen", "dash"}}, {'.', {"period"}},         {'/', {"sol"}},
      {':', {"colon"}},         {';', {"semi"}},           {'<', {"lt", "LT"}},
      {'=', {"equals"}},        {'>', {"gt", "GT"}},       {'?', {"quest"}},
      {'@', {"commat"}},        {'[', {"lsqb", "lbrack"}}, {'\\', {"bsol"}},
      {']', {"rsqb", "rbrack"}}, {'^', {"Hat"}},            {'_', {"lowbar", "UnderBar"}},
      {'`', {"grave", "DiacriticalGrave"}},                {'{', {"lcub", "lbrace"}},
      {'|', {"verbar", "vert", "VerticalLine"}},           {'}', {"rcub", "rbrace"}},
      {'~', {"tilde"}},
  };
  // The key with every mark written by its first name, its second, and so on.
  for (std::size_t n = 0; n < 3; ++n) {
    std::string text = "<td>";
    for (char c : key) {
      auto it = std::find_if(std::begin(names), std::end(names), [&](const auto& e) { return e.first == c; });
      if (it == std::end(names)) {
        text += c;
        continue;
      }
      text += std::string("&") + it->second[std::min(n, it->second.size() - 1)] + ";";
    }
    EXPECT_EQ(mask(text + "</td>"), "<td>***</td>") << text;
  }
}

TEST(Secrets, RunsOfBackslashesMaskNothingElse) {
  remember(kKey);
  const std::string cases[] = {
      "\\\\",
      "\\\\\\",
      "C:\\\\dir\\\\\\\\new \\\\u0041 \\\\\\\\x41",
      // The key less its last character, escaped after runs of backslashes.
      "\\\\\\" + json_escape_all(kKey.substr(0, kKey.size() - 1)) + " " + std::string(7, '\\') +
          json_escape_all(kKey.substr(1), true),
  };
  for (const auto& text : cases) EXPECT_EQ(mask(text), text) << text;
}

TEST(Secrets, OverlappingOccurrencesAreMaskedWhole) {
  remember("zzzzzzzz-overlap");
  remember("abcabcab");
  EXPECT_EQ(mask("x zzzzzzzz-overlapzzzzzzzz-overlap y"), "x *** y");
  // "abcabcabcab" holds the key at 0 and at 3: one mask covers both.
  EXPECT_EQ(mask("[abcabcabcab]"), "[***]");
  EXPECT_EQ(mask("[abcabca%62]"), "[***]");
  EXPECT_EQ(mask("[abcabca]"), "[abcabca]");
}

TEST(Secrets, MaskingALargeTextTakesOnePass) {
  remember(kKey);
  // Megabytes of escapes and near misses, with the key at the start, in the middle and at the end.
  std::string near_miss = "sk-Zq9%2FAb%2BCd%3DEf-unit-\\u0041&amp;";
  std::string text;
  text.reserve(9u << 20);
  text += json_escape_all(kKey);
  while (text.size() < (4u << 20)) text += near_miss;
  text += "%73k-Zq9%2fAb%2bCd%3dEf-unit-7";
  while (text.size() < (8u << 20)) text += near_miss;
  text += kKey;
  auto started = thread_time();
  std::string masked = mask(text);
  auto took = thread_time() - started;
  EXPECT_TRUE(masked.starts_with("***sk-Zq9"));
  EXPECT_TRUE(masked.ends_with("&amp;***"));
  EXPECT_EQ(masked.size() + json_escape_all(kKey).size() + 30 + kKey.size(), text.size() + 9);
  EXPECT_EQ(masked.find("%73k"), std::string::npos);
  // One pass per layer: about a third of a second here. Decoding afresh from every position would cost
  // the square of the size.
  EXPECT_LT(took, std::chrono::seconds(4));

  // Runs of backslashes, long and short, before escapes: each run is looked at once.
  std::string runs;
  runs.reserve(9u << 20);
  while (runs.size() < (4u << 20))
    runs += std::string(64, '\\') + "\\u0041" + std::string(1000, '\\') + "x\\";
  runs += std::string(3, '\\') + json_escape_all(kKey, true);
  started = thread_time();
  masked = mask(runs);
  took = thread_time() - started;
  EXPECT_TRUE(masked.ends_with("x***")) << masked.substr(masked.size() - 40);
  EXPECT_LT(took, std::chrono::seconds(4));

  // Long runs of digits in references and braced escapes, and of letters after "&", with the key
  // in those forms at the end: each run is read once.
  std::string long_runs;
  long_runs.reserve(9u << 20);
  while (long_runs.size() < (4u << 20))
    long_runs += "&#" + std::string(1000, '0') + "\\u{" + std::string(1000, 'f') + "&" + std::string(1000, 'a') +
                 "&#x" + std::string(1000, '0') + "1;";
  long_runs += " \\u{0000073}k&hyphen;Zq9&#0000047Ab&plus;Cd\\075Ef-unit-7";
  started = thread_time();
  masked = mask(long_runs);
  took = thread_time() - started;
  EXPECT_TRUE(masked.ends_with("1; ***")) << masked.substr(masked.size() - 40);
  EXPECT_LT(took, std::chrono::seconds(4));

  // A text of the key's own first character: the search never goes back.
  std::string same(8u << 20, 's');
  started = thread_time();
  EXPECT_EQ(mask(same), same);
  EXPECT_LT(thread_time() - started, std::chrono::seconds(4));
}

}  // namespace
}  // namespace kestrune::secrets
