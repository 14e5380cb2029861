#pragma once
// The search of one file at a time: reading it, picking the lines that may match, and deciding each.
#include <re2/re2.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tools/fs/grep_literal.hpp"
#include "tools/fs/grep_pcre2.hpp"
#include "tools/fs/grep_result.hpp"
#include "tools/fs/walk.hpp"

namespace kestrune::tools::fs {

// One buffer for all files that a thread of a search reads, grown as needed and never cleared, so a
// small file costs only its own bytes.
class Buffer {
 public:
  char* reserve(std::size_t n) {
    if (n > capacity_) {
      data_.reset(new char[n]);
      capacity_ = n;
    }
    return data_.get();
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
};

// The processor time, summed over the threads of one search, that PCRE2 may spend on lines it gives
// up on. Shared by the threads; what is left may go below zero.
class GiveUpAllowance {
 public:
  explicit GiveUpAllowance(std::chrono::nanoseconds total) : left_(total.count()) {}

  void spend(std::chrono::nanoseconds used) { left_.fetch_sub(used.count(), std::memory_order_relaxed); }
  bool spent() const { return left_.load(std::memory_order_relaxed) <= 0; }

 private:
  std::atomic<std::int64_t> left_;
};

// What every thread of a search reads and never changes (but for the shared allowance).
struct Matchers {
  const RE2& line_re;            // exact, or with `exact` set a wider form that picks the candidate lines
  const RE2* file_re;            // none when a whole-file search could miss a line's match
  const Pcre2Pattern* exact;     // the exact pattern when RE2 cannot express it
  const FoldedLiteral* literal;  // a literal that every match of `line_re` and `file_re` holds
  bool whole_buffer;
  const std::atomic<bool>* stop = nullptr;  // set when the user stops the run: every thread ends soon
  // PCRE2's time on one file, from the first line it is asked about, as the thread's processor time;
  // and the search's allowance for lines given up on. Unbounded unless set.
  std::chrono::nanoseconds exact_time_per_file = std::chrono::nanoseconds::max();
  GiveUpAllowance* give_ups = nullptr;

  bool stopped() const { return stop != nullptr && stop->load(std::memory_order_relaxed); }
};

// Reads and searches one file after another on one thread, each file alone: what a file adds to the
// result depends on nothing but the file (and, for a file on which PCRE2 runs long, on the time left).
//
// PCRE2 may spend its whole step limit on a line (some 50 ms) and still not decide it; a file full of
// such lines would hold the search for a minute, a tree of them for hours. Such a line counts as not
// matching and the search goes on with the next one, at the full step limit, so that a few such lines
// in a file lose nothing else. What bounds the cost is time:
// - a file may keep PCRE2 at work for `exact_time_per_file` of processor time; a file that uses it up
//   is cut short there, and the lines it gave so far stay in the answer;
// - the time spent on lines that PCRE2 gave up on is taken from the search's `give_ups` allowance; once
//   that is spent, PCRE2 gets a hundredth of the step limit for the rest of the search (a line that does
//   not run away needs far less even then), and a file ends at its first line that PCRE2 gives up on.
// So a hopeless file costs seconds at most, and a tree of them the allowance and well under a
// millisecond a file after it; a stop still ends the search within one line's work.
class FileSearch {
 public:
  // The literal search gives way to the whole-file search once this many lines held the literal, one
  // line in fewer than this many bytes on average.
  static constexpr std::size_t kDenseCandidates = 4;
  static constexpr std::size_t kDenseSpacing = 512;
  static constexpr std::uint32_t kStepLimitOnceSpent = Pcre2Matcher::kStepLimit / 100;
  static constexpr std::size_t kCallsPerClockReading = 8;

  FileSearch(const Matchers& m, std::unique_ptr<Pcre2Matcher> exact);

  void run(const WalkItem& item, FileResult& out);

 private:
  // Adds a matching line; false once the file has given as many lines as the whole result may hold.
  static bool add(FileResult& out, const std::string& display, std::size_t line_no, std::string_view line);

  // `candidate`: the whole-file search found a match of `line_re` that starts on this line, so the
  // exact pattern alone decides.
  bool line_matches(std::string_view line, bool candidate, FileResult& out);

  // PCRE2's verdict on a line, its time counted against the file's time and the search's allowance.
  bool exact_matches(std::string_view line);

  // Whether the search of the file ends here: the run was stopped (what was found goes nowhere), or
  // the file was cut short (what it gave so far stays).
  bool halted() const { return cut_short_ || m_.stopped(); }

  // Looks at the lines that hold the literal only: any other line cannot match. When the literal turns
  // out to be in most lines, the rest of the file goes to the whole-file search, which is faster then.
  void by_literal(const std::string& display, char* data, std::size_t size, FileResult& out);

  // Whether the literal, if there is one, occurs in text[from, end): if not, no match of the
  // whole-file search starts there.
  bool literal_ahead(std::string_view text, std::size_t from) const;

  // Every line in turn, or with `whole` only the lines where a whole-file search finds a match.
  // `strip_cr`: lines still end in the "\r" of a "\r\n".
  // `from`: the start of a line, whose number is `line_no`; `valid`: the file's UTF-8 check, if made.
  void by_lines(const std::string& display, std::string_view text, bool whole, bool strip_cr, FileResult& out,
                std::size_t from = 0, std::size_t line_no = 1, std::optional<bool> valid = std::nullopt);

  const Matchers& m_;
  Buffer buffer_;
  std::unique_ptr<Pcre2Matcher> exact_;
  std::string exact_error_;
  // PCRE2 on the current file: the thread's processor time at its first call and at the last reading.
  std::size_t exact_calls_ = 0;
  std::chrono::nanoseconds exact_started_{0};
  std::chrono::nanoseconds last_reading_{0};
  bool cut_short_ = false;
};

}  // namespace kestrune::tools::fs
