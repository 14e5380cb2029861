// The grep tool's fast ways (a literal searched in every letter case, whole-file search of CRLF files,
// files read and searched on several threads) against the plain way (every line of every file, one
// file after another, on the calling thread): the answer must be the same text, byte for byte.
#include "tools/fs/grep.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/text.hpp"
#include "test_support.hpp"
#include "tools/fs/fs_tools.hpp"
#include "tools/fs/grep_file_search.hpp"
#include "tools/fs/grep_literal.hpp"
#include "tools/mod/tool.hpp"

namespace kestrune::tools::fs {
namespace {

namespace stdfs = std::filesystem;
using json::Json;
using kestrune::testing::spit;
using kestrune::testing::TempDir;

std::string utf8(char32_t c) {
  std::string s;
  text::append_utf8(s, c);
  return s;
}

std::string utf8(std::u32string_view text) {
  std::string s;
  for (char32_t c : text) s += utf8(c);
  return s;
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t k = 0; k < n; ++k) out += s;
  return out;
}

char32_t decode_one(std::string_view s) {
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
  if (s.size() == 1) return b(0);
  if (s.size() == 2) return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
  if (s.size() == 3) return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
}

// ---------------------------------------------------------------- case folding and literals

// The letters known here must fold exactly as the linked RE2 folds them: a letter that RE2 matches
// and the table left out would let the literal search skip a matching line. Every code point is
// tried once against all known letters together, then each known letter against what was found.
TEST(GrepLiteral, CaseOrbitsAreRe2s) {
  std::vector<char32_t> known;
  for (char32_t c = 0; c < 0x80; ++c) known.push_back(c);
  for (char32_t c = 0x400; c <= 0x52F; ++c) known.push_back(c);
  for (char32_t c = 0x1C80; c <= 0x1C88; ++c) known.push_back(c);
  for (char32_t c : {0x17F, 0x212A, 0xA64A, 0xA64B}) known.push_back(c);

  RE2::Options options;
  options.set_case_sensitive(false);
  options.set_log_errors(false);
  RE2 any_known("([\\x{0}-\\x{7F}\\x{400}-\\x{52F}\\x{1C80}-\\x{1C88}\\x{17F}\\x{212A}\\x{A64A}\\x{A64B}])",
                options);
  ASSERT_TRUE(any_known.ok()) << any_known.error();
  std::string every;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c < 0xD800 || c > 0xDFFF) every += utf8(c);
  }
  std::vector<char32_t> folding;  // every code point that folds with a known letter
  re2::StringPiece input(every);
  re2::StringPiece one;
  while (RE2::FindAndConsume(&input, any_known, &one))
    folding.push_back(decode_one(std::string_view(one.data(), one.size())));
  ASSERT_GE(folding.size(), known.size());

  for (char32_t c : known) {
    auto orbit = case_orbit(c);
    std::set<char32_t> table(orbit.begin(), orbit.end());
    RE2 re(fmt::format("\\x{{{:X}}}", static_cast<unsigned>(c)), options);
    std::set<char32_t> engine;
    for (char32_t x : folding) {
      if (RE2::FullMatch(utf8(x), re)) engine.insert(x);
    }
    EXPECT_EQ(table, engine) << fmt::format("U+{:04X}", static_cast<unsigned>(c));
  }
  EXPECT_TRUE(case_orbit(0xE9).empty());  // not known here: never part of a literal
}

TEST(GrepLiteral, RequiredRunsKeepOnlyWhatEveryMatchHolds) {
  const std::vector<std::pair<std::string, std::vector<std::u32string>>> cases = {
      {"сводная таблица", {U"сводная таблица"}},
      {"ab?c", {U"a", U"c"}},
      {"ab*c", {U"a", U"c"}},
      {"ab*?c", {U"a", U"c"}},
      {"ab{0,2}c", {U"a", U"c"}},
      {"ab{0}c", {U"a", U"c"}},
      {"ab+c", {U"ab", U"c"}},
      {"ab{2}c", {U"ab", U"c"}},
      {"a|b", {}},
      {"(a|b)cd", {U"cd"}},
      {"x(?:y)z", {U"x", U"z"}},
      {"x(?i)yz", {U"x", U"yz"}},
      {"[abc]de", {U"de"}},
      {"[]a]de", {U"de"}},
      {"[a\\]]de", {U"de"}},
      {"a.b", {U"a", U"b"}},
      {"^омега$", {U"омега"}},
      {"a\\.b", {U"a.b"}},
      {"\\Qa.b\\E*c", {U"a.", U"c"}},
      {"a\\db", {U"a", U"b"}},
      {"\\x{41}bc", {U"bc"}},
      {"\\pLbc\\p{Cyrillic}d", {U"bc", U"d"}},
      {"a\tb", {U"a", U"b"}},
      {"a{", {}},
      {"a{,2}", {}},
      {"(?P<x>a)bc", {U"bc"}},
      {"ё(л|Л)ка", {U"ё", U"ка"}},
  };
  for (const auto& [pattern, runs] : cases) EXPECT_EQ(required_runs(pattern), runs) << pattern;
}

TEST(GrepLiteral, TakesOnlyLettersOfOneWidthInEveryCase) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // "с", "в", "о", "д" and "т" fold with letters of three bytes, "k" and "s" with two and three.
      {"сводная таблица", "аблица"},
      {"kestrelneedle\\d{3}x", "trelneedle"},
      {"^ёлка", "ёлка"},
      {"zz?q", ""},
      {"a|bcd", ""},
      {"\\d+", ""},
      {"é", ""},
      // Any part of a required literal is required: a long one is cut.
      {repeat("ю", 40) + "!", repeat("ю", 32)},
  };
  for (const auto& [pattern, literal] : cases) {
    auto found = FoldedLiteral::from_pattern(pattern);
    EXPECT_EQ(found ? found->text() : "", literal) << pattern;
  }
}

// The vector search looks at 16 or 32 starting places at once: every place of a case form, across
// and at the end of those blocks, must be found where a plain search finds it.
TEST(GrepLiteral, FindsEveryCaseFormAtEveryOffset) {
  RE2::Options options;
  options.set_case_sensitive(false);
  struct Case {
    std::u32string literal;
    std::vector<std::string> forms;
    std::string near_miss;
  };
  const std::vector<Case> cases = {
      {U"Аблица", {"аблица", "АБЛИЦА", "аБлИцА"}, "аблиц"},
      {U"trelneedle", {"trelneedle", "TRELNEEDLE", "TrElNeEdLe"}, "trelneedl"},
      {U"ёж", {"ёж", "ЁЖ", "Ёж"}, "еж"},
  };
  for (const auto& c : cases) {
    auto lit = FoldedLiteral::from_text(c.literal);
    ASSERT_TRUE(lit) << utf8(c.literal);
    RE2 re("(" + RE2::QuoteMeta(utf8(c.literal)) + ")", options);
    for (const auto& form : c.forms) {
      for (std::size_t before = 0; before < 70; ++before) {
        for (std::size_t after : {0, 1, 15, 33}) {
          std::string text;
          while (text.size() < before) text += text.size() % 9 == 0 ? c.near_miss : "ж";
          text.resize(before, 'x');
          text += form + std::string(after, 'y');
          for (std::size_t from : {std::size_t{0}, before / 2, before, before + 1}) {
            re2::StringPiece input(text);
            input.remove_prefix(std::min(from, text.size()));
            re2::StringPiece hit;
            std::size_t expected = FoldedLiteral::npos;
            if (RE2::PartialMatch(input, re, &hit))
              expected = static_cast<std::size_t>(hit.data() - text.data());
            EXPECT_EQ(lit->find(text, from), expected) << form << " after " << before << " from " << from;
          }
        }
      }
    }
  }
}

// ---------------------------------------------------------------- the fast ways against the plain one

const GrepTuning kPlain{.literal_prefilter = false, .whole_buffer = false, .threads = 1};

// The fast ways, alone and together; a small window makes the ring of the threaded search wrap.
// Threads start at once here, or after two files.
const std::vector<std::pair<std::string, GrepTuning>> kFast = {
    {"literal only", {.literal_prefilter = true, .whole_buffer = false, .threads = 1}},
    {"whole buffer only", {.literal_prefilter = false, .whole_buffer = true, .threads = 1}},
    {"4 threads, window 3", {.threads = 4, .window = 3, .inline_files = 0}},
    {"2 threads, window 1, after 2 files",
     {.literal_prefilter = false, .threads = 2, .window = 1, .inline_files = 2}},
};

class GrepFast : public ::testing::Test {
 protected:
  void SetUp() override {
    ws = stdfs::canonical(tmp.path());
    context.root = ws;
  }

  void file(const std::string& rel, const std::string& bytes) {
    stdfs::create_directories((ws / rel).parent_path());
    spit(ws / rel, bytes);
  }

  static std::string answer(const Result<std::string>& r) { return r ? *r : "ОШИБКА: " + r.error(); }

  // The plain answer, after checking that every fast way gives the same text (with `threaded_only`, the
  // threaded ways only: for slow searches). `bound`, when given, changes the bounds on the exact
  // matcher's time of every way alike.
  std::string same_every_way(const Json& args, bool threaded_only = false,
                             const std::function<void(GrepTuning&)>& bound = nullptr) {
    auto bounded = [&](GrepTuning tuning) {
      if (bound) bound(tuning);
      return tuning;
    };
    std::string plain = answer(grep_in_tuned(context, args, bounded(kPlain)));
    for (const auto& [name, tuning] : kFast) {
      if (threaded_only && tuning.threads == 1) continue;
      EXPECT_EQ(answer(grep_in_tuned(context, args, bounded(tuning))), plain) << name << ": " << args.dump();
    }
    EXPECT_EQ(answer(bound ? grep_in_tuned(context, args, bounded(GrepTuning{})) : grep_in(context, args)),
              plain)
        << args.dump();
    return plain;
  }

  TempDir tmp;
  stdfs::path ws;
  session::WorkspaceContext context;
};

TEST_F(GrepFast, SameLinesOnATableOfFilesAndPatterns) {
  const std::vector<std::string> russian = {
      "Сводная таблица за квартал",
      "СВОДНАЯ ТАБЛИЦА",
      "сводная ТАБЛИЦА итог",
      "ᲃводная таблица (округлая с)",
      "сводная таблиц",
      "ёлка",
      "ЁЛКА и Ёлка",
      "елка без ё",
      "ЕЛКА",
      "  отступ таблица  ",
  };
  std::string lf, crlf;
  for (const auto& l : russian) {
    lf += l + "\n";
    crlf += l + "\r\n";
  }
  file("ru/lf.txt", lf);
  file("ru/crlf.txt", crlf + "abc\r\r\nx\ry сводная таблица\r\nхвост таблица\r");
  file("ru/cr_end.txt", "a\n\r");
  file("ru/lone_cr.txt", "таблица\rодна строка\nabc\r");
  file("latin/kelvin.txt", "\u212Aestrel\nKestrel\nkestrel nest\nſum total\nSUM\nsum\nStrelka\n");
  file("latin/no_newline.txt", std::string(37, 'z') + " ТАБЛИЦА");
  // Not UTF-8: skipped whatever it holds. A NUL byte is UTF-8 and searched.
  file("bin/blob.bin", "сводная таблица\n\xff\xfe таблица\n");
  file("bin/nul.txt", std::string("сводная\0таблица\n", 30) + "сводная таблица\n");
  // The literal at every offset of a long line and at the start of many short ones.
  std::string offsets;
  for (int k = 0; k < 70; ++k)
    offsets += repeat("я", static_cast<std::size_t>(k)) + "ТабЛица " + std::to_string(k) + "\n";
  offsets += repeat("я", 100) + "таблиц" + repeat("я", 5) + "таблица" + "\n";
  file("offsets.txt", offsets);
  // The literal in every line, CRLF and LF mixed: the literal search hands over to the whole-file one.
  std::string dense;
  for (int i = 0; i < 200; ++i) dense += fmt::format("таблица {}{}", i, i % 3 ? "\n" : "\r\n");
  file("dense.txt", dense);

  const std::vector<std::string> patterns = {
      "сводная таблица",
      "Сводная",
      "таблица$",
      "^сводная",
      "таблица\\s*$",
      "ёлка",
      "Ёлка",
      "елка",
      "ё",
      "kestrel",
      "KESTREL",
      "\u212Aestrel",
      "sum",
      "ſum",
      "SUM total",
      "s",
      "k",
      "strel",
      "таблиц[аы]",
      "табл(и|ы)ца",
      "сво?дная",
      "я+табл",
      "\\Qтаблица\\E",
      "таблица|ёлка",
      "",
      "^$",
      "\\bтаблица\\b",
      "\\bтаблиц",
      "abc$",
      "abc\\r",
      "^abc\\r$",
      "y сводная",
      "хвост",
      "таблица\\r",
      "ТабЛица 6",
      "\\d\\d$",
      "z ТАБ",
      "^\\w+$",
      "(?-i)ТАБЛИЦА",
      "[ё]лка",
      "таблица(?:)",
  };
  for (const auto& pattern : patterns) same_every_way({{"pattern", pattern}});

  // The answers themselves, for a few: case folding as RE2 does it, the rounded "с" included.
  EXPECT_EQ(
      same_every_way({{"pattern", "сводная таблица"}, {"include", "lf.txt"}}),
      "ru/lf.txt:1: Сводная таблица за квартал\nru/lf.txt:2: СВОДНАЯ ТАБЛИЦА\n"
      "ru/lf.txt:3: сводная ТАБЛИЦА итог\nru/lf.txt:4: ᲃводная таблица "
      "(округлая "
      "с)");
  EXPECT_EQ(same_every_way({{"pattern", "ёлка"}, {"include", "crlf.txt"}}),
            "ru/crlf.txt:6: ёлка\nru/crlf.txt:7: ЁЛКА и Ёлка");
  EXPECT_EQ(same_every_way({{"pattern", "kestrel"}}),
            "latin/kelvin.txt:1: \u212Aestrel\nlatin/kelvin.txt:2: Kestrel\n"
            "latin/kelvin.txt:3: kestrel nest");
  EXPECT_EQ(same_every_way({{"pattern", "sum"}}),
            "latin/kelvin.txt:4: ſum total\nlatin/kelvin.txt:5: SUM\n"
            "latin/kelvin.txt:6: sum");
  // A lone "\r" stays in its line; the "\r" that ends the last line goes, as it always did.
  EXPECT_EQ(
      same_every_way({{"pattern", "таблица$"}, {"include", "*crlf.txt"}}),
      "ru/crlf.txt:2: СВОДНАЯ ТАБЛИЦА\nru/crlf.txt:12: x\ry сводная таблица\nru/crlf.txt:13: хвост таблица");
  EXPECT_EQ(same_every_way({{"pattern", "^$"}, {"include", "cr_end.txt"}}), "ru/cr_end.txt:2: ");
  std::string dense_lines;
  for (int i = 107; i < 200; i += 10)
    dense_lines += fmt::format("{}dense.txt:{}: таблица {}", i > 107 ? "\n" : "", i + 1, i);
  EXPECT_EQ(same_every_way({{"pattern", "таблица 1\\d7$"}, {"include", "dense.txt"}}), dense_lines);
  EXPECT_EQ(same_every_way({{"pattern", "таблица"}, {"include", "bin/*"}}),
            "bin/nul.txt:1: сводная" + std::string(1, '\0') + "таблица\nbin/nul.txt:2: сводная таблица");
}

// Word boundaries are decided by PCRE2, on the lines that a wider RE2 form picks; the literal of that
// form may pick them from CRLF, LF and mixed files alike, with "\r" before a line end, alone inside a
// line, and ending the last line.
TEST_F(GrepFast, WordBoundariesOnCrlfLfAndMixedFilesGiveTheLinesOfTheLineByLineSearch) {
  const std::vector<std::string> lines = {
      "сводная",
      "Сводная таблица за год",
      "несводная таблица",
      "сводная_таблица",
      "сводная2 и сводная3",
      "  отступ: СВОДНАЯ.",
      "x сводная\rтаблица",
      "\rсводная\r",
      "word",
      "a word, a sword",
      "swordfish words",
      "word_2 word2",
      "(word)",
      "\rword\rw",
      "",
  };
  auto joined = [&](std::string_view eol) {
    std::string out;
    for (const auto& l : lines) out += l + std::string(eol);
    return out;
  };
  file("lf.txt", joined("\n"));
  file("crlf.txt", joined("\r\n"));
  file("crlf_open_end.txt", joined("\r\n") + "конец: сводная\r");
  std::string mixed;
  for (std::size_t k = 0; k < lines.size(); ++k) mixed += lines[k] + (k % 2 ? "\r\n" : "\n");
  file("mixed.txt", mixed + "word\r\r\nсводная");
  // The literal in every line, with CRLF: more lines than the literal search looks at before it would
  // give way to the whole-file one.
  std::string dense;
  for (int i = 0; i < 100; ++i) dense += fmt::format("{}сводная {}\r\n", i % 2 ? "" : "не", i);
  file("dense.txt", dense);
  file("not_utf8.txt", "сводная\r\n\xff word\r\n");

  const std::vector<std::string> patterns = {
      "\\bсводная\\b",      "\\bсводная",
      "сводная\\b",         "\\Bводная\\b",
      "\\bсводная\\B",      "\\bсводная таблица\\b",
      "^\\bсводная\\b$",    "\\bсводная\\b\\r",
      "\\r\\bсводная",      "\\bсводная\\b \\d",
      "(?-i)\\bСводная\\b", "\\bword\\b",
      "\\Bord\\b",          "\\bword\\B",
      "\\bword$",           "^\\bword",
      "\\bwords?\\b",       "\\bw\\b",
      "\\bword\\b\\r",      "[^\\W\\d]+ная\\b",
      "\\bword_[^\\W_]\\b", "\\bsword\\b|\\bword\\b",
  };
  for (const auto& pattern : patterns) same_every_way({{"pattern", pattern}});
  // The literal search does pick their lines.
  for (const auto* pattern : {"\\bсводная\\b", "\\bword\\b", "[^\\W\\d]+ная\\b"}) {
    auto literal = FoldedLiteral::from_pattern(translate_pattern(pattern).re2);
    ASSERT_TRUE(literal) << pattern;
    EXPECT_FALSE(translate_pattern(pattern).pcre2.empty()) << pattern;
  }

  EXPECT_EQ(same_every_way({{"pattern", "\\bсводная\\b"}, {"include", "crlf*.txt"}}),
            "crlf.txt:1: сводная\ncrlf.txt:2: Сводная таблица за год\ncrlf.txt:6: отступ: СВОДНАЯ.\n"
            "crlf.txt:7: x сводная\rтаблица\ncrlf.txt:8: сводная\n"
            "crlf_open_end.txt:1: сводная\ncrlf_open_end.txt:2: Сводная таблица за год\n"
            "crlf_open_end.txt:6: отступ: СВОДНАЯ.\ncrlf_open_end.txt:7: x сводная\rтаблица\n"
            "crlf_open_end.txt:8: сводная\ncrlf_open_end.txt:16: конец: сводная");
  EXPECT_EQ(same_every_way({{"pattern", "\\bword\\B"}, {"include", "mixed.txt"}}),
            "mixed.txt:11: swordfish words\nmixed.txt:12: word_2 word2");
}

TEST_F(GrepFast, TheLimitEndsTheSearchMidFileAndMidTreeAsBefore) {
  // Mid-file: 100 matches in the first file walked and 100 in the second.
  std::string hundred;
  for (int i = 0; i < 200; ++i) hundred += i % 2 ? "Таблица " + std::to_string(i) + "\n" : "пусто\n";
  file("a/one.txt", hundred);
  file("a/two.txt", hundred);
  std::string out = same_every_way({{"pattern", "таблица"}});
  auto count = [](const std::string& s, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(out, "\n"), 150u);
  EXPECT_TRUE(out.ends_with("\n…остановился на 150 совпадениях")) << out;

  // Mid-tree: 80 files of three matches each, in several folders; the search ends in the 50th file
  // walked, whatever the threads have read beyond it.
  stdfs::remove_all(ws / "a");
  for (int f = 0; f < 80; ++f) {
    file(fmt::format("t{}/f{}.txt", f % 7, f), fmt::format("ёлка {}\nнет\nЁЛКА\nЁлка ёлка\n", f));
  }
  out = same_every_way({{"pattern", "ёлка"}});
  EXPECT_EQ(count(out, "\n"), 150u);
  EXPECT_TRUE(out.ends_with(":4: Ёлка ёлка\n…остановился на 150 совпадениях")) << out;
  // Fewer than 150: every file.
  EXPECT_EQ(count(same_every_way({{"pattern", "ёлка \\d"}}), "\n"), 79u);
  // Every line, empty ones included.
  EXPECT_EQ(count(same_every_way({{"pattern", ""}}), "\n"), 150u);
}

// The lines of an answer, in any order: the files come in the order in which the file system lists
// them.
std::multiset<std::string> lines_of(const std::string& text) {
  std::multiset<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.insert(text.substr(start, nl - start));
  out.insert(text.substr(start));
  return out;
}

TEST_F(GrepFast, ALineOnWhichTheExactMatcherGivesUpDoesNotMatchAndTheSearchGoesOn) {
  // PCRE2 gives up on each run of letters before "!" (every split of it is tried); such a line counts
  // as not matching, and every other match, before and after it and in later files, is kept.
  const std::string run = std::string(40, 'a');
  struct Case {
    Json args;
    std::map<std::string, std::string> files;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{{"pattern", "(\\w+)+\\B!|ok"}},
       {{"a.txt", "ok\n" + run + "!\nok again\n"}, {"z/b.txt", run + "!\n" + run + "!\nok\n"}},
       "a.txt:1: ok\na.txt:3: ok again\nz/b.txt:3: ok"},
      {{{"pattern", "(\\w+)+\\B!|ok"}},
       {{"a.txt", "ok\r\n" + run + "!\r\nok again\r\n"}, {"z/b.txt", run + "!\r\nok\r"}},
       "a.txt:1: ok\na.txt:3: ok again\nz/b.txt:2: ok"},
      // The literal "!x" picks the lines on which PCRE2 gives up.
      {{{"pattern", "(?:(\\w+)+\\B|ok)!x"}},
       {{"a.txt", "ok!x\nno\n" + run + "!x\nok!x!\n"}, {"z/b.txt", "ok\r\n" + run + "!x\r\nok!x\r\n"}},
       "a.txt:1: ok!x\na.txt:4: ok!x!\nz/b.txt:3: ok!x"},
      // Only hard lines: no match at all.
      {{{"pattern", "(\\w+)+\\B!"}}, {{"a.txt", run + "!\n"}, {"z/b.txt", "ok\n"}}, "совпадений нет"},
  };
  for (const auto& c : cases) {
    stdfs::remove_all(ws);
    stdfs::create_directories(ws);
    for (const auto& [name, text] : c.files) file(name, text);
    EXPECT_EQ(lines_of(same_every_way(c.args)), lines_of(c.expected)) << c.args.dump();
  }

  // The limit of 150 still counts only the lines that match.
  stdfs::remove_all(ws / "z");
  std::string many;
  for (int i = 0; i < 160; ++i) many += i == 3 ? run + "!\n" : "ok\n";
  file("a.txt", many);
  std::string out = same_every_way({{"pattern", "(\\w+)+\\B!|ok"}});
  EXPECT_TRUE(out.starts_with("a.txt:1: ok\na.txt:2: ok\na.txt:3: ok\na.txt:5: ok\n")) << out;
  EXPECT_TRUE(out.ends_with("a.txt:151: ok\n…остановился на 150 совпадениях")) << out;
}

// A line on which PCRE2 gives up for the pattern "foo\b|(a+)+\bx": every split of the run of "a" is
// tried before "x", some 2^34 ways.
const std::string kHardLine = std::string(34, 'a') + "x\n";

TEST_F(GrepFast, ALogWithAFewLinesOnWhichTheExactMatcherGivesUpGivesEveryMatch) {
  // 10,000 lines, 96 of them matching and 8 on which PCRE2 gives up, spread through the log: each
  // costs its step limit, far within the file's time, and loses nothing else.
  std::string log, expected;
  int matching = 0;
  for (int n = 1; n <= 10'000; ++n) {
    if (n % 1250 == 600) {
      log += kHardLine;
    } else if (n % 104 == 50) {
      log += fmt::format("12:{:02}:{:02} request {} foo done\n", n / 60 % 60, n % 60, n);
      expected += fmt::format("{}log.txt:{}: 12:{:02}:{:02} request {} foo done", matching++ ? "\n" : "", n,
                              n / 60 % 60, n % 60, n);
    } else {
      log += fmt::format("12:{:02}:{:02} request {} food served\n", n / 60 % 60, n % 60, n);
    }
  }
  ASSERT_EQ(matching, 96);
  file("log.txt", log);
  EXPECT_EQ(same_every_way({{"pattern", "foo\\b|(a+)+\\bx"}}), expected);
}

TEST_F(GrepFast, AFileOutOfTimeIsCutShortAndKeepsTheLinesItGave) {
  // Each way of searching, with little time for a file and for the lines given up on in the whole search:
  // - a file that uses up its time ends there, its lines before that kept;
  // - once the search's time for lines given up on is spent, a file ends at its first such line.
  // The other files, and the lines before the cut, are all there.
  struct Case {
    std::string name;
    std::function<void(GrepTuning&)> bound;
    std::map<std::string, std::string> files;
    std::string expected;
  };
  std::map<std::string, std::string> tree;
  std::string tree_expected;
  for (int k = 0; k < 12; ++k) {
    tree[fmt::format("d{}/f{}.txt", k % 3, k)] =
        fmt::format("foo {}\n", k) + repeat(kHardLine, 2) + fmt::format("foo late {}\n", k);
    tree_expected += fmt::format("d{}/f{}.txt:1: foo {}\n", k % 3, k, k);
  }
  tree["plain.txt"] = "foo a\nfoo b\n";
  tree_expected += "plain.txt:1: foo a\nplain.txt:2: foo b";
  const std::vector<Case> cases = {
      {"a file's time",
       [](GrepTuning& t) { t.exact_time_per_file = std::chrono::milliseconds(300); },
       {{"hard.txt", "foo first\n" + repeat(kHardLine, 100) + "foo late\n"}, {"z/other.txt", "foo other\n"}},
       "hard.txt:1: foo first\nz/other.txt:1: foo other"},
      {"the search's time for lines given up on",
       [](GrepTuning& t) { t.give_up_time_per_call = std::chrono::milliseconds(1); }, tree, tree_expected},
  };
  for (const auto& c : cases) {
    stdfs::remove_all(ws);
    stdfs::create_directories(ws);
    for (const auto& [name, text] : c.files) file(name, text);
    EXPECT_EQ(lines_of(same_every_way({{"pattern", "foo\\b|(a+)+\\bx"}}, false, c.bound)),
              lines_of(c.expected))
        << c.name;
  }
}

TEST_F(GrepFast, AStoppedRunEndsTheSearchWithTheCancelledText) {
  file("a.txt", "foo\n");
  file("b/c.txt", "foo\n" + repeat(std::string(35, 'a') + "x\n", 50));
  std::atomic<bool> stop{true};
  for (const char* pattern : {"foo", "foo\\b|(a+)+\\bx"}) {
    for (const auto& [name, tuning] : kFast) {
      EXPECT_EQ(answer(grep_in_tuned(context, {{"pattern", pattern}}, tuning, &stop)),
                std::string("ОШИБКА: ") + kCallCancelled)
          << name;
    }
    EXPECT_EQ(answer(grep_in(context, {{"pattern", pattern}}, &stop)),
              std::string("ОШИБКА: ") + kCallCancelled);
  }
  // Not stopped: the same search answers.
  stop = false;
  EXPECT_EQ(lines_of(answer(grep_in(context, {{"pattern", "foo"}}, &stop))),
            lines_of("a.txt:1: foo\nb/c.txt:1: foo"));
}

}  // namespace
}  // namespace kestrune::tools::fs
