#pragma once
// The grep tool's regular-expression engine: Rust's `regex` crate (linear_regex/), which decides every
// line in time linear in its length, never backtracking, with Unicode classes, case folding and word
// boundaries. It compiles every pattern, and its answer on a line is the answer. Compiled once per
// search; each thread matches with a LinearMatcher of its own, which shares the compiled pattern.
//
// Beside the pattern, the engine gives a line form of it for searching a whole buffer of lines at once
// (no match of it leaves its line), and the runs of characters that every match holds (for the
// literal search of grep_literal.hpp).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "tools/fs/grep_literal.hpp"

extern "C" {
struct KestruneLinearRegex;
KestruneLinearRegex* kestrune_linear_regex_compile(const char* pattern, std::size_t pattern_len,
                                                   bool case_insensitive, char** error,
                                                   std::size_t* error_len);
KestruneLinearRegex* kestrune_linear_regex_clone(const KestruneLinearRegex* re);
std::int32_t kestrune_linear_regex_is_match(const KestruneLinearRegex* re, const char* text, std::size_t len);
std::int32_t kestrune_linear_regex_line_form(const KestruneLinearRegex* re);
std::int64_t kestrune_linear_regex_line_form_end(const KestruneLinearRegex* re, const char* text, std::size_t len,
                                                 std::size_t start);
const std::uint32_t* kestrune_linear_regex_literal_runs(const KestruneLinearRegex* re, std::size_t* len);
void kestrune_linear_regex_line_form_text(const KestruneLinearRegex* re, char** out, std::size_t* out_len);
void kestrune_linear_regex_free(KestruneLinearRegex* re);
void kestrune_linear_regex_free_text(char* text, std::size_t len);
}

namespace kestrune::tools::fs {

// What the line form of a pattern is.
enum class LineForm {
  None,       // each line must be matched alone
  Exact,      // each match of it lies on a line that the pattern matches
  Candidate,  // it matches on every line that the pattern matches, and perhaps on others
};

class LinearPattern {
 public:
  // Case-insensitive, with Unicode classes and case folding, and the room for the compiled program that
  // ripgrep gives it; the engine's error text unchanged when it refuses the pattern (bad syntax, a
  // back-reference, a look-around, a compiled form above that size limit).
  static Result<std::unique_ptr<LinearPattern>> compile(std::string_view pattern) {
    char* error = nullptr;
    std::size_t error_len = 0;
    KestruneLinearRegex* re =
        kestrune_linear_regex_compile(pattern.data(), pattern.size(), true, &error, &error_len);
    if (re == nullptr) {
      std::string text = error != nullptr ? std::string(error, error_len) : "the pattern was not compiled";
      kestrune_linear_regex_free_text(error, error_len);
      return fail(text);
    }
    return std::unique_ptr<LinearPattern>(new LinearPattern(re));
  }

  ~LinearPattern() { kestrune_linear_regex_free(re_); }
  LinearPattern(const LinearPattern&) = delete;
  LinearPattern& operator=(const LinearPattern&) = delete;

  const KestruneLinearRegex* handle() const { return re_; }

  LineForm line_form() const {
    switch (kestrune_linear_regex_line_form(re_)) {
      case 1:
        return LineForm::Exact;
      case 2:
        return LineForm::Candidate;
      default:
        return LineForm::None;
    }
  }

  // The line form in the engine's syntax; empty when there is none.
  std::string line_form_text() const {
    char* text = nullptr;
    std::size_t len = 0;
    kestrune_linear_regex_line_form_text(re_, &text, &len);
    std::string out = text != nullptr ? std::string(text, len) : std::string();
    kestrune_linear_regex_free_text(text, len);
    return out;
  }

  // The runs of places that every match holds in a row.
  std::vector<LiteralRun> literal_runs() const {
    std::size_t len = 0;
    const std::uint32_t* data = kestrune_linear_regex_literal_runs(re_, &len);
    std::vector<LiteralRun> runs;
    LiteralRun run;
    for (std::size_t i = 0; i < len;) {
      std::uint32_t n = data[i++];
      if (n == 0) {
        runs.push_back(std::move(run));
        run.clear();
        continue;
      }
      LiteralPlace place;
      for (std::uint32_t k = 0; k < n && i < len; ++k) place.push_back(static_cast<char32_t>(data[i++]));
      run.push_back(std::move(place));
    }
    if (!run.empty()) runs.push_back(std::move(run));
    return runs;
  }

 private:
  explicit LinearPattern(KestruneLinearRegex* re) : re_(re) {}

  KestruneLinearRegex* re_;
};

class LinearMatcher {
 public:
  static constexpr const char* kFailed = "the regular expression engine failed";

  static Result<std::unique_ptr<LinearMatcher>> create(const LinearPattern& pattern) {
    KestruneLinearRegex* re = kestrune_linear_regex_clone(pattern.handle());
    if (re == nullptr) return fail(kFailed);
    return std::unique_ptr<LinearMatcher>(new LinearMatcher(re));
  }

  ~LinearMatcher() { kestrune_linear_regex_free(re_); }
  LinearMatcher(const LinearMatcher&) = delete;
  LinearMatcher& operator=(const LinearMatcher&) = delete;

  // Whether the pattern matches somewhere in the line; none if the engine failed (it does not give
  // up on a line: its time is bounded by the line's length).
  std::optional<bool> matches(std::string_view line) {
    std::int32_t found = kestrune_linear_regex_is_match(re_, line.data(), line.size());
    if (found < 0) return std::nullopt;
    return found == 1;
  }

  // Where the earliest-ending match of the line form in text[start, end) ends, the text before `start`
  // read as what stands before it: npos when there is none, none if the engine failed.
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  std::optional<std::size_t> line_form_end(std::string_view text, std::size_t start) {
    std::int64_t end = kestrune_linear_regex_line_form_end(re_, text.data(), text.size(), start);
    if (end == -2) return std::nullopt;
    if (end < 0) return npos;
    return static_cast<std::size_t>(end);
  }

 private:
  explicit LinearMatcher(KestruneLinearRegex* re) : re_(re) {}

  KestruneLinearRegex* re_;
};

}  // namespace kestrune::tools::fs
