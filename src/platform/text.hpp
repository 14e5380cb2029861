#pragma once
// Unicode-aware helpers on UTF-8 text.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::text {

// The White_Space property of Unicode.
bool is_unicode_whitespace(char32_t c);
// Decodes valid UTF-8 into scalar values.
// The code point that starts at byte `i` of UTF-8 text, and its length in bytes in `len` (a
// sequence cut off by the end is read as far as it goes).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len);
std::u32string decode(std::string_view utf8);
std::string encode(std::u32string_view scalars);
void append_utf8(std::string& out, char32_t c);
// Removes Unicode white space from both ends.
std::string trim(std::string_view utf8);
// Number of Unicode scalar values.
std::size_t scalar_count(std::string_view utf8);
// The first n Unicode scalar values of the text (the whole text when it is shorter).
std::string take_chars(std::string_view utf8, std::size_t n);
// The text unchanged when it has at most `max_chars` Unicode scalar values; otherwise its start and
// its end with "…" between them, `max_chars` scalar values in all, the start one longer when they
// cannot be equal. Cuts fall only where a character starts, so valid UTF-8 stays valid.
std::string clip_middle(std::string_view utf8, std::size_t max_chars);
// Lower case by the Unicode mapping, the same in every locale: the full mapping (U+0130 becomes "i"
// and a combining dot) and the final sigma at the end of a word.
std::string lowercase(std::string_view utf8);
// Equal when ASCII letters are compared without regard to case; every other byte must match.
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace kestrune::text
