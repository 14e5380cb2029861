#pragma once
// A literal that every match of a grep pattern must contain, and a fast search for it in any letter
// case. RE2 gives up its own literal search as soon as a pattern's first letter folds to a letter of
// another byte length (every Cyrillic letter, and "k" and "s" through the Kelvin sign and the long s),
// and then reads every byte of a file through its automaton. This search looks for the literal in all
// its case forms at once, so that the expression runs only on the lines that hold it.
//
// It may only ever skip text that cannot match: the literal is taken from the parts of the pattern that
// every match passes through, and its letters only from the blocks whose case folding is spelt out
// here (ASCII and Cyrillic), checked against RE2's own folding by the tests.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::tools::fs {

// The letters that RE2 matches for `c` with case ignored, `c` among them, when `c` lies in the blocks
// known here (ASCII, Cyrillic U+0400..U+052F, and the few letters elsewhere that fold together with
// theirs); empty for any other code point.
std::vector<char32_t> case_orbit(char32_t c);

// The runs of literal characters that every match of an RE2 pattern holds, each as it must appear
// (up to letter case), read from the pattern's top level only: a pattern with a "|" outside any group
// gives none, and a group, a class, an escape other than an escaped punctuation mark, or a
// character that a repetition may leave out ends a run. A pattern that this reading does not
// understand gives none.
std::vector<std::u32string> required_runs(std::string_view pattern);

// The length of the escape that starts at p[i] (a "\"), as RE2 reads it.
std::size_t escape_length(std::string_view p, std::size_t i);

// How many times `byte` occurs in s[0, n) (the line feeds before a match, for its line number).
std::size_t count_byte(const char* s, std::size_t n, char byte);

class FoldedLiteral {
 public:
  static constexpr std::size_t npos = std::string_view::npos;

  // The best literal of the pattern (the longest run of letters whose case forms all have one byte
  // length), or none when it has no such literal of at least two bytes.
  static std::optional<FoldedLiteral> from_pattern(std::string_view pattern);
  // The literal spelt by `runs`; none when a character's case folding is not known here or its case
  // forms differ in length.
  static std::optional<FoldedLiteral> from_text(std::u32string_view text);

  // Where the first case form of the literal at or after `from` starts in `text`; npos when none.
  std::size_t find(std::string_view text, std::size_t from = 0) const;

  // The literal in UTF-8, in the case it was written.
  const std::string& text() const { return text_; }

 private:
  struct Letter {
    std::uint8_t offset = 0;  // byte offset in the literal
    std::uint8_t width = 0;   // byte length of every case form
    std::uint8_t forms = 0;   // how many case forms
    std::array<std::array<char, 4>, 4> bytes{};
  };

  bool matches_at(const char* p) const;
  std::size_t find_scalar(const char* s, std::size_t n, std::size_t from) const;
  std::size_t find_sse2(const char* s, std::size_t n, std::size_t from) const;
  std::size_t find_avx2(const char* s, std::size_t n, std::size_t from) const;

  std::string text_;
  std::vector<Letter> letters_;
  std::size_t size_ = 0;  // bytes of every case form
  // Two byte positions of the literal, chosen for rare bytes, and the values each may hold (a value
  // repeated when the position has one).
  std::size_t first_ = 0, second_ = 0;
  std::array<std::uint8_t, 2> first_bytes_{}, second_bytes_{};
};

}  // namespace kestrune::tools::fs
