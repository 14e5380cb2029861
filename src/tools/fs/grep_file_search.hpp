#pragma once
// The search of one file at a time: reading it, picking the lines that may match, and deciding each.
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tools/fs/grep_linear.hpp"
#include "tools/fs/grep_literal.hpp"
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

// What every thread of a search reads and never changes.
struct Matchers {
  const LinearPattern& pattern;
  LineForm line_form;                       // of `pattern`, as the search uses it: None to match line by line
  const FoldedLiteral* literal;             // a literal that every match of `pattern` holds
  const std::atomic<bool>* stop = nullptr;  // set when the user stops the run: every thread ends soon

  bool stopped() const { return stop != nullptr && stop->load(std::memory_order_relaxed); }
};

// Reads and searches one file after another on one thread, each file alone: what a file adds to the
// result depends on nothing but the file. Every line is decided by the engine, or by the exact line form
// of the pattern, in time linear in its length, so no line is ever given up on; a stop is looked at
// before each line.
class FileSearch {
 public:
  // The literal search gives way to the whole-file search once this many lines held the literal, one
  // line in fewer than this many bytes on average.
  static constexpr std::size_t kDenseCandidates = 4;
  static constexpr std::size_t kDenseSpacing = 512;

  FileSearch(const Matchers& m, std::unique_ptr<LinearMatcher> engine);

  void run(const WalkItem& item, FileResult& out);

 private:
  // Adds a matching line; false once the file has given as many lines as the whole result may hold.
  static bool add(FileResult& out, const std::string& display, std::size_t line_no, std::string_view line);

  // `found`: the whole-file search found a match of the line form on this line, which decides when
  // the line form is exact.
  bool line_matches(std::string_view line, bool found, FileResult& out);

  // Looks at the lines that hold the literal only: any other line cannot match. When the literal turns
  // out to be in most lines, the rest of the file goes to the whole-file search, which is faster then.
  void by_literal(const std::string& display, char* data, std::size_t size, FileResult& out);

  // Whether the literal, if there is one, occurs in text[from, end): if not, no match of the
  // whole-file search starts there.
  bool literal_ahead(std::string_view text, std::size_t from) const;

  // The end of the line form's earliest-ending match in text[from, end) (npos when none); none, with
  // the error in `out`, when the engine failed.
  std::optional<std::size_t> line_form_end(std::string_view text, std::size_t from, FileResult& out);

  // Every line in turn, or with `whole` only the lines where a whole-file search of the line form finds
  // a match.
  // `text` holds no "\r" of a "\r\n" any more. `from`: the start of a line, whose number is `line_no`;
  // `valid`: the file's UTF-8 check, if made.
  void by_lines(const std::string& display, std::string_view text, bool whole, FileResult& out,
                std::size_t from = 0, std::size_t line_no = 1, std::optional<bool> valid = std::nullopt);

  const Matchers& m_;
  Buffer buffer_;
  std::unique_ptr<LinearMatcher> engine_;
  std::string engine_error_;
};

}  // namespace kestrune::tools::fs
