#include "tools/fs/grep_pattern.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "tools/fs/grep_literal.hpp"

namespace kestrune::tools::fs {
namespace {

// The Unicode classes, as the inside of a bracket class.
constexpr std::string_view kDigit = "\\p{Nd}";
constexpr std::string_view kWord = "\\p{L}\\p{Nl}\\p{M}\\p{Nd}\\p{Pc}\\x{200C}\\x{200D}";
constexpr std::string_view kSpace =
    "\\t\\n\\x{0B}\\f\\r\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}"
    "\\x{3000}";

std::string_view unicode_class(char c) {
  switch (c) {
    case 'd':
    case 'D':
      return kDigit;
    case 'w':
    case 'W':
      return kWord;
    default:
      return kSpace;
  }
}

// The byte length of the UTF-8 character that starts with `c` (1 for a stray byte).
std::size_t char_len(unsigned char c) {
  if (c >= 0xF0) return 4;
  if (c >= 0xE0) return 3;
  if (c >= 0xC0) return 2;
  return 1;
}

// One item of a bracket class, its text as written.
struct ClassItem {
  enum Kind { Literal, Range, Other, Shorthand, Negated } kind;
  std::string_view text;
  char letter = 0;  // the shorthand's letter, for Shorthand and Negated
};

// Reads one item of a class at p[i], which is neither the end of the string nor the closing "]".
ClassItem class_item(std::string_view p, std::size_t i) {
  char c = p[i];
  if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
    std::size_t j = i + 2;
    while (j < p.size() && (std::isalpha(static_cast<unsigned char>(p[j])) || p[j] == '^')) ++j;
    if (p.substr(j).starts_with(":]")) return {ClassItem::Other, p.substr(i, j + 2 - i)};
  }
  if (c == '\\') {
    std::size_t n = escape_length(p, i);
    char e = n >= 2 ? p[i + 1] : 0;
    if (e == 'd' || e == 'w' || e == 's') return {ClassItem::Shorthand, p.substr(i, 2), e};
    if (e == 'D' || e == 'W' || e == 'S') return {ClassItem::Negated, p.substr(i, 2), e};
    if (e == 'p' || e == 'P') return {ClassItem::Other, p.substr(i, n)};
    return {ClassItem::Literal, p.substr(i, n)};
  }
  return {ClassItem::Literal, p.substr(i, std::min(char_len(static_cast<unsigned char>(c)), p.size() - i))};
}

// The text of a class item inside a class rebuilt from its items: a literal that could take another
// meaning in its new place is escaped.
std::string rebuilt_item(const ClassItem& item) {
  if (item.kind == ClassItem::Shorthand) return std::string(unicode_class(item.letter));
  if (item.kind == ClassItem::Literal && item.text.size() == 1 &&
      std::string_view("^]-[").contains(item.text[0])) {
    return "\\" + std::string(item.text);
  }
  return std::string(item.text);
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += separator;
    out += parts[k];
  }
  return out;
}

}  // namespace

bool whole_file_search_is_safe(std::string_view pattern) {
  for (std::size_t i = 0; i + 1 < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      if (pattern[i + 1] == 'A' || pattern[i + 1] == 'z') return false;
      ++i;
      continue;
    }
    if (pattern[i] == '(' && pattern[i + 1] == '?') {
      std::size_t j = i + 2;
      while (j < pattern.size() && pattern[j] != ':' && pattern[j] != ')') {
        if (pattern[j] == '-') return false;
        ++j;
      }
    }
  }
  return true;
}

GrepPattern translate_pattern(std::string_view p) {
  GrepPattern out;
  bool exact_in_re2 = true;
  auto all = [&](std::string_view s) {
    out.syntax += s;
    out.re2 += s;
    out.pcre2 += s;
  };
  const std::string word = "[" + std::string(kWord) + "]";
  for (std::size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (p.substr(i).starts_with("\\Q")) {
      // A quoted literal stays as it is, up to its "\E" or the end.
      std::size_t close = p.find("\\E", i + 2);
      std::size_t stop = close == std::string_view::npos ? p.size() : close + 2;
      all(p.substr(i, stop - i));
      i = stop - 1;
      continue;
    }
    if (c == '\\' && i + 1 < p.size()) {
      char e = p[i + 1];
      std::string_view written = p.substr(i, 2);
      ++i;
      out.syntax += written;
      if (e == 'd' || e == 'w' || e == 's' || e == 'D' || e == 'W' || e == 'S') {
        std::string cls = std::string(std::islower(static_cast<unsigned char>(e)) ? "[" : "[^") +
                          std::string(unicode_class(e)) + "]";
        out.re2 += cls;
        out.pcre2 += cls;
      } else if (e == 'b' || e == 'B') {
        // Any position passes the wider RE2 form; PCRE2 looks at the characters on both sides.
        exact_in_re2 = false;
        out.re2 += "(?:)";
        out.pcre2 += e == 'b' ? "(?:(?<=" + word + ")(?!" + word + ")|(?<!" + word + ")(?=" + word + "))"
                              : "(?:(?<=" + word + ")(?=" + word + ")|(?<!" + word + ")(?!" + word + "))";
      } else {
        out.re2 += written;
        out.pcre2 += written;
      }
      continue;
    }
    if (c == '[') {
      std::size_t j = i + 1;
      bool negated = j < p.size() && p[j] == '^';
      if (negated) ++j;
      std::vector<ClassItem> items;
      bool first = true;
      while (j < p.size() && (p[j] != ']' || first)) {
        ClassItem item = class_item(p, j);
        j += item.text.size();
        first = false;
        // "a-z": a range between two literals; a "-" anywhere else is a literal.
        if (item.kind == ClassItem::Literal && j + 1 < p.size() && p[j] == '-' && p[j + 1] != ']') {
          ClassItem end = class_item(p, j + 1);
          if (end.kind == ClassItem::Literal) {
            std::size_t stop = j + 1 + end.text.size();
            item = {ClassItem::Range, p.substr(j - item.text.size(), stop - (j - item.text.size()))};
            j = stop;
          }
        }
        items.push_back(item);
      }
      if (j >= p.size()) {
        // No closing "]": RE2 refuses the pattern, so its rest is taken as it is.
        all(p.substr(i));
        break;
      }
      out.syntax += p.substr(i, j + 1 - i);
      std::vector<std::string> kept;       // the items other than the negated shorthands, rebuilt
      std::vector<std::string_view> left;  // the classes that the negated shorthands leave out
      for (const auto& item : items) {
        if (item.kind == ClassItem::Negated) {
          left.push_back(unicode_class(item.letter));
        } else {
          kept.push_back(rebuilt_item(item));
        }
      }
      std::string rest = join(kept, "");
      if (left.empty()) {
        // Kept as written, with the Unicode forms of "\d", "\w" and "\s".
        std::string cls = negated ? "[^" : "[";
        for (const auto& item : items) {
          cls += item.kind == ClassItem::Shorthand ? std::string(unicode_class(item.letter))
                                                   : std::string(item.text);
        }
        cls += "]";
        out.re2 += cls;
        out.pcre2 += cls;
      } else if (!negated) {
        // [a\W]: any of the listed characters, or any character outside the left-out class.
        std::vector<std::string> alternatives;
        if (!rest.empty()) alternatives.push_back("[" + rest + "]");
        for (auto l : left) alternatives.push_back("[^" + std::string(l) + "]");
        std::string cls = alternatives.size() == 1 ? alternatives[0] : "(?:" + join(alternatives, "|") + ")";
        out.re2 += cls;
        out.pcre2 += cls;
      } else if (rest.empty() && left.size() == 1) {
        // [^\W]: the class itself.
        std::string cls = "[" + std::string(left[0]) + "]";
        out.re2 += cls;
        out.pcre2 += cls;
      } else {
        // [^\W\d_]: a character in every left-out class and not among the listed ones.
        exact_in_re2 = false;
        out.re2 += "[" + std::string(left[0]) + "]";
        out.pcre2 += "(?:";
        if (!rest.empty()) out.pcre2 += "(?![" + rest + "])";
        for (std::size_t k = 0; k + 1 < left.size(); ++k) out.pcre2 += "(?=[" + std::string(left[k]) + "])";
        out.pcre2 += "[" + std::string(left.back()) + "])";
      }
      i = j;
      continue;
    }
    if (c == '(' && p.substr(i).starts_with("(?<") && i + 3 < p.size() && p[i + 3] != '=' &&
        p[i + 3] != '!') {
      all("(?P<");
      i += 2;
      continue;
    }
    all(p.substr(i, 1));
  }
  if (exact_in_re2) out.pcre2.clear();
  return out;
}

}  // namespace kestrune::tools::fs
