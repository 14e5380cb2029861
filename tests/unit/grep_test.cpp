// The grep tool's fast ways (a literal searched in every letter case, whole-file search of CRLF files,
// files read and searched on several threads) against the plain way (every line of every file, one
// file after another, on the calling thread): the answer must be the same text, byte for byte.
#include "tools/fs/grep.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "state/app_state.hpp"
#include "test_support.hpp"
#include "tools/fs/fs_tools.hpp"
#include "tools/fs/grep_file_search.hpp"
#include "tools/fs/grep_linear.hpp"
#include "tools/fs/grep_literal.hpp"
#include "tools/fs/support.hpp"
#include "tools/fs/walk.hpp"
#include "tools/fs/walk_parallel.hpp"
#include "tools/mod/tool.hpp"

extern char** environ;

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

// ---------------------------------------------------------------- case folding and literals

// The literal searched for is read off the engine's own syntax tree, case folding applied: only what
// every match holds in a row, at most four characters a place, all of one byte length ("с", "в", "о",
// "д" and "т" fold with letters of three bytes, "k" and "s" with two and three). Each place is shown by
// its first character.
TEST(GrepLiteral, TheLiteralIsWhatEveryMatchOfTheEngineHolds) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"сводная таблица", "АБЛИЦА"},
      {"kestrelneedle\\d{3}x", "TRELNEEDLE"},
      {"^ёлка", "ЁЛКА"},
      {"\\bсводная\\b", "НАЯ"},
      {"[ёЁ]лка$", "ЁЛКА"},
      {"(?-i)Ёлка", "Ёлка"},
      {"(?x) ц е н а  # the price", "ЦЕНА"},
      {"(?x) ц\\ е", "Ц Е"},
      {"x(ab)yz", "XABYZ"},
      {"a\\.b", "A.B"},
      {"é", "É"},
      {"zz?q", ""},
      {"ab{2}c", ""},
      {"a|bcd", ""},
      {"(ab|cd)", ""},
      {"\\d+", ""},
      {"[[a-c][x-z]]", ""},
      {"ab\\ncd", "AB"},
      // Any part of a required literal is required: a long one is cut.
      {repeat("ю", 40) + "!", repeat("Ю", 32)},
  };
  for (const auto& [pattern, literal] : cases) {
    auto compiled = LinearPattern::compile(pattern);
    ASSERT_TRUE(compiled) << pattern << ": " << compiled.error();
    auto found = FoldedLiteral::from_runs((*compiled)->literal_runs());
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
    auto lit = FoldedLiteral::from_runs(LinearPattern::compile(utf8(c.literal)).value()->literal_runs());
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

  // The answers themselves, for a few: case folding as the engine does it, the rounded "с" included.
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
  // A lone "\r" stays in its line, the one that ends the file too: only the "\r" of a "\r\n" goes.
  EXPECT_EQ(same_every_way({{"pattern", "таблица$"}, {"include", "*crlf.txt"}}),
            "ru/crlf.txt:2: СВОДНАЯ ТАБЛИЦА\nru/crlf.txt:12: x\ry сводная таблица");
  EXPECT_EQ(same_every_way({{"pattern", "таблица\r$"}, {"include", "*crlf.txt"}}),
            "ru/crlf.txt:13: хвост таблица");
  EXPECT_EQ(same_every_way({{"pattern", "хвост"}, {"include", "*crlf.txt"}}),
            "ru/crlf.txt:13: хвост таблица");
  EXPECT_EQ(same_every_way({{"pattern", "^$"}, {"include", "cr_end.txt"}}), "совпадений нет");
  EXPECT_EQ(same_every_way({{"pattern", "^\r$"}, {"include", "cr_end.txt"}}), "ru/cr_end.txt:2: ");
  std::string dense_lines;
  for (int i = 107; i < 200; i += 10)
    dense_lines += fmt::format("{}dense.txt:{}: таблица {}", i > 107 ? "\n" : "", i + 1, i);
  EXPECT_EQ(same_every_way({{"pattern", "таблица 1\\d7$"}, {"include", "dense.txt"}}), dense_lines);
  EXPECT_EQ(same_every_way({{"pattern", "таблица"}, {"include", "bin/*"}}),
            "bin/nul.txt:1: сводная" + std::string(1, '\0') + "таблица\nbin/nul.txt:2: сводная таблица");
}

// Word boundaries are decided by the whole-file search of the line form where they stand at an end of
// the pattern, and otherwise by the engine on the lines that a wider line form picks; the literal may
// pick them from CRLF, LF and mixed files alike, with "\r" before a line end, alone inside a line, and
// ending the last line.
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
  // The literal search does pick their lines; a boundary at either end, next to a word character or
  // not, is decided by the whole-file search itself, one elsewhere by the engine on each line found.
  const std::vector<std::pair<std::string, LineForm>> forms = {
      {"\\bсводная\\b", LineForm::Exact},        {"\\bword\\b", LineForm::Exact},
      {"[^\\W\\d]+ная\\b", LineForm::Exact},     {"\\Bводная\\b", LineForm::Exact},
      {"\\bсводная\\b\\r", LineForm::Candidate}, {"\\bsword\\b|\\bword\\b", LineForm::Exact},
      {"\\bwords?\\b", LineForm::Candidate},     {"сводная таблица", LineForm::Exact},
  };
  for (const auto& [pattern, form] : forms) {
    auto compiled = LinearPattern::compile(pattern);
    ASSERT_TRUE(compiled) << pattern;
    EXPECT_EQ((*compiled)->line_form(), form) << pattern << ": " << (*compiled)->line_form_text();
    if (pattern.find('|') == std::string::npos && pattern.find('?') == std::string::npos) {
      EXPECT_TRUE(FoldedLiteral::from_runs((*compiled)->literal_runs())) << pattern;
    }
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

// The whole-file search runs a printed line form of the pattern through the crate's automaton, which
// takes a line start only right after the line feed, before the end and ASCII word-boundary assertions
// at that place: a line start asked for after one of them is left out of the line form (and each line
// found is decided by the engine), as is a repeated word boundary, under an empty group. The lines are
// the engine's on each line alone, on LF and CRLF files and a last line without a line feed.
TEST_F(GrepFast, LineStartsAfterEndAssertionsAndRepeatedBoundariesGiveTheEnginesLines) {
  file("lf.txt", "сводная\n\n#tag\n1 2\nab\n  \nц е н а\nсводная таблица\n");
  file("crlf.txt", "сводная\r\n\r\n#tag\r\n1 2\r\nab\r\n");
  file("open.txt", "x\n\nц е н а");
  // A byte-order mark opens the file and is no character of its first line.
  file("bom.txt",
       "\xEF\xBB\xBF"
       "abc\nabc\n");

  const std::vector<std::string> patterns = {
      "$^",
      "(?:$|x)^",
      "(?-u:\\b)^\\d",
      "(?-u:\\B)^#",
      "(?-u:\\b)\\A.",
      "\\z\\A",
      "a*$\\A",
      "^(?-u:\\b)^[^a]",
      "(?m:$)(?m:^)",
      "(?-u:\\B)(?:x|^)",
      "[а-я]\\b{2}",
      "\\bсводная\\b{1,2}",
      "(?:\\bа)+",
      "\\b*ц",
      "x(?-u:\\b)?^",
      "^abc",
      "\\x{FEFF}",
      "x|a[^z]*\\nb",
      "ц|\\n",
  };
  for (const auto& pattern : patterns) same_every_way({{"pattern", pattern}});

  EXPECT_EQ(same_every_way({{"pattern", "$^"}, {"include", "lf.txt"}}), "lf.txt:2: ");
  EXPECT_EQ(same_every_way({{"pattern", "(?-u:\\b)^\\d"}, {"include", "crlf.txt"}}), "crlf.txt:4: 1 2");
  EXPECT_EQ(same_every_way({{"pattern", "\\z\\A"}, {"include", "open.txt"}}), "open.txt:2: ");
  EXPECT_EQ(same_every_way({{"pattern", "[а-я]\\b{2}"}, {"include", "open.txt"}}), "open.txt:3: ц е н а");
  EXPECT_EQ(same_every_way({{"pattern", "x|a[^z]*\\nb"}, {"include", "open.txt"}}), "open.txt:1: x");
  EXPECT_EQ(same_every_way({{"pattern", "^abc"}, {"include", "bom.txt"}}), "bom.txt:1: abc\nbom.txt:2: abc");
  EXPECT_EQ(same_every_way({{"pattern", "^\\x{FEFF}abc$"}, {"include", "bom.txt"}}), "совпадений нет");

  const std::vector<std::pair<std::string, LineForm>> forms = {
      {"$^", LineForm::Candidate},
      {"(?-u:\\b)^\\d", LineForm::Candidate},
      {"^(?-u:\\b)\\d", LineForm::Exact},
      {"[а-я]\\b{2}", LineForm::Candidate},
      {"[а-я](?-u:\\b){2}", LineForm::Exact},
      // No line holds a line feed; a line form that could take one has none.
      {"x|a[^z]*\\nb", LineForm::None},
      {"ц|[\\n]", LineForm::None},
  };
  for (const auto& [pattern, form] : forms) {
    auto compiled = LinearPattern::compile(pattern);
    ASSERT_TRUE(compiled) << pattern;
    EXPECT_EQ((*compiled)->line_form(), form) << pattern << ": " << (*compiled)->line_form_text();
  }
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

// A line on which a backtracking matcher runs away for the pattern "foo\b|(a+)+\bx": a run of "a"
// and then `tail`; every split of the run is tried before the letter after it, 2^40 ways for 40.
std::string hard(std::size_t run = 40, std::string_view tail = "x") {
  return std::string(run, 'a') + std::string(tail);
}

const std::string kHardLine = hard(34) + "\n";

TEST_F(GrepFast, LinesOnWhichBacktrackingRunsAwayAreDecidedEveryWay) {
  struct Case {
    std::string name;
    std::string pattern;
    std::map<std::string, std::string> files;
    std::string expected;
  };
  // A tree whose files have matches before and after many such lines.
  std::map<std::string, std::string> tree;
  std::string tree_expected;
  for (int k = 0; k < 12; ++k) {
    tree[fmt::format("d{}/f{}.txt", k % 3, k)] =
        fmt::format("foo {}\n", k) + repeat(hard() + "\n", 30) + fmt::format("foo late {}\n", k);
    tree_expected += fmt::format("d{0}/f{1}.txt:1: foo {1}\nd{0}/f{1}.txt:32: foo late {1}\n", k % 3, k);
  }
  tree["plain.txt"] = "foo a\nfoo b\n";
  tree_expected += "plain.txt:1: foo a\nplain.txt:2: foo b";
  const std::string cyr = repeat("ж", 40);
  const std::vector<Case> cases = {
      {"matches around the hard lines of many files", "foo\\b|(a+)+\\bx", tree, tree_expected},
      {"a match after the run",
       "foo\\b|(a+)+\\bx",
       {{"a.txt", hard() + " foo\n" + hard() + "\nfoo" + hard() + "\n" + hard(40, " foo!") + "\nfoo.\n"}},
       "a.txt:1: " + hard() + " foo\na.txt:4: " + hard(40, " foo!") + "\na.txt:5: foo."},
      {"a non-boundary, CRLF",
       "(\\w+)+\\B!|ok",
       {{"a.txt", "ok\r\n" + hard(40, "!") + "\r\nok again\r\n"}, {"z/b.txt", hard(40, "!") + "\r\nok\r"}},
       "a.txt:1: ok\na.txt:3: ok again\nz/b.txt:2: ok"},
      {"Cyrillic runs",
       "(\\w+)+\\Bя|ok\\b",
       {{"a.txt", cyr + "!\n" + cyr + "я\nokay\r\n" + cyr + " я\nok, " + cyr + "!\r\n"}},
       "a.txt:2: " + cyr + "я\na.txt:5: ok, " + cyr + "!"},
      // The literal "!x" picks the hard lines.
      {"hard lines that hold the literal",
       "(?:(\\w+)+\\B|ok)!x",
       {{"a.txt", "ok!x\nno\n" + hard(40, "!x") + "\nok!x!\n"},
        {"z/b.txt", "ok\r\n" + hard(40, "!x") + "\r\nok!x\r\n"}},
       "a.txt:1: ok!x\na.txt:4: ok!x!\nz/b.txt:3: ok!x"},
      {"only hard lines",
       "(\\w+)+\\B!",
       {{"a.txt", hard(40, "!") + "\n"}, {"z/b.txt", "ok\n"}},
       "совпадений нет"},
  };
  for (const auto& c : cases) {
    stdfs::remove_all(ws);
    stdfs::create_directories(ws);
    for (const auto& [name, text] : c.files) file(name, text);
    EXPECT_EQ(lines_of(same_every_way({{"pattern", c.pattern}})), lines_of(c.expected)) << c.name;
  }

  // The limit of 150 counts the lines that match, hard ones among them.
  stdfs::remove_all(ws);
  stdfs::create_directories(ws);
  std::string many;
  for (int i = 0; i < 160; ++i) many += i == 3 ? hard(40, "!") + "\n" : i == 5 ? hard() + " foo\n" : "foo\n";
  file("a.txt", many);
  std::string out = same_every_way({{"pattern", "(\\w+)+\\B!|foo\\b|(a+)+\\bx"}});
  EXPECT_TRUE(out.starts_with("a.txt:1: foo\na.txt:2: foo\na.txt:3: foo\na.txt:5: foo\na.txt:6: " + hard() +
                              " foo\n"))
      << out;
  EXPECT_TRUE(out.ends_with("a.txt:151: foo\n…остановился на 150 совпадениях")) << out;
}

TEST_F(GrepFast, ALogWithRunawayLinesGivesEveryMatch) {
  // 10,000 lines, 96 of them matching and 8 on which a backtracking matcher runs away, spread
  // through the log.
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

// ---------------------------------------------------------------- the walk on several threads

// The walk as its rules say, written out plainly: depth first, each folder's entries in the order in
// which the file system lists them, regular files only, no link followed, the pruned names and the
// program's temporary files left out, no folder opened at depth 12. Display paths and absolute paths.
void rule_walk(const std::string& abs, const std::string& rel, const std::string& prefix, std::size_t depth,
               std::vector<std::pair<std::string, std::string>>& out) {
  DIR* dir = ::opendir(abs.c_str());
  if (dir == nullptr) return;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::lstat((abs + "/" + name).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (depth + 1 < 12 && !is_pruned_name(name))
        rule_walk(abs + "/" + name, rel + name + "/", prefix, depth + 1, out);
    } else if (S_ISREG(st.st_mode) && !kestrune::fs::is_temp_file_name(name)) {
      std::string display = prefix + shown_name(rel + name);
      out.emplace_back(display, abs + "/" + name);
    }
  }
  ::closedir(dir);
}

class GrepWalk : public GrepFast {
 protected:
  using Items = std::vector<std::pair<std::string, std::string>>;

  Items by_rules() {
    Items out;
    rule_walk(ws.native(), "", "", 0, out);
    for (const auto& project : context.projects)
      rule_walk(project.path, "", "@projects/" + project.id + "/", 0, out);
    return out;
  }

  template <typename Walk>
  static Items items_of(Walk& walk) {
    Items out;
    WalkItem item;
    while (walk.next(item)) out.emplace_back(item.display, item.path);
    return out;
  }

  // The answer the tool owes for "ёлка" on these files, in this order: every line that holds it, with
  // its number, up to the limit.
  static std::string grep_by_rules(const Items& items) {
    std::vector<std::string> lines;
    for (const auto& [display, path] : items) {
      std::string text = kestrune::testing::slurp(path);
      std::size_t n = 0, start = 0;
      while (start < text.size() && lines.size() < 150) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(start, nl - start);
        ++n;
        if (line.find("ёлка") != std::string::npos)
          lines.push_back(fmt::format("{}:{}: {}", display, n, line));
        start = nl + 1;
      }
    }
    if (lines.empty()) return "совпадений нет";
    std::string out;
    for (const auto& line : lines) out += (out.empty() ? "" : "\n") + line;
    if (lines.size() == 150) out += "\n…остановился на 150 совпадениях";
    return out;
  }
};

TEST_F(GrepWalk, FoldersListedOnSeveralThreadsGiveTheFilesAndLinesInTheWalksOrder) {
  struct Tree {
    std::string name;
    std::function<void()> make;
  };
  const std::vector<Tree> trees = {
      {"one file in each of 700 folders: the limit falls in the 150th",
       [&] {
         for (int i = 0; i < 700; ++i) file(fmt::format("p{}/f.txt", i), fmt::format("нет\nёлка {}\n", i));
       }},
      {"nested folders, three in each down to the fifth level, and a chain past the depth limit",
       [&] {
         std::function<void(const std::string&, int)> grow = [&](const std::string& at, int level) {
           file(at + "a.txt", "ёлка\n");
           file(at + "b.md", "нет\nнет\nёлка ёлка\n");
           if (level < 5) {
             for (int k = 0; k < 3; ++k) grow(at + fmt::format("{}{}/", "xyz"[k], level), level + 1);
           }
         };
         grow("", 0);
         std::string chain;
         for (int d = 1; d <= 14; ++d) {
           chain += fmt::format("c{}/", d);
           file(chain + "deep.txt", fmt::format("ёлка на глубине {}\n", d));
         }
       }},
      {"names alike: the same files and lines in folders whose names differ by a sign, a case or a byte",
       [&] {
         for (std::string folder :
              {"a", "a.b", "a-b", "A", "a b", "a\\b", "a\xff", "a\xfe", "a/b", "a/b/a"}) {
           file(folder + "/same.txt", "ёлка\nёлка\n");
           file(folder + "/same.md", "ёлка\n");
         }
         // The same files again under their connected folders' names, the workspace itself among them.
         context.projects = {{"inner", (ws / "a").native()}, {"all", ws.native()}};
       }},
      {"what the walk leaves out, beside a folder of 300 files between its 40 folders",
       [&] {
         for (const char* pruned : {"node_modules", ".git", ".kestrune", "Venv", "TARGET", "__pycache__"})
           file(std::string(pruned) + "/x.txt", "ёлка\n");
         file("big/.kestrune-tmp-0123456789abcdef", "ёлка\n");
         for (int i = 0; i < 300; ++i) {
           file(fmt::format("big/f{}.txt", i), i % 3 ? "ёлка\n" : "нет\n");
           if (i % 7 == 0) file(fmt::format("big/d{}/g.txt", i), "ёлка в папке\n");
         }
         stdfs::create_directory_symlink(ws / "big", ws / "link-to-folder");
         stdfs::create_symlink(ws / "big/f1.txt", ws / "link-to-file.txt");
         ASSERT_EQ(::mkfifo((ws / "fifo").c_str(), 0600), 0);
         file("top.txt", "ёлка\n");
       }},
  };
  // Threads start at once or after the first folders; a bound of one or two folders ahead; a folder
  // listed one, three or all its entries at a time.
  const std::vector<std::pair<std::string, WalkTuning>> walks = {
      {"no thread", {.threads = 0}},
      {"1 thread, 1 ahead, 1 entry at a time",
       {.threads = 1, .ahead = 1, .chunk = 1, .inline_folders = 0, .files_per_folder = 0}},
      {"4 threads, 2 ahead, 3 entries at a time",
       {.threads = 4, .ahead = 2, .chunk = 3, .inline_folders = 0, .files_per_folder = 0}},
      {"8 threads, after 2 folders",
       {.threads = 8, .ahead = 1000, .chunk = 2, .inline_folders = 2, .files_per_folder = 0}},
      {"8 threads, once 3 folders held fewer than 2 files each",
       {.threads = 8, .ahead = 4, .chunk = 2, .inline_folders = 3, .files_per_folder = 2}},
      // The walk on one thread handed over where it stands: after its first file, or with five
      // folders opened, deep in the tree.
      {"4 threads after the first file", {.threads = 4, .ahead = 2, .chunk = 3, .inline_folders = 1, .files_per_folder = 1000}},
      {"3 threads after 5 folders", {.threads = 3, .ahead = 8, .chunk = 1, .inline_folders = 5, .files_per_folder = 1000}},
      {"the defaults", {.threads = 8}},
  };
  const std::vector<std::pair<std::string, GrepTuning>> greps = {
      {"2 threads, 1 folder ahead, 1 entry at a time",
       {.threads = 2,
        .window = 2,
        .inline_files = 0,
        .walk_ahead = 1,
        .walk_chunk = 1,
        .inline_folders = 0,
        .walk_files_per_folder = 0}},
      {"8 threads, 3 folders ahead, 5 entries at a time",
       {.threads = 8,
        .window = 7,
        .inline_files = 0,
        .walk_ahead = 3,
        .walk_chunk = 5,
        .inline_folders = 0,
        .walk_files_per_folder = 0}},
      {"the defaults", GrepTuning{}},
  };
  for (const auto& tree : trees) {
    stdfs::remove_all(ws);
    stdfs::create_directories(ws);
    context.projects.clear();
    tree.make();
    const Items expected = by_rules();
    ASSERT_GT(expected.size(), 10u) << tree.name;
    WorkspaceWalk one(context);
    ASSERT_EQ(items_of(one), expected) << tree.name;
    const std::string expected_answer = grep_by_rules(expected);
    ASSERT_EQ(answer(grep_in_tuned(context, {{"pattern", "ёлка"}}, kPlain)), expected_answer) << tree.name;
    // Run again and again: the threads meet the folders in another order each time, the answer not.
    for (int run = 0; run < 3; ++run) {
      for (const auto& [name, tuning] : walks) {
        ParallelWalk walk(context, tuning);
        EXPECT_EQ(items_of(walk), expected) << tree.name << ", " << name;
      }
      for (const auto& [name, tuning] : greps) {
        EXPECT_EQ(answer(grep_in_tuned(context, {{"pattern", "ёлка"}}, tuning)), expected_answer)
            << tree.name << ", " << name;
      }
    }
  }
}

// A walk given up half way, as grep gives it up at its limit, ends its threads in any state.
TEST_F(GrepWalk, AWalkGivenUpHalfWayEndsItsThreads) {
  for (int i = 0; i < 200; ++i) file(fmt::format("p{}/q/f.txt", i), "ёлка\n");
  const Items expected = by_rules();
  for (std::size_t taken : {0u, 1u, 5u, 150u}) {
    for (int run = 0; run < 5; ++run) {
      ParallelWalk walk(context, {.threads = 8, .ahead = 16, .chunk = 4, .inline_folders = 0, .files_per_folder = 0});
      WalkItem item;
      for (std::size_t k = 0; k < taken; ++k) {
        ASSERT_TRUE(walk.next(item));
        EXPECT_EQ(item.display, expected[k].first);
      }
    }
  }
}

// ---------------------------------------------------------------- the engine

bool linear_match(const std::string& pattern, const std::string& line) {
  auto compiled = LinearPattern::compile(pattern);
  EXPECT_TRUE(compiled) << pattern << ": " << compiled.error();
  if (!compiled) return false;
  auto matcher = LinearMatcher::create(**compiled);
  EXPECT_TRUE(matcher) << matcher.error();
  if (!matcher) return false;
  auto found = (*matcher)->matches(line);
  EXPECT_TRUE(found.has_value()) << pattern;
  return found.value_or(false);
}

TEST(GrepLinear, DecidesUnicodeBoundariesAndLetterCase) {
  struct Case {
    std::string pattern;
    std::string line;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"\\bсводная\\b", "Сводная таблица", true},
      {"\\bсводная\\b", "несводная таблица", false},
      {"\\bсводная\\b", "итог: СВОДНАЯ.", true},
      {"\\bсводная\\b", "сводная_таблица", false},
      {"\\bсводная\\b", "сводная2", false},
      {"\\Bводная\\b", "сводная", true},
      {"\\Bводная\\b", "водная гладь", false},
      {"\\bы", "мы", false},
      {"ы\\B", "были", true},
      {"ы\\B", "мы", false},
      // A combining mark and the Arabic-Indic digits are word characters; the em space is not.
      {"\\bи\\x{306}од\\b", "и\u0306од", true},
      {"\\b٣٤\\b", "_42 ٣٤", true},
      {"x\\b", "x\u2003y", true},
      // The circled letters are alphabetic, so word characters too.
      {"\\bⓐ\\b", "xⒶ", false},
      {"ошибка", "ОШИБКА", true},
      {"ОШИБКА", "нашлась ошибка", true},
      {"(?-i)ошибка", "ОШИБКА", false},
      {"ёлка", "ЁЛКА", true},
      {"\\bkelvin\\b", "\u212Aelvin", true},
      {"\\bsum\\b", "ſum", true},
      // What a backtracking matcher would run away on, decided either way.
      {"foo\\b|(a+)+\\bx", hard(5000), false},
      {"foo\\b|(a+)+\\bx", hard(5000, "x foo"), true},
      {"(\\w+)+\\Bя", repeat("ж", 5000) + "я", true},
      {"(\\w+)+\\Bя", repeat("ж", 5000) + "!", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(linear_match(c.pattern, c.line), c.matches) << c.pattern << " on " << c.line.substr(0, 40);
  }
}

TEST(GrepLinear, RefusesWhatOnlyBacktrackingCanMatchWithItsOwnText) {
  auto refused = LinearPattern::compile("(a)\\1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "regex parse error:\n    (a)\\1\n       ^^\nerror: backreferences are not supported");

  // The grep tool: the engine reads every pattern first, so where it refuses, its text is the answer,
  // before the include filter is looked at.
  TempDir tmp;
  session::WorkspaceContext workspace;
  workspace.root = tmp.path();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\\b(a)\\1",
       "regex parse error:\n    \\b(a)\\1\n         ^^\nerror: backreferences are not supported"},
      {"\\b(?=a)",
       "regex parse error:\n    \\b(?=a)\n      ^^^\n"
       "error: look-around, including look-ahead and look-behind, is not supported"},
      {"[^\\x{0}-\\x{10FFFF}]\\b",
       "regex parse error:\n    [^\\x{0}-\\x{10FFFF}]\\b\n    ^^^^^^^^^^^^^^^^^^^\n"
       "error: empty character classes are not allowed"},
      {"\\w{5000}", "Compiled regex exceeds size limit of 104857600 bytes."},
  };
  for (const auto& [pattern, error] : cases) {
    auto r = grep_in(workspace, {{"pattern", pattern}, {"include", "[z-a]"}});
    ASSERT_FALSE(r) << pattern;
    EXPECT_EQ(r.error(), error) << pattern;
  }
}

// ---------------------------------------------------------------- against ripgrep

// Where a matcher that backtracks runs away, the lines found must be ripgrep's, on the same files:
// ripgrep is the reference of the dialect's meaning (Rust's `regex` crate, case-insensitive).
class GrepRipgrep : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v rg >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "ripgrep (rg) is not installed: the runaway shapes need it as the reference";
    ws = stdfs::canonical(tmp.path());
    workspace.root = ws;
  }

  void file(const std::string& rel, const std::string& bytes) {
    stdfs::create_directories((ws / rel).parent_path());
    spit(ws / rel, bytes);
  }

  // "path:line" of each result line; clip notes and the stop notice are left out.
  static std::set<std::string> keys_of(const std::string& answer) {
    std::set<std::string> out;
    std::size_t start = 0;
    while (start <= answer.size()) {
      std::size_t nl = answer.find('\n', start);
      std::string line = answer.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      std::size_t first = line.find(':');
      std::size_t second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
      if (!line.starts_with("…") && second != std::string::npos) out.insert(line.substr(0, second));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    return out;
  }

  // What ripgrep answers for a pattern over the workspace, case-insensitive: its lines as "path:line",
  // or the regular-expression engine's error text (what ripgrep prints before its own advice, which
  // follows a blank line).
  struct Answer {
    std::set<std::string> lines;
    std::optional<std::string> error;
    bool operator==(const Answer&) const = default;
  };
  //
  // ripgrep is started directly (no shell in between) and, for the table of constructs, on one thread:
  // its start with a pool of threads cost more than the search of these few lines, and the table starts
  // it some two hundred times. The runaway shapes, whose times are shown beside the tool's, use every core.
  Answer ripgrep_answer(const std::string& pattern, bool one_thread = true) {
    stdfs::path errors = ws.parent_path() / (ws.filename().string() + ".rg-errors");
    std::vector<std::string> args = {"rg", "--no-config",  "--no-ignore",  "-i",
                                     "-n", "--no-heading", "--no-messages"};
    if (one_thread) args.push_back("-j1");
    args.insert(args.end(), {"-e", pattern});
    std::string command;
    for (const auto& a : args) command += (command.empty() ? "" : " ") + a;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Answer out;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "no pipe for " << command;
      return out;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, ws.c_str());
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, "rg", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
      ::close(pipe_fds[0]);
      ADD_FAILURE() << "cannot run " << command;
      return out;
    }
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::string error_text = slurp_text(errors);
    stdfs::remove(errors);
    // 0: lines found; 1: none; 2: the pattern was refused (or other trouble, shown then).
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 2) << command << "\n" << text.substr(0, 500);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) {
      std::size_t advice = error_text.find("\n\n");
      if (advice != std::string::npos) error_text.resize(advice);
      while (!error_text.empty() && error_text.back() == '\n') error_text.pop_back();
      out.error = error_text;
    }
    out.lines = keys_of(text);
    return out;
  }

  static std::string slurp_text(const stdfs::path& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return "";
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
    std::fclose(f);
    return text;
  }

  // ripgrep's lines for the pattern over the workspace, case-insensitive, as "path:line".
  std::set<std::string> ripgrep(const std::string& pattern, bool one_thread = true) {
    Answer answer = ripgrep_answer(pattern, one_thread);
    EXPECT_FALSE(answer.error) << pattern << ": " << answer.error.value_or("");
    return answer.lines;
  }

  // The grep tool's answer in the same terms, searched with `tuning`.
  Answer ours_answer(const std::string& pattern, const GrepTuning& tuning) {
    auto r = grep_in_tuned(workspace, {{"pattern", pattern}}, tuning);
    if (!r) return {{}, r.error()};
    return {keys_of(*r), std::nullopt};
  }

  // The grep tool's lines, called as the agent calls it.
  std::string ours(const std::string& pattern) {
    state::Skills skills;
    state::MemoryPaths memory;
    std::atomic<bool> stop{false};
    ToolContext context{workspace, skills,       "s",          memory,      "system",
                        stop,      std::nullopt, std::nullopt, std::nullopt};
    auto r = grep_execute(context, *read_tool_args("grep", {{"pattern", pattern}}));
    EXPECT_TRUE(r) << pattern << ": " << (r ? "" : r.error());
    return r ? *r : "";
  }

  TempDir tmp;
  stdfs::path ws;
  session::WorkspaceContext workspace;
};

TEST_F(GrepRipgrep, RunawayShapesFindRipgrepsLines) {
  const std::string runaway = "foo\\b|(a+)+\\bx";
  const std::string cyr = repeat("ж", 40);
  struct Case {
    std::string name;
    std::string pattern;
    std::function<void()> make;
    std::size_t expected_count;
  };
  const std::vector<Case> cases = {
      {"one file of 300 hard lines", runaway,
       [&] {
         std::string text;
         for (int n = 1; n <= 300; ++n) {
           std::size_t run = 40 + n % 7;
           text += n % 10 == 3   ? hard(run, "x foo")
                   : n % 10 == 7 ? "foo" + hard(run)
                   : n % 25 == 0 ? "ж" + hard(run)
                                 : hard(run);
           text += "\n";
         }
         file("one.txt", text);
       },
       30},
      {"100 files of 10 hard lines", runaway,
       [&] {
         for (int f = 0; f < 100; ++f) {
           std::string text;
           for (int n = 0; n < 10; ++n) text += (n == f % 10 ? hard(40, "x foo") : hard()) + "\n";
           file(fmt::format("d{}/f{}.txt", f % 10, f), text);
         }
       },
       100},
      {"64 files of 400 hard lines, the match last", runaway,
       [&] {
         std::string text;
         for (int n = 1; n < 400; ++n) text += hard(40 + n % 5) + "\n";
         for (int f = 0; f < 64; ++f)
           file(fmt::format("d{}/f{}.txt", f % 8, f), text + hard(40, "x foo") + "\n");
       },
       64},
      {"200 hopeless files, then an ordinary log", runaway,
       [&] {
         for (int f = 0; f < 200; ++f) file(fmt::format("hopeless/h{}.txt", f), repeat(hard() + "\n", 20));
         std::string log;
         for (int n = 1; n <= 10'000; ++n)
           log += fmt::format("12:{:02}:{:02} request {} {}\n", n / 60 % 60, n % 60, n,
                              n % 104 == 50 ? "foo done" : "food served");
         file("zz/app.log", log);
       },
       96},
      {"a non-boundary after Cyrillic runs", "(\\w+)+\\Bя|ok\\b",
       [&] {
         std::string text;
         for (int n = 1; n <= 200; ++n) {
           text += n % 5 == 0   ? cyr + "я"
                   : n % 5 == 1 ? cyr + "!"
                   : n % 5 == 2 ? "okay " + cyr
                   : n % 5 == 3 ? cyr + " я"
                                : (n % 20 == 4 ? "ok, " : "ok") + cyr;
           text += "\n";
         }
         file("cyr.txt", text);
       },
       50},
      {"nested classes with word boundaries", "([\\wа-я]+[\\s,]?)+\\bконец\\b",
       [&] {
         std::string text;
         for (int n = 1; n <= 120; ++n) {
           std::string words = repeat("слово, ", 8 + n % 4) + repeat("word ", 4);
           text += words +
                   (n % 6 == 0   ? "конец"
                    : n % 6 == 1 ? "конецц"
                    : n % 6 == 2 ? "наконец"
                                 : "конечно") +
                   "\n";
         }
         file("words.txt", text);
       },
       20},
      {"long lines", runaway,
       [&] {
         file("long.txt", hard(200'000) + "\n" + hard(200'000, "x foo") + "\n" + "foo" + hard(200'000) +
                              "\n" + repeat("ж" + hard(1000), 200) + " foo\n");
       },
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(ws);
    stdfs::create_directories(ws);
    c.make();
    auto began = std::chrono::steady_clock::now();
    std::set<std::string> found = keys_of(ours(c.pattern));
    auto ours_took = std::chrono::steady_clock::now() - began;
    began = std::chrono::steady_clock::now();
    std::set<std::string> reference = ripgrep(c.pattern, false);
    auto rg_took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(found, reference);
    EXPECT_EQ(found.size(), c.expected_count);
    auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    std::printf("  %-45s %3zu lines: grep tool %5lld ms, rg %5lld ms\n", c.name.c_str(), found.size(),
                static_cast<long long>(ms(ours_took)), static_cast<long long>(ms(rg_took)));
  }
}

// The engine's dialect, construct by construct, against ripgrep on the same lines: the lines found, or
// the engine's error text when it refuses the pattern, the same every way the tool searches.
TEST_F(GrepRipgrep, EveryConstructGivesRipgrepsLinesOrItsError) {
  const std::vector<std::string> lines = {
      "cat",
      "bed",
      "xyz",
      "greek",
      "[x]",
      "цена 100",
      "Цена 250",
      "ц е н а",
      "ЦЕНА: 7",
      "a--b",
      "a~~b",
      "α and β",
      "Ελλάδα",
      "сводная",
      "несводная 2",
      "сводная_таблица",
      "СВОДНАЯ.",
      "аа",
      "ab1",
      "aaa",
      "abab",
      "x{2}",
      "tab\there",
      "Straße STRASSE",
      "ǆemo",
      "\u212Aelvin",
      "ſum",
      "é ÉTÉ",
      "  отступ  ",
      "",
      "#tag",
      "a&&b",
      "ъ",
      "1\u00a02",
      "日本語",
      "(x)",
      // Letters whose case has more than two forms, or none in the other direction, and the far planes.
      "ΣΊΣΥΦΟΣ σίσυφος",
      "ς τέλος",
      "ẞ groß",
      "ss",
      "ǅ ǈ",
      "İstanbul",
      "ıspanak",
      "i",
      "Ω \u2126",
      "\u212B Å",
      "θ ϑ ϴ",
      "µ",
      "ᲀ",
      "😀 ok",
      "\U0010FFFF",
      "١٢٣ ok",
      "snake_case",
      "",
  };
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  file("t.txt", text);

  struct Case {
    std::string pattern;
    bool refused = false;
    // Lines that the engine matches, each line alone, and ripgrep does not show: it searches the whole
    // buffer at once, and the crate's automaton there never takes a line start that is asked for after
    // an end-of-line or an ASCII word-boundary assertion at the same place.
    std::set<std::string> beyond_ripgrep = {};
  };
  const std::vector<Case> cases = {
      // Classes: nested, set operations, POSIX classes inside, escapes.
      {"[[a-c][x-z]]"},
      {"^[a-z&&[^aeiou]]+$"},
      {"^[a-z--[aeiou]]+$"},
      {"^[a-g~~[c-z]]+$"},
      {"^[[:alpha:]]+$"},
      {"[[:^alpha:][:digit:]]{2}"},
      {"^[[:word:]&&[^ц]]+\\s"},
      {"[\\[\\]]x"},
      {"^[-~]+b$"},
      {"a&&b"},
      {"[a&&b]", true},  // an empty intersection
      {"[\\p{Greek}&&\\p{Lu}]"},
      {"[\\p{L}--\\p{Cyrillic}--\\p{Latin}]"},
      {"[\\pL~~\\p{Lu}]"},
      {"[\\w--\\d]"},
      {"[--]"},
      {"[a-]"},
      {"[]a]"},
      {"[^]a]"},
      {"[[:foo:]]"},  // no POSIX class: a class of its letters
      {"[[:^word:]]"},
      {"[&&a]", true},
      {"[~~]", true},
      {"[^\\s\\S]", true},
      // Verbose mode: blanks and comments left out, an escaped blank kept.
      {"(?x) ц е н а # the price"},
      {"(?x) ц \\  е"},
      {"(?x)[ ]", true},  // blanks are left out in a class too
      {"(?x)#tag"},
      {"(?x)\\#tag"},
      {"(?x)[#]tag", true},
      {"(?x)c\na\nt"},
      // Counted repetitions.
      {"^a{2,3}$"},
      {"^(?:ab){2}$"},
      {"x{2}"},
      {"x\\{2\\}"},
      {"^a{2}"},
      {"a{100000}"},
      {"a{1001}"},
      {"a**"},
      {"a{,3}", true},
      {"x{2,1}", true},
      {"**", true},
      // Flag groups.
      {"(?-i)Цена"},
      {"(?-i:ЦЕНА)"},
      {"(?-i)ц(?i:ЕНА)"},
      {"(?s)a.b"},
      {"(?s:.)"},
      {"(?U)a+b"},
      {"(?U)a+?b"},
      {"(?m)^цена"},
      {"(?i)СВОДНАЯ"},
      {"(?ims)CAT"},
      {"(?i)"},
      {"(?-u)k"},
      {"(?-u:\\w)+$"},
      {"(?-u)[^a]"},
      {"(?-u:\\xE9)"},
      {"(?z)a", true},
      {"(?i", true},
      {"(?i-i)a", true},
      {"(?-)", true},
      // Groups: named the crate's way only.
      {"(?P<n>a)"},
      {"(?<n>a)", true},
      {"(?P<n>a)(?P<n>b)", true},
      {"(?P=n)", true},
      {"(?#c)a", true},
      // Escapes.
      {"\\xE9"},
      {"\\u0041"},
      {"\\U00000041"},
      {"\\x{10FFFF}"},
      {"\\x{1F600}"},
      {"\\x{110000}", true},
      {"\\x{D800}", true},
      {"\\0", true},
      {"\\101", true},  // no octal
      {"\\8", true},
      {"\\k<n>", true},
      {"\\X", true},
      {"\\R", true},
      {"\\h", true},
      {"\\K", true},
      {"\\Z", true},
      {"\\G", true},
      {"\\<cat", true},
      {"\\b{start}", true},
      // Unicode classes and letter case.
      {"^\\p{Cyrillic}+\\s\\d+$"},
      {"\\p{Greek}+"},
      {"\\p{sc=Greek}"},
      {"\\p{scx=Cyrl}"},
      {"\\p{Script_Extensions=Greek}"},
      {"^\\P{L}+$"},
      {"\\pL"},
      {"\\p{Ll}+"},
      {"\\p{Lt}"},
      {"\\p{Lu}"},
      {"(?-i)\\p{Lu}"},
      {"\\p{Emoji}"},
      {"\\p{Han}"},
      {"\\pN\\s\\pN"},
      {"^\\w+$"},
      {"\\d\\s\\d"},
      {"\\p{Script=Klingon}", true},
      {"\\pé", true},
      {"\\p{Cs}", true},
      {"straße"},
      {"strasse"},
      {"ẞ"},
      {"ß"},
      {"ss"},
      {"ſ"},
      {"ǅ"},
      {"(?-i)ǅ"},
      {"kelvin"},
      {"\\x{212A}"},
      {"sum"},
      {"σίσυφος"},
      {"ΣΊΣΥΦΟΣ"},
      {"ς"},
      {"İ"},
      {"ı"},
      {"^i"},
      {"Ω"},
      {"Å"},
      {"θ"},
      {"ϴ"},
      {"µ"},
      {"ᲀ"},
      {"été"},
      {"日本"},
      // Word boundaries, on Cyrillic too, at either end and inside.
      {"\\bсводная\\b"},
      {"\\Bводная"},
      {"сводная\\B"},
      {"\\bцена\\b"},
      {"\\Bе\\B"},
      {"^\\bц\\b"},
      {"\\b\\d+\\b"},
      {"\\bа\\B"},
      {"ая\\b.\\b"},
      {"(?-u:\\b)x"},
      {"\\b\\b"},
      {"\\B\\B"},
      {"\\b$"},
      {"^\\B"},
      {"\\W\\b\\W"},
      {"\\bω"},
      {"\\b١٢٣\\b"},
      {"\\p{Greek}+\\b"},
      {"\\p{Cyrillic}\\B"},
      // A left-out boundary under a repetition stays on nothing.
      {"[а-я]\\b{2}"},
      {"\\bсводная\\b{1,2}"},
      {"(?:\\bа)+"},
      // Anchors: each line is the searched text; a line start after an end assertion.
      {"$"},
      {"^$"},
      {"^"},
      {""},
      {"a|"},
      {"|"},
      {"(?m)^$"},
      {"\\A\\s+отступ\\s+\\z"},
      {"\\z\\A"},
      {"a*$\\A"},
      {"(?-u:\\b)\\A."},
      {"$^", false, {"t.txt:30", "t.txt:54"}},
      {"(?-u:\\B)^#"},
      {"(?-u:\\b)^ab"},
      {"(?-u:\\B)^[#(]"},
      {"(?-u:\\b)^\\d", false, {"t.txt:34"}},
      {"(?:$|x)^", false, {"t.txt:30", "t.txt:54"}},
      // Refused: look-around, back-references, bad classes and escapes, a program above the size limit.
      {"(?<=Цена )\\d+", true},
      {"цена(?= )", true},
      {"(?!a)", true},
      {"(\\w)\\1", true},
      {"[z-a]", true},
      {"[a", true},
      {"a)", true},
      {"\\Qx\\E", true},
      {"\\p{Klingon}", true},
      {"[[:foo:]", true},
      {"a{3,2}", true},
      {"x{4294967296}", true},
      {"a\n(", true},
      {"\\w{5000}", true},
      {"(?:\\w{100}){100}", true},
  };
  const std::vector<std::pair<std::string, GrepTuning>> ways = {{"default", GrepTuning{}},
                                                                {"plain", kPlain},
                                                                {"literal only", kFast[0].second},
                                                                {"whole buffer only", kFast[1].second}};
  std::size_t with_lines = 0;
  for (const auto& [pattern, refused, beyond] : cases) {
    Answer reference = ripgrep_answer(pattern);
    EXPECT_EQ(reference.error.has_value(), refused) << pattern << ": " << reference.error.value_or("");
    if (!reference.lines.empty()) ++with_lines;
    for (const auto& line : beyond) EXPECT_FALSE(reference.lines.contains(line)) << pattern << ": " << line;
    reference.lines.insert(beyond.begin(), beyond.end());
    // The engine refuses before anything else is looked at: one way shows its text.
    for (const auto& [name, tuning] : refused ? std::span(ways).first(1) : std::span(ways)) {
      Answer got = ours_answer(pattern, tuning);
      EXPECT_EQ(got.lines, reference.lines) << pattern << " (" << name << ")";
      EXPECT_EQ(got.error, reference.error) << pattern << " (" << name << ")";
    }
  }
  EXPECT_GE(with_lines, 100u);

  // What ripgrep refuses by checks of its own, where the engine takes the pattern: a line feed (no
  // line holds one, so nothing matches), and a depth of groups that only ripgrep's reprint of the
  // pattern exceeds. The tool answers as the engine does.
  const std::vector<std::tuple<std::string, std::string, std::string>> own_checks = {
      {"\n", "the literal '\"\\n\"' is not allowed in a regex", ""},
      {"cat\\n", "the literal '\"\\n\"' is not allowed in a regex", ""},
      {"[\\n]", "the literal '\"\\n\"' is not allowed in a regex", ""},
      {repeat("(?:", 250) + "a" + repeat(")", 250),
       "error: exceed the maximum number of nested parentheses/brackets (250)", "a"},
  };
  for (const auto& [pattern, ripgreps_text, same_as] : own_checks) {
    Answer reference = ripgrep_answer(pattern);
    EXPECT_TRUE(reference.error && reference.error->ends_with(ripgreps_text))
        << pattern << ": " << reference.error.value_or("");
    std::set<std::string> expected = same_as.empty() ? std::set<std::string>{} : ripgrep(same_as);
    for (const auto& [name, tuning] : ways) {
      Answer got = ours_answer(pattern, tuning);
      EXPECT_FALSE(got.error) << pattern << " (" << name << "): " << got.error.value_or("");
      EXPECT_EQ(got.lines, expected) << pattern << " (" << name << ")";
    }
  }
}

}  // namespace
}  // namespace kestrune::tools::fs
