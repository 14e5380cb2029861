#pragma once
// The exact matcher of the patterns that RE2 cannot express: Rust's `regex` crate (linear_regex/),
// which decides every line in time linear in its length, never backtracking, with Unicode classes,
// case folding and word boundaries. Compiled once per search; each thread matches with a
// LinearMatcher of its own, which shares the compiled pattern.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

extern "C" {
struct KestruneLinearRegex;
KestruneLinearRegex* kestrune_linear_regex_compile(const char* pattern, std::size_t pattern_len,
                                                   bool case_insensitive, char** error,
                                                   std::size_t* error_len);
KestruneLinearRegex* kestrune_linear_regex_clone(const KestruneLinearRegex* re);
std::int32_t kestrune_linear_regex_is_match(const KestruneLinearRegex* re, const char* text, std::size_t len);
void kestrune_linear_regex_free(KestruneLinearRegex* re);
void kestrune_linear_regex_free_text(char* text, std::size_t len);
}

namespace kestrune::tools::fs {

class LinearPattern {
 public:
  // Case-insensitive, with Unicode classes and case folding, and the room for the compiled program that
  // ripgrep gives it; the engine's error text unchanged when it refuses the pattern (a back-reference, a
  // look-around, a compiled form above that size limit).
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

 private:
  explicit LinearMatcher(KestruneLinearRegex* re) : re_(re) {}

  KestruneLinearRegex* re_;
};

}  // namespace kestrune::tools::fs
