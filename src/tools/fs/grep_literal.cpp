/*
 * Picks, from the literal runs that the engine reports for a pattern, the piece of places whose
 * bytes are rarest, and finds it in text in all its case forms at once. from_runs cuts each run
 * into usable pieces and builds each with from_places. from_places lays every letter's case forms
 * out byte by byte, then keeps the three rarest byte positions that hold at most two values each.
 * find tests those three positions first at each start and compares every letter with matches_at
 * only where all three fit. On x86-64, find chooses AVX2 or SSE2 once per process, each falling
 * back to a narrower scan for the tail; count_byte dispatches the same way.
 */
#include "tools/fs/grep_literal.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "platform/text.hpp"

namespace kestrune::tools::fs {
namespace {

constexpr std::size_t npos = std::string_view::npos;
constexpr std::size_t kMaxLetters = 32;  // of a literal that is searched for

// The UTF-8 bytes of one character; its size is the byte width that usable and from_places
// compare.
std::string utf8_of(char32_t c) {
  std::string s;
  text::append_utf8(s, c);
  return s;
}

// How often a byte turns up in text and code written in English and Russian, in rough units: ASCII
// by English letter frequencies, the two bytes of each Cyrillic letter by Russian ones (capitals a
// twentieth of their small letters).
constexpr std::array<std::uint16_t, 256> kByteFrequency = [] {
  // Every byte starts at 1, so no frequency is zero and a cost in from_runs, a product of two sums
  // of frequencies, never drops to zero for a literal of common bytes.
  std::array<std::uint16_t, 256> f{};
  for (auto& x : f) x = 1;
  constexpr std::pair<char, int> ascii[] = {
      {' ', 170}, {'e', 95}, {'t', 70}, {'a', 62}, {'o', 60}, {'i', 56}, {'n', 55}, {'s', 50}, {'r', 48},
      {'h', 35},  {'l', 33}, {'d', 30}, {'c', 26}, {'u', 22}, {'m', 20}, {'f', 17}, {'p', 17}, {'g', 15},
      {'w', 13},  {'y', 13}, {'b', 11}, {'v', 8},  {'k', 6},  {'x', 3},  {'j', 2},  {'q', 1},  {'z', 1},
      {'\n', 25}, {',', 10}, {'.', 10}, {'"', 6},  {'_', 5},  {'\t', 5}, {'(', 4},  {')', 4},  {'=', 4},
      {'-', 4},   {'\'', 3}, {'/', 3},  {':', 3},  {'\r', 3}, {';', 2},  {'{', 2},  {'}', 2},
  };
  for (auto [c, n] : ascii) {
    f[static_cast<unsigned char>(c)] = static_cast<std::uint16_t>(n);
    // A capital ASCII letter gets an eighth of its small letter, plus one: 'e' at 95 gives 'E' 95
    // / 8 + 1 = 12.
    if (c >= 'a' && c <= 'z') f[static_cast<unsigned char>(c - 32)] = static_cast<std::uint16_t>(n / 8 + 1);
  }
  for (int d = '0'; d <= '9'; ++d) f[d] = 6;
  // Russian letters from "а" to "я", per mille.
  constexpr int russian[32] = {80, 16, 45, 17, 30, 85, 9, 16, 74, 12, 35, 44, 32, 67, 110, 28,
                               47, 55, 63, 26, 3,  10, 5, 14, 7,  4,  1,  19, 17, 3,  6,   20};
  for (int k = 0; k < 32; ++k) {
    char32_t small = 0x430 + static_cast<char32_t>(k), capital = 0x410 + static_cast<char32_t>(k);
    for (auto [c, n] : {std::pair{small, russian[k]}, std::pair{capital, russian[k] / 20 + 1}}) {
      // Each of these letters is two UTF-8 bytes, a lead byte 0xC0 | (c >> 6) and a continuation
      // 0x80 | (c & 0x3F), and many letters share a lead byte, so the counts add up. For U+0430:
      // 0x430 >> 6 = 0x10 gives lead 0xD0, and 0x430 & 0x3F = 0x30 gives 0xB0.
      f[0xC0 | (c >> 6)] = static_cast<std::uint16_t>(f[0xC0 | (c >> 6)] + n);
      f[0x80 | (c & 0x3F)] = static_cast<std::uint16_t>(f[0x80 | (c & 0x3F)] + n);
    }
  }
  return f;
}();

}  // namespace

bool FoldedLiteral::usable(const LiteralPlace& place) {
  // Letter::bytes holds at most four forms of at most four bytes each, so a place with more forms
  // is refused.
  if (place.empty() || place.size() > 4) return false;
  // All forms must share one byte width, so that every form's bytes lie at the same offsets in the
  // literal and one compare per form decides a letter.
  std::size_t width = utf8_of(place[0]).size();
  for (char32_t c : place) {
    // Control characters are left out of a literal, line ends among them.
    if (c < 0x20 || c == 0x7F || utf8_of(c).size() != width) return false;
  }
  return true;
}

std::optional<FoldedLiteral> FoldedLiteral::from_places(std::span<const LiteralPlace> places) {
  FoldedLiteral lit;
  for (const auto& place : places) {
    if (!usable(place)) return std::nullopt;
    Letter letter;
    // offset is one byte wide; the check on size_ below keeps every offset within 255.
    letter.offset = static_cast<std::uint8_t>(lit.size_);
    letter.forms = static_cast<std::uint8_t>(place.size());
    for (std::size_t f = 0; f < place.size(); ++f) {
      std::string bytes = utf8_of(place[f]);
      if (f == 0) letter.width = static_cast<std::uint8_t>(bytes.size());
      std::memcpy(letter.bytes[f].data(), bytes.data(), bytes.size());
    }
    lit.size_ += letter.width;
    if (lit.size_ > 255) return std::nullopt;
    lit.letters_.push_back(letter);
    lit.text_ += utf8_of(place[0]);
  }
  // Under two bytes, for example one ASCII letter, no literal is built.
  if (lit.size_ < 2) return std::nullopt;
  // The byte values each position of the literal may hold, and how common they are.
  struct Position {
    std::size_t at;
    std::vector<std::uint8_t> values;
    unsigned frequency;
  };
  std::vector<Position> positions;
  for (const auto& letter : lit.letters_) {
    for (std::size_t b = 0; b < letter.width; ++b) {
      // Collects the distinct values this byte position takes over the letter's forms. For 'a'
      // with forms a and A: values 0x61 and 0x41, frequency 62 + 8 = 70.
      Position pos{letter.offset + b, {}, 0};
      for (std::size_t f = 0; f < letter.forms; ++f) {
        auto v = static_cast<std::uint8_t>(letter.bytes[f][b]);
        if (std::find(pos.values.begin(), pos.values.end(), v) == pos.values.end()) pos.values.push_back(v);
      }
      for (auto v : pos.values) pos.frequency += kByteFrequency[v];
      // Only a position with one or two values can be tested by the two compares per position that
      // the finders make; any other position is not chosen.
      if (pos.values.size() <= 2) positions.push_back(pos);
    }
  }
  // When every position has three or more values, the literal has nothing the finders can test.
  if (positions.empty()) return std::nullopt;
  // Stable, so among equally rare positions the earlier one in the literal is chosen.
  std::stable_sort(positions.begin(), positions.end(),
                   [](const Position& a, const Position& b) { return a.frequency < b.frequency; });
  const Position& one = positions[0];
  // With fewer than three usable positions one is repeated; the finders then test the same byte
  // twice, which changes nothing.
  const Position& two = positions.size() > 1 ? positions[1] : positions[0];
  const Position& three = positions.size() > 2 ? positions[2] : two;
  lit.first_ = one.at;
  lit.second_ = two.at;
  lit.third_ = three.at;
  // values[0] and back() are equal when the position has one value, so both compares test that
  // value.
  lit.first_bytes_ = {one.values[0], one.values.back()};
  lit.second_bytes_ = {two.values[0], two.values.back()};
  lit.third_bytes_ = {three.values[0], three.values.back()};
  return lit;
}

std::optional<FoldedLiteral> FoldedLiteral::from_runs(const std::vector<LiteralRun>& runs) {
  // Each run splits at the places that cannot be part of a literal here; of the pieces, the one
  // whose two rarest bytes are rarest together is searched for.
  std::optional<FoldedLiteral> best;
  double best_cost = 0;
  for (const auto& run : runs) {
    std::size_t start = 0;
    // k runs one past the end so that the last piece is also tried; an unusable place ends a
    // piece, and start skips it.
    for (std::size_t k = 0; k <= run.size(); ++k) {
      if (k < run.size() && usable(run[k])) continue;
      if (k > start) {
        // Any part of a required literal is required too: a long one is cut to its first letters.
        auto lit = from_places(std::span(run).subspan(start, std::min<std::size_t>(k - start, kMaxLetters)));
        if (lit) {
          auto cost_of = [](const std::array<std::uint8_t, 2>& v) {
            return double(kByteFrequency[v[0]]) + (v[0] == v[1] ? 0.0 : double(kByteFrequency[v[1]]));
          };
          // Two rarest positions that are one position (first_ == second_) are scored as if the
          // second cost 1000, so a literal with two distinct rare positions wins. For 'q' or 'Q'
          // at first and 'z' or 'Z' at second: (1 + 1) * (1 + 1) = 4, then divided by the byte
          // size.
          double cost = cost_of(lit->first_bytes_) *
                        (lit->first_ == lit->second_ ? 1000.0 : cost_of(lit->second_bytes_));
          cost /= double(lit->size_);  // a longer literal leaves fewer false starts to check
          // Strictly less, so among equal costs the earliest piece is kept.
          if (!best || cost < best_cost) {
            best = std::move(lit);
            best_cost = cost;
          }
        }
      }
      start = k + 1;
    }
  }
  return best;
}

// Reads size_ bytes from p; each finder calls it only at a start i with i + size_ <= n.
bool FoldedLiteral::matches_at(const char* p) const {
  for (const auto& letter : letters_) {
    const char* at = p + letter.offset;
    bool any = false;
    for (std::size_t f = 0; f < letter.forms && !any; ++f) {
      any = std::memcmp(at, letter.bytes[f].data(), letter.width) == 0;
    }
    if (!any) return false;
  }
  return true;
}

std::size_t FoldedLiteral::find_scalar(const char* s, std::size_t n, std::size_t from) const {
  auto* u = reinterpret_cast<const unsigned char*>(s);
  // A start is tried only while the whole literal fits before n; each start tests the three rare
  // positions before the full compare.
  for (std::size_t i = from; i + size_ <= n; ++i) {
    unsigned char a = u[i + first_], b = u[i + second_], c = u[i + third_];
    if ((a == first_bytes_[0] || a == first_bytes_[1]) && (b == second_bytes_[0] || b == second_bytes_[1]) &&
        (c == third_bytes_[0] || c == third_bytes_[1]) && matches_at(s + i)) {
      return i;
    }
  }
  return npos;
}

#if defined(__x86_64__)

// 16 starting positions at a time: a start is checked in full only when all three chosen bytes fit.
std::size_t FoldedLiteral::find_sse2(const char* s, std::size_t n, std::size_t from) const {
  std::size_t i = from;
  // Shorter text than one block past the literal goes straight to the scalar scan.
  if (n >= size_ + 16) {
    const __m128i a0 = _mm_set1_epi8(static_cast<char>(first_bytes_[0]));
    const __m128i a1 = _mm_set1_epi8(static_cast<char>(first_bytes_[1]));
    const __m128i b0 = _mm_set1_epi8(static_cast<char>(second_bytes_[0]));
    const __m128i b1 = _mm_set1_epi8(static_cast<char>(second_bytes_[1]));
    const __m128i c0 = _mm_set1_epi8(static_cast<char>(third_bytes_[0]));
    const __m128i c1 = _mm_set1_epi8(static_cast<char>(third_bytes_[1]));
    // The last block's loads end at n - 1.
    for (; i + 16 + size_ <= n + 1; i += 16) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + first_));
      __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + second_));
      __m128i z = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + third_));
      __m128i hit = _mm_and_si128(_mm_or_si128(_mm_cmpeq_epi8(x, a0), _mm_cmpeq_epi8(x, a1)),
                                  _mm_or_si128(_mm_cmpeq_epi8(y, b0), _mm_cmpeq_epi8(y, b1)));
      hit = _mm_and_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(z, c0), _mm_cmpeq_epi8(z, c1)));
      // Bit j is set when start i + j fits all three positions; the lowest bit is taken first, so
      // the earliest full match is returned, and mask &= mask - 1 clears it.
      auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
      while (mask != 0) {
        std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
        if (matches_at(s + at)) return at;
        mask &= mask - 1;
      }
    }
  }
  // Continues from the first start no block covered, or from `from` when no block ran.
  return find_scalar(s, n, i);
}

__attribute__((target("avx2"))) std::size_t FoldedLiteral::find_avx2(const char* s, std::size_t n,
                                                                     std::size_t from) const {
  std::size_t i = from;
  if (n >= size_ + 32) {
    const __m256i a0 = _mm256_set1_epi8(static_cast<char>(first_bytes_[0]));
    const __m256i a1 = _mm256_set1_epi8(static_cast<char>(first_bytes_[1]));
    const __m256i b0 = _mm256_set1_epi8(static_cast<char>(second_bytes_[0]));
    const __m256i b1 = _mm256_set1_epi8(static_cast<char>(second_bytes_[1]));
    const __m256i c0 = _mm256_set1_epi8(static_cast<char>(third_bytes_[0]));
    const __m256i c1 = _mm256_set1_epi8(static_cast<char>(third_bytes_[1]));
    for (; i + 32 + size_ <= n + 1; i += 32) {
      __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + first_));
      __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + second_));
      __m256i z = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + third_));
      __m256i hit = _mm256_and_si256(_mm256_or_si256(_mm256_cmpeq_epi8(x, a0), _mm256_cmpeq_epi8(x, a1)),
                                     _mm256_or_si256(_mm256_cmpeq_epi8(y, b0), _mm256_cmpeq_epi8(y, b1)));
      hit = _mm256_and_si256(hit, _mm256_or_si256(_mm256_cmpeq_epi8(z, c0), _mm256_cmpeq_epi8(z, c1)));
      auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(hit));
      while (mask != 0) {
        std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
        if (matches_at(s + at)) return at;
        mask &= mask - 1;
      }
    }
  }
  // The SSE2 scan takes the remainder, which may still hold one 16-byte block before its own
  // scalar tail.
  return find_sse2(s, n, i);
}

namespace {

std::size_t count_byte_sse2(const char* s, std::size_t n, char byte) {
  std::size_t count = 0, i = 0;
  const __m128i b = _mm_set1_epi8(byte);
  for (; i + 16 <= n; i += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    count += static_cast<std::size_t>(
        __builtin_popcount(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, b)))));
  }
  // Bytes past the last full block are counted one at a time.
  for (; i < n; ++i) count += s[i] == byte;
  return count;
}

// Needs popcnt as well as AVX2, which have_avx2 checks together.
__attribute__((target("avx2,popcnt"))) std::size_t count_byte_avx2(const char* s, std::size_t n, char byte) {
  std::size_t count = 0, i = 0;
  const __m256i b = _mm256_set1_epi8(byte);
  for (; i + 32 <= n; i += 32) {
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    count += static_cast<std::size_t>(
        __builtin_popcount(static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, b)))));
  }
  for (; i < n; ++i) count += s[i] == byte;
  return count;
}

bool have_avx2() {
  // The CPU is checked once; a function-local static is initialized once even when threads call
  // this at the same time.
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
  }();
  return avx2;
}

}  // namespace

std::size_t count_byte(const char* s, std::size_t n, char byte) {
  return have_avx2() ? count_byte_avx2(s, n, byte) : count_byte_sse2(s, n, byte);
}

std::size_t FoldedLiteral::find(std::string_view text, std::size_t from) const {
  static const bool avx2 = have_avx2();
  // Empty text or a start at or past the end gives npos before any pointer is formed.
  if (from >= text.size()) return npos;
  return avx2 ? find_avx2(text.data(), text.size(), from) : find_sse2(text.data(), text.size(), from);
}

#else

// Without x86-64 intrinsics every finder is the scalar scan, so find gives the same answers.
std::size_t FoldedLiteral::find_sse2(const char* s, std::size_t n, std::size_t from) const {
  return find_scalar(s, n, from);
}
std::size_t FoldedLiteral::find_avx2(const char* s, std::size_t n, std::size_t from) const {
  return find_scalar(s, n, from);
}
std::size_t FoldedLiteral::find(std::string_view text, std::size_t from) const {
  if (from >= text.size()) return npos;
  return find_scalar(text.data(), text.size(), from);
}

std::size_t count_byte(const char* s, std::size_t n, char byte) {
  return static_cast<std::size_t>(std::count(s, s + n, byte));
}

#endif

}  // namespace kestrune::tools::fs
