#pragma once
// A literal that every match of a grep pattern must contain, and a fast search for it in any letter
// case. The engine (grep_linear.hpp) has no literal search of its own here, and its automaton reads
// every byte of a file; this search looks for the literal in all its case forms at once, so that the
// expression runs only on the lines that hold it.
//
// It may only ever skip text that cannot match: the literal's places, and the characters each may be,
// come from the engine's own reading of the pattern (its syntax tree, case folding applied), taken
// only from what every match passes through in a row.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::tools::fs {

// One place of a literal: the characters that may stand there (a letter's case forms).
using LiteralPlace = std::vector<char32_t>;
// Places that every match holds one after another.
using LiteralRun = std::vector<LiteralPlace>;

// How many times `byte` occurs in s[0, n) (the line feeds before a match, for its line number).
std::size_t count_byte(const char* s, std::size_t n, char byte);

class FoldedLiteral {
 public:
  static constexpr std::size_t npos = std::string_view::npos;

  // The best literal of the runs: of their pieces of places that can be searched for (at most four
  // characters a place, all of one byte length), the one whose bytes are rarest; none when there is
  // no such piece of at least two bytes.
  static std::optional<FoldedLiteral> from_runs(const std::vector<LiteralRun>& runs);
  // The literal spelt by `places`; none when a place cannot be searched for here.
  static std::optional<FoldedLiteral> from_places(std::span<const LiteralPlace> places);

  // Where the first case form of the literal at or after `from` starts in `text`; npos when none.
  std::size_t find(std::string_view text, std::size_t from = 0) const;

  // The literal in UTF-8, each place by its first character.
  const std::string& text() const { return text_; }

 private:
  struct Letter {
    std::uint8_t offset = 0;  // byte offset in the literal
    std::uint8_t width = 0;   // byte length of every case form
    std::uint8_t forms = 0;   // how many case forms
    std::array<std::array<char, 4>, 4> bytes{};
  };

  static bool usable(const LiteralPlace& place);
  bool matches_at(const char* p) const;
  std::size_t find_scalar(const char* s, std::size_t n, std::size_t from) const;
  std::size_t find_sse2(const char* s, std::size_t n, std::size_t from) const;
  std::size_t find_avx2(const char* s, std::size_t n, std::size_t from) const;

  std::string text_;
  std::vector<Letter> letters_;
  std::size_t size_ = 0;  // bytes of every case form
  // Three byte positions of the literal, chosen for rare bytes, and the values each may hold (a value
  // repeated when the position has one); a short literal repeats a position.
  std::size_t first_ = 0, second_ = 0, third_ = 0;
  std::array<std::uint8_t, 2> first_bytes_{}, second_bytes_{}, third_bytes_{};
};

}  // namespace kestrune::tools::fs
