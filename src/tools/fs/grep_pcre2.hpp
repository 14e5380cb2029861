#pragma once
// The exact matcher of the patterns that RE2 cannot express.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <fmt/format.h>
#include <pcre2.h>

#include "platform/result.hpp"

namespace kestrune::tools::fs {

// The exact form of a pattern that RE2 cannot express, on PCRE2 in UTF mode (its own "\w" and the
// like are not used: the pattern spells the Unicode classes out, and POSIX classes stay ASCII as in
// RE2). Compiled once per search; each thread matches with a Pcre2Matcher of its own.
class Pcre2Pattern {
 public:
  // None with the engine's error text when PCRE2 refuses the pattern.
  static Result<std::unique_ptr<Pcre2Pattern>> compile(const std::string& pattern) {
    int code = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_CASELESS, &code, &offset, nullptr);
    if (re == nullptr) return fail(message(code));
    auto p = std::unique_ptr<Pcre2Pattern>(new Pcre2Pattern);
    p->code_ = re;
    p->jit_ = pcre2_jit_compile(re, PCRE2_JIT_COMPLETE) == 0;
    return p;
  }

  ~Pcre2Pattern() { pcre2_code_free(code_); }
  Pcre2Pattern(const Pcre2Pattern&) = delete;
  Pcre2Pattern& operator=(const Pcre2Pattern&) = delete;

  static std::string message(int code) {
    PCRE2_UCHAR buffer[256];
    int n = pcre2_get_error_message(code, buffer, sizeof buffer);
    return n < 0 ? fmt::format("PCRE2 error {}", code) : std::string(reinterpret_cast<char*>(buffer), n);
  }

  pcre2_code* code() const { return code_; }
  bool jit() const { return jit_; }

 private:
  Pcre2Pattern() = default;

  pcre2_code* code_ = nullptr;
  bool jit_ = false;
};

// Backtracking can take exponential time, so every match runs under PCRE2's limits. A line on which
// the engine gives up counts as not matching: the search goes on with the next line, as it does past
// any other trouble with a single file. The limits are far above what a line of a real pattern needs
// (10 million steps is some thousand times what a 4 MiB line takes with a pattern that does not
// backtrack without end), so only a line on which the pattern would run for ever is dropped. Such a
// line still costs its whole limit (some 50 ms), which is why the search bounds the time that PCRE2
// may take on a file and on lines it gives up on (see FileSearch).
class Pcre2Matcher {
 public:
  static constexpr std::uint32_t kStepLimit = 10'000'000;
  static constexpr std::uint32_t kDepthLimit = 100'000;
  static constexpr std::uint32_t kHeapLimitKib = 64 * 1024;

  enum class Outcome { NoMatch, Match, GaveUp };

  static Result<std::unique_ptr<Pcre2Matcher>> create(const Pcre2Pattern& pattern) {
    auto m = std::unique_ptr<Pcre2Matcher>(new Pcre2Matcher(pattern));
    m->data_ = pcre2_match_data_create(1, nullptr);
    m->context_ = pcre2_match_context_create(nullptr);
    if (m->data_ == nullptr || m->context_ == nullptr)
      return fail(Pcre2Pattern::message(PCRE2_ERROR_NOMEMORY));
    m->set_step_limit(kStepLimit);
    pcre2_set_depth_limit(m->context_, kDepthLimit);
    pcre2_set_heap_limit(m->context_, kHeapLimitKib);
    if (pattern.jit()) {
      m->stack_ = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
      if (m->stack_ != nullptr) pcre2_jit_stack_assign(m->context_, nullptr, m->stack_);
    }
    return m;
  }

  ~Pcre2Matcher() {
    if (stack_ != nullptr) pcre2_jit_stack_free(stack_);
    if (context_ != nullptr) pcre2_match_context_free(context_);
    if (data_ != nullptr) pcre2_match_data_free(data_);
  }
  Pcre2Matcher(const Pcre2Matcher&) = delete;
  Pcre2Matcher& operator=(const Pcre2Matcher&) = delete;

  void set_step_limit(std::uint32_t steps) {
    if (steps == step_limit_) return;
    pcre2_set_match_limit(context_, steps);
    step_limit_ = steps;
  }

  // Whether the pattern matches somewhere in a line of valid UTF-8, or PCRE2 gave up on it (a limit
  // reached, memory short).
  Outcome match(std::string_view line) {
    auto subject = reinterpret_cast<PCRE2_SPTR>(line.data());
    int rc = pattern_.jit()
                 ? pcre2_jit_match(pattern_.code(), subject, line.size(), 0, 0, data_, context_)
                 : pcre2_match(pattern_.code(), subject, line.size(), 0, PCRE2_NO_UTF_CHECK, data_, context_);
    if (rc >= 0) return Outcome::Match;
    return rc == PCRE2_ERROR_NOMATCH ? Outcome::NoMatch : Outcome::GaveUp;
  }

 private:
  explicit Pcre2Matcher(const Pcre2Pattern& pattern) : pattern_(pattern) {}

  const Pcre2Pattern& pattern_;
  pcre2_match_data* data_ = nullptr;
  pcre2_match_context* context_ = nullptr;
  pcre2_jit_stack* stack_ = nullptr;
  std::uint32_t step_limit_ = 0;
};

}  // namespace kestrune::tools::fs
