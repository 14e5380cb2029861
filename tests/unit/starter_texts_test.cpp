/*
 * Checks the built-in starter skill texts against a table of expected shapes. Each id in
 * kStarterSkillIds must give a strict UTF-8 text with LF line ends and one final newline, opening
 * with a name and description front matter block and a heading. Each text must also have a fixed
 * number of non-empty lines and contain a set of required terms. The first test drives the table
 * in starter_cases through valid_utf8 and split_lines. The other two check that near-miss ids get
 * no text and that the id list keeps its order.
 */
#include "skill_store/starter_texts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::skill_store {
namespace {

// One row of expectations per starter id; the table holds no text, so a changed starter text needs
// its row changed too.
struct StarterCase {
  std::string_view id;
  std::string_view description;  // the whole front matter line
  std::string_view heading;      // the whole heading line
  // Count as split_lines gives it: the single trailing newline adds no empty line, so a text with
  // ten newline characters counts 10.
  std::size_t lines;
  // Each term is searched anywhere in the whole text, front matter included, so a term in the
  // description line also counts.
  std::vector<std::string_view> mentions;  // what the body must name for the agent
};

const std::vector<StarterCase>& starter_cases() {
  // Built once on first call; its size must equal kStarterSkillIds (asserted in the first test),
  // so a new starter needs a row here, though the rows may be in any order since each id is looked
  // up.
  static const std::vector<StarterCase> cases = {
      {"pdf",
       "description: Чтение PDF, извлечение текста и таблиц, OCR сканов и подготовка PDF-отчётов.",
       "# PDF", 10, {"pypdf", "pdfplumber", "pypdfium2", "OCR", "DOCX", "HTML"}},
      {"research", "description: Поиск и сопоставление информации с проверяемыми источниками и датами.",
       "# Исследование", 10, {"первичные источники", "дату публикации"}},
      {"brainstorming",
       "description: Разработка вариантов решения, концепций и плана работы с учётом ограничений.",
       "# Проработка идеи", 9, {"следующим шагом"}},
      {"pptx", "description: Создание презентаций PowerPoint с ясной структурой и читаемыми слайдами.",
       "# Презентации", 10, {"python-pptx", "песочницу"}},
      {"find-skills",
       "description: Поиск подходящих установленных навыков под рабочую задачу пользователя.",
       "# Подбор навыков", 9, {"`skill`"}},
      {"xlsx", "description: Создание, сверка и анализ таблиц Excel, CSV и TSV с проверкой расчётов.",
       "# Таблицы", 12, {"`KESTRUNE_PROJECT`", "`KESTRUNE_WORKSPACE`", "pandas", "openpyxl"}},
      {"verification",
       "description: Независимая проверка итоговых файлов, контрольных сумм и выводов агента.",
       "# Проверка результата", 10, {"контрольные суммы", "дубликаты"}},
      {"docx", "description: Подготовка и редактирование документов Word, отчётов и деловых материалов.",
       "# Документы Word", 11, {"python-docx", "DOCX", "песочницу"}},
  };
  return cases;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  // One step per encoded character: the lead byte fixes how many continuation bytes follow and the
  // smallest code point that length may carry.
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t extra = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      // Two-byte form with five payload bits; C0 80 decodes to 0, below min 0x80, and is rejected
      // as overlong.
      extra = 1, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      // Leads F5 to F7 also pass this mask; F5 gives 5 shifted left 18 bits, 0x140000, which the
      // range check below rejects.
      extra = 3, cp = b & 0x07, min = 0x10000;
    } else {
      // A continuation byte in lead position, or a lead of F8 to FF.
      return false;
    }
    // The last continuation byte sits at i + extra, so it must be below size; a sequence cut off
    // at the end of the text fails here.
    if (i + extra >= s.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      // Each continuation byte must be 10xxxxxx; its six low bits are appended to the code point.
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Rejects overlong forms, code points past U+10FFFF, and UTF-16 surrogates encoded as three
    // bytes (ED A0 80 to ED BF BF).
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// Returns views into text, so they live only as long as it; empty text gives no lines and "a\n\nb"
// gives an empty middle line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    // A final newline leaves start equal to size, ending the loop without an empty last line.
    start = end + 1;
  }
  return lines;
}

TEST(StarterTexts, EveryBuiltInTextHasItsFrontMatterHeadingAndShape) {
  ASSERT_EQ(starter_cases().size(), kStarterSkillIds.size());
  for (const auto& c : starter_cases()) {
    SCOPED_TRACE(std::string(c.id));
    EXPECT_NE(std::find(kStarterSkillIds.begin(), kStarterSkillIds.end(), c.id), kStarterSkillIds.end());

    const auto text = starter_skill_text(c.id);
    ASSERT_TRUE(text.has_value());
    EXPECT_TRUE(valid_utf8(*text));
    // A CR would stay at each line's end after split_lines and break the exact line comparisons
    // below.
    EXPECT_EQ(text->find('\r'), std::string_view::npos);
    // Asserted before back(), which needs a non-empty text.
    ASSERT_FALSE(text->empty());
    EXPECT_EQ(text->back(), '\n');
    EXPECT_FALSE(text->ends_with("\n\n"));

    const auto lines = split_lines(*text);
    // Asserted so the fixed indexes 0 to 4 below are in range; every row expects at least 9 lines.
    ASSERT_EQ(lines.size(), c.lines);
    EXPECT_EQ(lines[0], "---");
    EXPECT_EQ(lines[1], "name: " + std::string(c.id));
    EXPECT_EQ(lines[2], c.description);
    EXPECT_EQ(lines[3], "---");
    EXPECT_EQ(lines[4], c.heading);
    // Body lines from the sixth on: none may be blank, open a further heading, or repeat the front
    // matter fence; the trace gives the 1-based line number.
    for (std::size_t n = 5; n < lines.size(); ++n) {
      SCOPED_TRACE(n + 1);
      EXPECT_FALSE(lines[n].empty());
      EXPECT_FALSE(lines[n].starts_with("#"));
      EXPECT_NE(lines[n], "---");
    }
    for (const auto mention : c.mentions) {
      EXPECT_NE(text->find(mention), std::string_view::npos) << mention;
    }
  }
}

// Lookup is exact: case, underscore for hyphen, surrounding whitespace or newline, the empty id,
// and unknown ids all give no text.
TEST(StarterTexts, OnlyExactIdsHaveAText) {
  for (const std::string_view id :
       {"", "PDF", "Xlsx", "find_skills", "find-skills ", " pdf", "pdf\n", "skill-creator", "docx2"}) {
    SCOPED_TRACE(std::string(id));
    EXPECT_FALSE(starter_skill_text(id).has_value());
  }
}

TEST(StarterTexts, IdListKeepsTheOnboardingOrder) {
  const std::vector<std::string_view> expected = {"xlsx", "docx", "pdf", "research",
                                                  "verification", "pptx", "find-skills", "brainstorming"};
  // The four-iterator form also compares lengths, so an extra or missing id fails as well as a
  // reordering.
  EXPECT_TRUE(std::equal(kStarterSkillIds.begin(), kStarterSkillIds.end(), expected.begin(), expected.end()));
}

}  // namespace
}  // namespace kestrune::skill_store
