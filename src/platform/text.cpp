/*
 * Works on UTF-8 text as a sequence of Unicode scalar values. decode_at and decode turn bytes into
 * code points, append_utf8 and encode turn them back, and trim and lowercase make that round trip.
 * scalar_count, take_chars and clip_middle never decode: they count one scalar value at each byte
 * that is not a continuation byte (10xxxxxx), so their cuts fall only where a character starts.
 * lowercase adds two cases to glib's one-to-one mapping: U+0130, which becomes two scalar values,
 * and the final sigma, which depends on its neighbours.
 */
#include "platform/text.hpp"

#include <glib.h>

#include <algorithm>

namespace kestrune::text {

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The lead byte's high bits give the length: 110xxxxx means two bytes, 1110xxxx three, and any
// other byte of 0x80 or more four. The lead keeps its low 5, 4 or 3 bits, and each following byte
// adds six. For "é" (C3 A9), cp starts as 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9, with len 2.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  char32_t cp;
  if (c < 0x80) {
    len = 1;
    return c;
  } else if ((c & 0xE0) == 0xC0) {
    cp = c & 0x1F;
    len = 2;
  } else if ((c & 0xF0) == 0xE0) {
    cp = c & 0x0F;
    len = 3;
  } else {
    cp = c & 0x07;
    len = 4;
  }
  // The loop stops at the end of the text, so a cut-off sequence gives only the bits read so far,
  // while len still reports the full length.
  for (std::size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

std::u32string decode(std::string_view s) {
  std::u32string out;
  // Each scalar value takes at least one byte, so the byte count is an upper bound for the
  // reservation.
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len;
    out.push_back(decode_at(s, i, len));
    i += len;
  }
  return out;
}

// The form is chosen by range: below 0x80 one byte, below 0x800 two, below 0x10000 three,
// otherwise four. Each following byte carries six bits under 10xxxxxx. For example, U+2026 gives
// E2 80 A6.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string encode(std::u32string_view scalars) {
  std::string out;
  for (char32_t c : scalars) append_utf8(out, c);
  return out;
}

// Decoding first lets multi-byte spaces such as U+3000 be found. Text that is all white space
// gives an empty string.
std::string trim(std::string_view utf8) {
  std::u32string s = decode(utf8);
  std::size_t b = 0, e = s.size();
  while (b < e && is_unicode_whitespace(s[b])) ++b;
  while (e > b && is_unicode_whitespace(s[e - 1])) --e;
  return encode(std::u32string_view(s).substr(b, e - b));
}

// "añ" is 61 C3 B1: B1 is a continuation byte, so the count is 2.
std::size_t scalar_count(std::string_view utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// The cut is made at the offset of the (n+1)-th lead byte, so it lands before a character. An n of
// 0 gives an empty string.
std::string take_chars(std::string_view utf8, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    if ((static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) continue;
    if (seen == n) return std::string(utf8.substr(0, i));
    ++seen;
  }
  return std::string(utf8);
}

std::string clip_middle(std::string_view utf8, std::size_t max_chars) {
  const std::size_t count = scalar_count(utf8);
  if (count <= max_chars) return std::string(utf8);
  if (max_chars == 0) return {};
  // Example: with 10 scalar values and max_chars 5, kept is 4, head is 2 and tail_from is 8. The
  // result is values 0–1, "…", then 8–9. With max_chars 6, head is 3 and the tail stays 2.
  const std::size_t kept = max_chars - 1;  // one place goes to the ellipsis
  const std::size_t head = (kept + 1) / 2;
  const std::size_t tail_from = count - kept / 2;  // the scalar value the end starts with
  std::size_t head_end = utf8.size(), tail_start = utf8.size();
  std::size_t seen = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    if ((static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) continue;
    if (seen == head) head_end = std::min(head_end, i);
    // tail_from always lies past head, because count exceeds max_chars, so head_end is set before
    // the loop breaks here.
    if (seen == tail_from) {
      tail_start = i;
      break;
    }
    ++seen;
  }
  std::string out(utf8.substr(0, head_end));
  out += "\u2026";
  out.append(utf8.substr(tail_start));
  return out;
}

namespace {

// Cased means upper, lower or title case by glib's classification. The final-sigma test in
// ends_word needs exactly this.
bool is_cased(char32_t c) {
  return g_unichar_isupper(c) || g_unichar_islower(c) || g_unichar_istitle(c);
}

// Marks, format characters, modifiers and the apostrophes and dots that may sit inside a word.
bool is_case_ignorable(char32_t c) {
  switch (g_unichar_type(c)) {
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
    case G_UNICODE_FORMAT:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_MODIFIER_SYMBOL:
      return true;
    default:
      break;
  }
  switch (c) {
    case U'\'':
    case U'.':
    case U':':
    case 0x00B7:
    case 0x2018:
    case 0x2019:
    case 0x2024:
    case 0x2027:
    case 0xFE13:
    case 0xFE52:
    case 0xFE55:
    case 0xFF07:
    case 0xFF0E:
    case 0xFF1A:
      return true;
    default:
      return false;
  }
}

// A capital sigma that ends a word: a cased letter before it and none after it, case-ignorable
// characters skipped on both sides.
bool ends_word(const std::u32string& s, std::size_t i) {
  // Example: in "ΟΔΟΣ." the walk left from Σ meets the cased Ο. The walk right skips the
  // case-ignorable "." and reaches the end, so the sigma ends the word.
  std::size_t b = i;
  while (b > 0 && is_case_ignorable(s[b - 1])) --b;
  if (b == 0 || !is_cased(s[b - 1])) return false;
  std::size_t a = i + 1;
  while (a < s.size() && is_case_ignorable(s[a])) ++a;
  return a == s.size() || !is_cased(s[a]);
}

}  // namespace

// Final sigma is decided on the whole decoded text, so the neighbours on both sides are visible.
std::string lowercase(std::string_view utf8) {
  const std::u32string s = decode(utf8);
  std::string out;
  // This is only a first guess, since the output can be longer: U+0130 (two bytes) becomes "i"
  // plus U+0307 (three bytes).
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char32_t c = s[i];
    if (c < 0x80) {
      // ASCII is folded by hand, so no glib call is made for it.
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    } else if (c == 0x0130) {
      append_utf8(out, U'i');
      append_utf8(out, 0x0307);
    } else if (c == 0x03A3) {
      // The sigma becomes U+03C2 (ς) at a word's end and U+03C3 (σ) elsewhere.
      append_utf8(out, ends_word(s, i) ? 0x03C2 : 0x03C3);
    } else {
      append_utf8(out, static_cast<char32_t>(g_unichar_tolower(c)));
    }
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Only A–Z are folded, so the bytes of multi-byte characters must match exactly.
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace kestrune::text
