#include "tools/fs/grep_pattern.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "tools/fs/grep_literal.hpp"

namespace kestrune::tools::fs {
namespace {

// The Unicode classes, as the inside of a bracket class.
constexpr std::string_view kDigit = "\\p{Nd}";
// The word characters are those of Rust's `regex` crate, which decides the patterns that RE2 cannot
// (see grep_linear.hpp): letters, marks, decimal digits, connector punctuation, the joiners, and the
// circled and squared Latin letters, which are symbols but alphabetic.
constexpr std::string_view kWord =
    "\\p{L}\\p{Nl}\\p{M}\\p{Nd}\\p{Pc}\\x{200C}\\x{200D}\\x{24B6}-\\x{24E9}\\x{1F130}-\\x{1F149}"
    "\\x{1F150}-\\x{1F169}\\x{1F170}-\\x{1F189}";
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

// One item of a bracket class, its text as written; for a range, the texts of its two ends too.
struct ClassItem {
  enum Kind { Literal, Range, Other, Shorthand, Negated } kind;
  std::string_view text;
  char letter = 0;  // the shorthand's letter, for Shorthand and Negated
  std::string_view low = {}, high = {};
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

// --- The exact form, in the syntax of Rust's `regex` crate (version 1.7) --------------------------
//
// It reads RE2's syntax nearly as it is, with Unicode "\d", "\w", "\s", "\b" and "\B" and ASCII POSIX
// classes as ours. What it reads otherwise is rewritten: it escapes only its own meta characters (so
// "\/" or "\"" become code points), has no "\Q...\E", octal escapes, "\C" or "\p{^...}"; it takes a
// "{" for a repetition always (RE2 takes one that starts no repetition as a letter); in a class, "[",
// "&&", "--" and "~~" are its nesting and set operations (RE2's letters); and it refuses group names
// that RE2 takes (the names do not matter to a match: the groups lose them).

std::string code_point(unsigned value) {
  return fmt::format("\\x{{{:X}}}", value);
}

bool ascii_punctuation(char c) {
  auto u = static_cast<unsigned char>(c);
  return u < 0x80 && !std::isalnum(u);
}

// A character of a literal: an ASCII character other than a letter or digit as its code point, which
// means the character itself anywhere in a pattern, in a class too.
std::string linear_literal(std::string_view ch) {
  if (ch.size() == 1 && ascii_punctuation(ch[0])) return code_point(static_cast<unsigned char>(ch[0]));
  return std::string(ch);
}

// An escape as RE2 reads it, in or out of a class.
std::string linear_escape(std::string_view esc) {
  if (esc.size() < 2) return std::string(esc);
  char e = esc[1];
  if (e >= '0' && e <= '7') {
    unsigned value = 0;
    for (char d : esc.substr(1)) value = value * 8 + static_cast<unsigned>(d - '0');
    return code_point(value);
  }
  if (ascii_punctuation(e)) return code_point(static_cast<unsigned char>(e));
  if (e == 'C') return "(?s-u:.)";  // any one byte
  if ((e == 'p' || e == 'P') && esc.substr(2).starts_with("{^")) {
    return std::string(e == 'p' ? "\\P{" : "\\p{") + std::string(esc.substr(4));
  }
  return std::string(esc);
}

std::string linear_class(const std::vector<ClassItem>& items, bool negated) {
  auto one = [](std::string_view text) {
    return text.starts_with("\\") ? linear_escape(text) : linear_literal(text);
  };
  std::string out = negated ? "[^" : "[";
  for (const auto& item : items) {
    switch (item.kind) {
      case ClassItem::Range:
        out += one(item.low) + "-" + one(item.high);
        break;
      case ClassItem::Literal:
      case ClassItem::Other:
        out += item.text.starts_with("[:") ? std::string(item.text) : one(item.text);
        break;
      case ClassItem::Shorthand:
      case ClassItem::Negated:
        out += item.text;
        break;
    }
  }
  return out + "]";
}

// A whole number as RE2 reads one in a repetition: digits, with no leading zero.
std::size_t repetition_number(std::string_view p, std::size_t i) {
  std::size_t j = i;
  while (j < p.size() && std::isdigit(static_cast<unsigned char>(p[j]))) ++j;
  if (j - i >= 2 && p[i] == '0') return 0;
  return j - i;
}

// The length of the repetition "{n}", "{n,}" or "{n,m}" at p[i]; 0 when the "{" starts none.
std::size_t repetition_length(std::string_view p, std::size_t i) {
  std::size_t j = i + 1;
  std::size_t n = repetition_number(p, j);
  if (n == 0) return 0;
  j += n;
  if (j < p.size() && p[j] == ',') {
    ++j;
    if (j < p.size() && p[j] != '}') {
      std::size_t m = repetition_number(p, j);
      if (m == 0) return 0;
      j += m;
    }
  }
  return j < p.size() && p[j] == '}' ? j + 1 - i : 0;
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
  // Appends a piece that RE2 reads as written and the exact form as `exact`.
  auto both = [&](std::string_view s, std::string_view exact) {
    out.syntax += s;
    out.re2 += s;
    out.exact += exact;
  };
  for (std::size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (p.substr(i).starts_with("\\Q")) {
      // A quoted literal stays as it is, up to its "\E" or the end; the exact form spells it out.
      std::size_t close = p.find("\\E", i + 2);
      std::size_t end = close == std::string_view::npos ? p.size() : close;
      std::string exact;
      for (std::size_t k = i + 2; k < end;) {
        std::size_t n = std::min(char_len(static_cast<unsigned char>(p[k])), end - k);
        exact += linear_literal(p.substr(k, n));
        k += n;
      }
      std::size_t stop = close == std::string_view::npos ? p.size() : close + 2;
      both(p.substr(i, stop - i), exact);
      i = stop - 1;
      continue;
    }
    if (c == '\\' && i + 1 < p.size()) {
      char e = p[i + 1];
      std::string_view written = p.substr(i, 2);
      if (e == 'd' || e == 'w' || e == 's' || e == 'D' || e == 'W' || e == 'S') {
        out.syntax += written;
        out.re2 += std::string(std::islower(static_cast<unsigned char>(e)) ? "[" : "[^") +
                   std::string(unicode_class(e)) + "]";
        out.exact += written;
      } else if (e == 'b' || e == 'B') {
        // Any position passes the wider RE2 form; the exact matcher looks at the characters on both
        // sides.
        exact_in_re2 = false;
        out.syntax += written;
        out.re2 += "(?:)";
        out.exact += written;
      } else {
        std::string_view escape = p.substr(i, escape_length(p, i));
        both(escape, linear_escape(escape));
        i += escape.size() - 2;
      }
      ++i;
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
            std::size_t from = j - item.text.size();
            std::size_t stop = j + 1 + end.text.size();
            item = {ClassItem::Range, p.substr(from, stop - from), 0, item.text, end.text};
            j = stop;
          }
        }
        items.push_back(item);
      }
      if (j >= p.size()) {
        // No closing "]": RE2 refuses the pattern, so its rest is taken as it is.
        both(p.substr(i), p.substr(i));
        break;
      }
      out.syntax += p.substr(i, j + 1 - i);
      out.exact += linear_class(items, negated);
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
        out.re2 += cls + "]";
      } else if (!negated) {
        // [a\W]: any of the listed characters, or any character outside the left-out class.
        std::vector<std::string> alternatives;
        if (!rest.empty()) alternatives.push_back("[" + rest + "]");
        for (auto l : left) alternatives.push_back("[^" + std::string(l) + "]");
        out.re2 += alternatives.size() == 1 ? alternatives[0] : "(?:" + join(alternatives, "|") + ")";
      } else if (rest.empty() && left.size() == 1) {
        // [^\W]: the class itself.
        out.re2 += "[" + std::string(left[0]) + "]";
      } else {
        // [^\W\d_]: a character in every left-out class and not among the listed ones. RE2 has no
        // intersection of classes: its form takes the first left-out class alone.
        exact_in_re2 = false;
        out.re2 += "[" + std::string(left[0]) + "]";
      }
      i = j;
      continue;
    }
    if (c == '(' && (p.substr(i).starts_with("(?P<") || (p.substr(i).starts_with("(?<") && i + 3 < p.size() &&
                                                         p[i + 3] != '=' && p[i + 3] != '!'))) {
      // A named group: "(?<name>" is read as "(?P<name>".
      std::size_t name = p[i + 2] == 'P' ? i + 4 : i + 3;
      std::size_t close = p.find('>', name);
      if (close == std::string_view::npos) {
        both(p.substr(i), p.substr(i));
        break;
      }
      std::string named = "(?P<" + std::string(p.substr(name, close - name)) + ">";
      both(named, "(");
      i = close;
      continue;
    }
    if (c == '{') {
      std::size_t n = repetition_length(p, i);
      if (n > 0) {
        both(p.substr(i, n), p.substr(i, n));
        i += n - 1;
      } else {
        both("{", "\\{");
      }
      continue;
    }
    both(p.substr(i, 1), p.substr(i, 1));
  }
  if (exact_in_re2) out.exact.clear();
  return out;
}

}  // namespace kestrune::tools::fs
