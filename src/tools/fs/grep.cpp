#include "tools/fs/grep.hpp"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "tools/fs/fs_tools.hpp"
#include "tools/fs/glob.hpp"
#include "tools/fs/grep_literal.hpp"
#include "tools/fs/support.hpp"
#include "tools/fs/walk.hpp"
#include "tools/mod/tool.hpp"

namespace kestrune::tools::fs {
namespace {

constexpr std::size_t kMatchLimit = 150;
constexpr std::size_t kFileSizeLimit = 4'194'304;
constexpr std::size_t kLineClip = 300;
constexpr const char* kStopNotice = "…остановился на 150 совпадениях";
constexpr const char* kNoMatches = "совпадений нет";

// The Unicode classes, as the inside of a bracket class.
constexpr std::string_view kDigit = "\\p{Nd}";
constexpr std::string_view kWord = "\\p{L}\\p{Nl}\\p{M}\\p{Nd}\\p{Pc}\\x{200C}\\x{200D}";
constexpr std::string_view kSpace =
    "\\t\\n\\x{0B}\\f\\r\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}"
    "\\x{3000}";

std::string_view unicode_class(char c) {
  switch (c) {
    case 'd':
    case 'D':
      return kDigit;
    case 'w':
    case 'W':
      return kWord;
    default:
      return kSpace;
  }
}

// True when a search over the whole file, "^" and "$" at line ends, finds a match wherever a line
// alone would: not so for "\A", "\z" or a group that switches multi-line mode off.
bool whole_file_search_is_safe(std::string_view pattern) {
  for (std::size_t i = 0; i + 1 < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      if (pattern[i + 1] == 'A' || pattern[i + 1] == 'z') return false;
      ++i;
      continue;
    }
    if (pattern[i] == '(' && pattern[i + 1] == '?') {
      std::size_t j = i + 2;
      while (j < pattern.size() && pattern[j] != ':' && pattern[j] != ')') {
        if (pattern[j] == '-') return false;
        ++j;
      }
    }
  }
  return true;
}

// The UTF-8 check of a whole file: words of 8 ASCII bytes are skipped at once, and each multi-byte
// character is checked in place (no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid_utf8_fast(const char* data, std::size_t size) {
  const auto* s = reinterpret_cast<const unsigned char*>(data);
  std::size_t i = 0;
  while (i < size) {
    if (i + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + len > size || s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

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

// Reads a regular file of at most the size limit; none to skip the file.
std::optional<std::string_view> read_small_file(const std::string& path, Buffer& buffer) {
  // O_NOFOLLOW: the walk saw a regular file; a link put in its place is not followed. O_NONBLOCK: a
  // fifo put there does not hang the search.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kFileSizeLimit) {
    ::close(fd);
    return std::nullopt;
  }
  // The file may change after fstat: read up to one byte past what it said and, when it grew, on up
  // to one byte past the limit; a file that passes the limit is skipped.
  std::size_t want = static_cast<std::size_t>(st.st_size) + 1;
  char* data = buffer.reserve(want);
  std::size_t got = 0;
  for (;;) {
    if (got == want) {
      if (want > kFileSizeLimit) break;
      want = kFileSizeLimit + 1;
      char* bigger = buffer.reserve(want);
      if (bigger != data) {
        // reserve gave a new block: the bytes read so far are gone, so read again from the start.
        data = bigger;
        got = 0;
      }
    }
    ssize_t n = ::pread(fd, data + got, want - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    // All that fstat said and not the byte past it: the file ends there, with no second read to see it.
    if (got == static_cast<std::size_t>(st.st_size) && got < want) break;
  }
  ::close(fd);
  if (got > kFileSizeLimit) return std::nullopt;
  return std::string_view(data, got);
}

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

// Backtracking can take exponential time, so every match runs under PCRE2's limits, and a line that
// reaches one fails the whole search.
class Pcre2Matcher {
 public:
  static constexpr std::uint32_t kStepLimit = 10'000'000;
  static constexpr std::uint32_t kDepthLimit = 100'000;
  static constexpr std::uint32_t kHeapLimitKib = 64 * 1024;

  static Result<std::unique_ptr<Pcre2Matcher>> create(const Pcre2Pattern& pattern) {
    auto m = std::unique_ptr<Pcre2Matcher>(new Pcre2Matcher(pattern));
    m->data_ = pcre2_match_data_create(1, nullptr);
    m->context_ = pcre2_match_context_create(nullptr);
    if (m->data_ == nullptr || m->context_ == nullptr)
      return fail(Pcre2Pattern::message(PCRE2_ERROR_NOMEMORY));
    pcre2_set_match_limit(m->context_, kStepLimit);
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

  // Whether the pattern matches somewhere in a line of valid UTF-8, or the error text when PCRE2
  // gave up on it.
  Result<bool> matches(std::string_view line) {
    auto subject = reinterpret_cast<PCRE2_SPTR>(line.data());
    int rc = pattern_.jit()
                 ? pcre2_jit_match(pattern_.code(), subject, line.size(), 0, 0, data_, context_)
                 : pcre2_match(pattern_.code(), subject, line.size(), 0, PCRE2_NO_UTF_CHECK, data_, context_);
    if (rc >= 0) return true;
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
        rc == PCRE2_ERROR_JIT_STACKLIMIT) {
      return fail(
          fmt::format("выражение слишком сложное для поиска ({}): упростите его", Pcre2Pattern::message(rc)));
    }
    return fail(Pcre2Pattern::message(rc));
  }

 private:
  explicit Pcre2Matcher(const Pcre2Pattern& pattern) : pattern_(pattern) {}

  const Pcre2Pattern& pattern_;
  pcre2_match_data* data_ = nullptr;
  pcre2_match_context* context_ = nullptr;
  pcre2_jit_stack* stack_ = nullptr;
};

// What every thread of a search reads and never changes.
struct Matchers {
  const RE2& line_re;  // exact, or with `exact` set a wider form that picks the candidate lines
  const RE2* file_re;  // none when a whole-file search could miss a line's match
  const Pcre2Pattern* exact;     // the exact pattern when RE2 cannot express it
  const FoldedLiteral* literal;  // a literal that every matching line holds; none with `exact`
  bool whole_buffer;
};

// The lines one file adds to the result, in order, then what ended its search early, if anything.
struct FileResult {
  std::vector<std::string> lines;
  std::optional<std::string> error;  // the search failed after `lines`
  std::exception_ptr exception;
};

// Removes each "\r" that stands right before a "\n"; gives the new length.
std::size_t drop_cr_before_lf(char* s, std::size_t n) {
  std::size_t w = 0, r = 0;
  for (;;) {
    const void* cr = std::memchr(s + r, '\r', n - r);
    std::size_t at = cr ? static_cast<std::size_t>(static_cast<const char*>(cr) - s) : n;
    std::size_t keep = cr && at + 1 < n && s[at + 1] == '\n' ? at : cr ? at + 1 : n;
    std::memmove(s + w, s + r, keep - r);
    w += keep - r;
    if (!cr) return w;
    r = at + 1;
  }
}

// Reads and searches one file after another on one thread, each file alone: what a file adds to the
// result depends on nothing but the file.
class FileSearch {
 public:
  // The literal search gives way to the whole-file search once this many lines held the literal, one
  // line in fewer than this many bytes on average.
  static constexpr std::size_t kDenseCandidates = 4;
  static constexpr std::size_t kDenseSpacing = 512;

  FileSearch(const Matchers& m, std::unique_ptr<Pcre2Matcher> exact) : m_(m), exact_(std::move(exact)) {
    if (m_.exact != nullptr && exact_ == nullptr) {
      auto created = Pcre2Matcher::create(*m_.exact);
      if (created) {
        exact_ = std::move(*created);
      } else {
        exact_error_ = created.error();
      }
    }
  }

  void run(const WalkItem& item, FileResult& out) {
    auto read = read_small_file(item.path, buffer_);
    if (!read || read->empty()) return;
    // The buffer is this thread's own: the text may be changed in place.
    char* data = const_cast<char*>(read->data());
    std::size_t size = read->size();
    if (m_.literal != nullptr) return by_literal(item.display, data, size, out);
    // A whole-file search treats "\r\n" as a line end once the "\r" is gone. A file whose last line
    // ends in "\r" is searched line by line, and so, as it always was, is a file with "\r" for a
    // pattern that PCRE2 decides: which lines it is asked about must not change.
    bool whole = m_.file_re != nullptr && m_.whole_buffer;
    bool strip_cr = false;
    if (std::memchr(data, '\r', size) != nullptr) {
      if (!whole || m_.exact != nullptr || data[size - 1] == '\r') {
        whole = false;
        strip_cr = true;
      } else {
        size = drop_cr_before_lf(data, size);
      }
    }
    by_lines(item.display, std::string_view(data, size), whole, strip_cr, out);
  }

 private:
  // Adds a matching line; false once the file has given as many lines as the whole result may hold.
  static bool add(FileResult& out, const std::string& display, std::size_t line_no, std::string_view line) {
    out.lines.push_back(fmt::format("{}:{}: {}", display, line_no, clip_output(text::trim(line), kLineClip)));
    return out.lines.size() < kMatchLimit;
  }

  // `candidate`: the whole-file search found a match of `line_re` that starts on this line, so the
  // exact pattern alone decides.
  bool line_matches(std::string_view line, bool candidate, FileResult& out) {
    if ((m_.exact == nullptr || !candidate) &&
        !RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), m_.line_re)) {
      return false;
    }
    if (m_.exact == nullptr) return true;
    if (exact_ == nullptr) {
      out.error = exact_error_;
      return false;
    }
    auto found = exact_->matches(line);
    if (!found) {
      out.error = found.error();
      return false;
    }
    return *found;
  }

  // Looks at the lines that hold the literal only: any other line cannot match. When the literal turns
  // out to be in most lines, the rest of the file goes to the whole-file search, which is faster then.
  void by_literal(const std::string& display, char* data, std::size_t size, FileResult& out) {
    std::string_view text(data, size);
    std::optional<bool> valid;  // whether the file is UTF-8, once a line matched
    std::size_t pos = 0;        // start of the next line to look at
    std::size_t counted = 0;    // the line feeds before this position are counted in `line_no`
    std::size_t line_no = 1;
    std::size_t candidates = 0;  // lines looked at
    bool can_switch = m_.file_re != nullptr && m_.whole_buffer && text.back() != '\r';
    while (pos < text.size()) {
      if (can_switch && candidates >= kDenseCandidates && pos < candidates * kDenseSpacing) {
        line_no += count_byte(text.data() + counted, pos - counted, '\n');
        std::size_t rest = drop_cr_before_lf(data + pos, size - pos);
        return by_lines(display, std::string_view(data, pos + rest), true, false, out, pos, line_no, valid);
      }
      std::size_t at = m_.literal->find(text, pos);
      if (at == FoldedLiteral::npos) return;
      std::size_t start = pos;
      if (const void* nl = at > pos ? ::memrchr(text.data() + pos, '\n', at - pos) : nullptr) {
        start = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1;
      }
      const void* nl = std::memchr(text.data() + at, '\n', text.size() - at);
      std::size_t end =
          nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
      std::string_view line = text.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      ++candidates;
      if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), m_.line_re)) {
        // A file that is not UTF-8 throughout gives no lines.
        if (!valid) valid = valid_utf8_fast(text.data(), text.size());
        if (!*valid) return;
        line_no += count_byte(text.data() + counted, start - counted, '\n');
        counted = start;
        if (!add(out, display, line_no, line)) return;
      }
      pos = end + 1;
    }
  }

  // Every line in turn, or with `whole` only the lines where a whole-file search finds a match.
  // `strip_cr`: lines still end in the "\r" of a "\r\n".
  // `from`: the start of a line, whose number is `line_no`; `valid`: the file's UTF-8 check, if made.
  void by_lines(const std::string& display, std::string_view text, bool whole, bool strip_cr, FileResult& out,
                std::size_t from = 0, std::size_t line_no = 1, std::optional<bool> valid = std::nullopt) {
    const RE2* file_re = m_.file_re;
    // A file without a single candidate match gives no lines whether it is UTF-8 or not, so the
    // UTF-8 check (which costs more than the search) is made only for files that have one.
    if (whole && !file_re->Match(re2::StringPiece(text.data(), text.size()), from, text.size(),
                                 RE2::UNANCHORED, nullptr, 0)) {
      return;
    }
    if (!valid) valid = valid_utf8_fast(text.data(), text.size());
    if (!*valid) return;
    std::size_t pos = from;  // start of the next line to look at
    while (pos < text.size()) {
      std::size_t start = pos;
      if (whole) {
        // Jump to the line of the next match in the rest of the file; a line that matches alone is
        // never skipped, since such a match is also one of the whole text.
        re2::StringPiece found;
        if (!file_re->Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED, &found,
                            1)) {
          return;
        }
        std::size_t at = static_cast<std::size_t>(found.data() - text.data());
        const void* nl = at > pos ? ::memrchr(text.data() + pos, '\n', at - pos) : nullptr;
        if (nl != nullptr) start = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1;
        // A match after the final line feed lies on no line: the file ends there.
        if (start >= text.size()) return;
        line_no += count_byte(text.data() + pos, start - pos, '\n');
      }
      const void* nl = std::memchr(text.data() + start, '\n', text.size() - start);
      std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
      std::string_view line = text.substr(start, end - start);
      if (strip_cr && !line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line_matches(line, whole, out) && !add(out, display, line_no, line)) return;
      if (out.error) return;
      pos = end + 1;
      ++line_no;
    }
  }

  const Matchers& m_;
  Buffer buffer_;
  std::unique_ptr<Pcre2Matcher> exact_;
  std::string exact_error_;
};

// Collects the result lines in the walk's order and ends the search at the limit or a failure.
class Collector {
 public:
  // False once the search has ended.
  bool take(FileResult& file) {
    if (file.exception) std::rethrow_exception(file.exception);
    for (auto& line : file.lines) {
      results_.push_back(std::move(line));
      if (results_.size() >= kMatchLimit) {
        results_.push_back(kStopNotice);
        return false;
      }
    }
    if (file.error) {
      error_ = std::move(file.error);
      return false;
    }
    return true;
  }

  Result<std::string> answer() {
    if (error_) return fail(*error_);
    if (results_.empty()) return std::string(kNoMatches);
    std::string out;
    for (std::size_t k = 0; k < results_.size(); ++k) {
      if (k > 0) out += '\n';
      out += results_[k];
    }
    return out;
  }

 private:
  std::vector<std::string> results_;
  std::optional<std::string> error_;
};

// The walk of the files that the include filter keeps.
class Files {
 public:
  Files(const session::WorkspaceContext& workspace, const std::optional<GlobMatcher>& include)
      : walk_(workspace), include_(include) {}

  bool next(WalkItem& item) {
    while (walk_.next(item)) {
      // Unlike glob, the file name is tried whatever the pattern holds: kept as the tool always did.
      if (include_ && !include_->matches(item.display) && !include_->matches(file_name_of(item.display)))
        continue;
      return true;
    }
    return false;
  }

 private:
  WorkspaceWalk walk_;
  const std::optional<GlobMatcher>& include_;
};

// Files are read and searched on several threads, and their lines still come out in the walk's order.
// The first files are searched on this thread alone; then this thread walks, hands each file a slot in a
// ring, and takes the finished slots in order; the workers take the slots in order too. The walk runs at most
// `window` files ahead of the oldest slot not yet taken, and once the search has ended the workers stop after
// the file in hand, so that past the limit little more is read than the files already in hand.
class ParallelSearch {
 public:
  ParallelSearch(const Matchers& m, std::size_t threads, std::size_t window)
      : m_(m), threads_(threads), slots_(std::max<std::size_t>(window, 1)) {}

  ~ParallelSearch() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    work_cv_.notify_all();
    for (auto& t : workers_) t.join();
  }
  ParallelSearch(const ParallelSearch&) = delete;
  ParallelSearch& operator=(const ParallelSearch&) = delete;

  void run(Files& files, Collector& collector, FileSearch& own, std::size_t inline_files) {
    WalkItem item;
    auto started = std::chrono::steady_clock::now();
    for (std::size_t n = 0; n < inline_files; ++n) {
      if (n > 0 && std::chrono::steady_clock::now() - started > std::chrono::milliseconds(2)) break;
      if (!files.next(item)) return;
      FileResult result;
      own.run(item, result);
      if (!collector.take(result)) return;
    }
    const std::size_t window = slots_.size();
    std::unique_lock lock(mu_);
    for (;;) {
      // Walk ahead while the window has room; the oldest slot is looked at after every file.
      if (!walk_done_ && pushed_ - taken_ < window) {
        lock.unlock();
        bool more = files.next(item);
        if (more) {
          // The slot at `pushed_` is free: no worker reaches it before `pushed_` counts it.
          Slot& slot = slots_[pushed_ % window];
          slot.item = std::move(item);
          slot.result = FileResult{};
          slot.done = false;
        }
        lock.lock();
        if (more) {
          ++pushed_;
          if (workers_.size() < threads_ && workers_.size() < pushed_ - started_) spawn();
          work_cv_.notify_one();
        } else {
          walk_done_ = true;
          work_cv_.notify_all();
        }
      }
      if (taken_ == pushed_) {
        if (walk_done_) return;
        continue;
      }
      Slot& oldest = slots_[taken_ % window];
      if (!oldest.done) {
        if (!walk_done_ && pushed_ - taken_ < window) continue;  // walk on meanwhile
        if (started_ == taken_) {
          // No worker has it (none could be started, or all are busy): search it here.
          ++started_;
          lock.unlock();
          try {
            own.run(oldest.item, oldest.result);
          } catch (...) {
            oldest.result.exception = std::current_exception();
          }
          lock.lock();
          oldest.done = true;
        } else {
          done_cv_.wait(lock, [&] { return oldest.done; });
        }
      }
      FileResult result = std::move(oldest.result);
      ++taken_;
      lock.unlock();
      bool go_on = collector.take(result);
      lock.lock();
      if (!go_on) return;  // the destructor stops the workers
    }
  }

 private:
  struct Slot {
    WalkItem item;
    FileResult result;
    bool done = false;
  };

  // `searcher` is made on first use, on the thread that uses it.
  void search(std::optional<FileSearch>& searcher, Slot& slot) {
    try {
      if (!searcher) searcher.emplace(m_, nullptr);
      searcher->run(slot.item, slot.result);
    } catch (...) {
      slot.result.exception = std::current_exception();
    }
  }

  // Called with the lock held.
  void spawn() {
    try {
      workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      threads_ = workers_.size();  // no more threads: the walking thread searches what is left over
    }
  }

  void work() {
    std::optional<FileSearch> searcher;
    std::unique_lock lock(mu_);
    for (;;) {
      work_cv_.wait(lock, [&] { return stop_ || started_ < pushed_ || walk_done_; });
      if (stop_) return;
      if (started_ == pushed_) return;  // the walk is done and every file is taken
      std::size_t k = started_++;
      Slot& slot = slots_[k % slots_.size()];
      lock.unlock();
      search(searcher, slot);
      lock.lock();
      slot.done = true;
      if (k == taken_) done_cv_.notify_one();
    }
  }

  const Matchers& m_;
  std::size_t threads_;
  std::vector<Slot> slots_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::condition_variable work_cv_, done_cv_;
  std::size_t pushed_ = 0;   // files handed a slot
  std::size_t started_ = 0;  // files whose search has begun
  std::size_t taken_ = 0;    // files whose lines are in the result
  bool walk_done_ = false;
  bool stop_ = false;
};

// The byte length of the UTF-8 character that starts with `c` (1 for a stray byte).
std::size_t char_len(unsigned char c) {
  if (c >= 0xF0) return 4;
  if (c >= 0xE0) return 3;
  if (c >= 0xC0) return 2;
  return 1;
}

// One item of a bracket class, its text as written.
struct ClassItem {
  enum Kind { Literal, Range, Other, Shorthand, Negated } kind;
  std::string_view text;
  char letter = 0;  // the shorthand's letter, for Shorthand and Negated
};


// Reads one item of a class at p[i], which is neither the end of the string nor the closing "]".
ClassItem class_item(std::string_view p, std::size_t i) {
  char c = p[i];
  if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
    std::size_t j = i + 2;
    while (j < p.size() && (std::isalpha(static_cast<unsigned char>(p[j])) || p[j] == '^')) ++j;
    if (p.substr(j).starts_with(":]")) return {ClassItem::Other, p.substr(i, j + 2 - i)};
  }
  if (c == '\\') {
    std::size_t n = escape_length(p, i);
    char e = n >= 2 ? p[i + 1] : 0;
    if (e == 'd' || e == 'w' || e == 's') return {ClassItem::Shorthand, p.substr(i, 2), e};
    if (e == 'D' || e == 'W' || e == 'S') return {ClassItem::Negated, p.substr(i, 2), e};
    if (e == 'p' || e == 'P') return {ClassItem::Other, p.substr(i, n)};
    return {ClassItem::Literal, p.substr(i, n)};
  }
  return {ClassItem::Literal, p.substr(i, std::min(char_len(static_cast<unsigned char>(c)), p.size() - i))};
}

// The text of a class item inside a class rebuilt from its items: a literal that could take another
// meaning in its new place is escaped.
std::string rebuilt_item(const ClassItem& item) {
  if (item.kind == ClassItem::Shorthand) return std::string(unicode_class(item.letter));
  if (item.kind == ClassItem::Literal && item.text.size() == 1 && std::string_view("^]-[").contains(item.text[0])) {
    return "\\" + std::string(item.text);
  }
  return std::string(item.text);
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += separator;
    out += parts[k];
  }
  return out;
}

}  // namespace

GrepPattern translate_pattern(std::string_view p) {
  GrepPattern out;
  bool exact_in_re2 = true;
  auto all = [&](std::string_view s) {
    out.syntax += s;
    out.re2 += s;
    out.pcre2 += s;
  };
  const std::string word = "[" + std::string(kWord) + "]";
  for (std::size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (p.substr(i).starts_with("\\Q")) {
      // A quoted literal stays as it is, up to its "\E" or the end.
      std::size_t close = p.find("\\E", i + 2);
      std::size_t stop = close == std::string_view::npos ? p.size() : close + 2;
      all(p.substr(i, stop - i));
      i = stop - 1;
      continue;
    }
    if (c == '\\' && i + 1 < p.size()) {
      char e = p[i + 1];
      std::string_view written = p.substr(i, 2);
      ++i;
      out.syntax += written;
      if (e == 'd' || e == 'w' || e == 's' || e == 'D' || e == 'W' || e == 'S') {
        std::string cls = std::string(std::islower(static_cast<unsigned char>(e)) ? "[" : "[^") +
                          std::string(unicode_class(e)) + "]";
        out.re2 += cls;
        out.pcre2 += cls;
      } else if (e == 'b' || e == 'B') {
        // Any position passes the wider RE2 form; PCRE2 looks at the characters on both sides.
        exact_in_re2 = false;
        out.re2 += "(?:)";
        out.pcre2 += e == 'b' ? "(?:(?<=" + word + ")(?!" + word + ")|(?<!" + word + ")(?=" + word + "))"
                              : "(?:(?<=" + word + ")(?=" + word + ")|(?<!" + word + ")(?!" + word + "))";
      } else {
        out.re2 += written;
        out.pcre2 += written;
      }
      continue;
    }
    if (c == '[') {
      std::size_t j = i + 1;
      bool negated = j < p.size() && p[j] == '^';
      if (negated) ++j;
      std::vector<ClassItem> items;
      bool first = true;
      while (j < p.size() && (p[j] != ']' || first)) {
        ClassItem item = class_item(p, j);
        j += item.text.size();
        first = false;
        // "a-z": a range between two literals; a "-" anywhere else is a literal.
        if (item.kind == ClassItem::Literal && j + 1 < p.size() && p[j] == '-' && p[j + 1] != ']') {
          ClassItem end = class_item(p, j + 1);
          if (end.kind == ClassItem::Literal) {
            std::size_t stop = j + 1 + end.text.size();
            item = {ClassItem::Range, p.substr(j - item.text.size(), stop - (j - item.text.size()))};
            j = stop;
          }
        }
        items.push_back(item);
      }
      if (j >= p.size()) {
        // No closing "]": RE2 refuses the pattern, so its rest is taken as it is.
        all(p.substr(i));
        break;
      }
      out.syntax += p.substr(i, j + 1 - i);
      std::vector<std::string> kept;       // the items other than the negated shorthands, rebuilt
      std::vector<std::string_view> left;  // the classes that the negated shorthands leave out
      for (const auto& item : items) {
        if (item.kind == ClassItem::Negated) {
          left.push_back(unicode_class(item.letter));
        } else {
          kept.push_back(rebuilt_item(item));
        }
      }
      std::string rest = join(kept, "");
      if (left.empty()) {
        // Kept as written, with the Unicode forms of "\d", "\w" and "\s".
        std::string cls = negated ? "[^" : "[";
        for (const auto& item : items) {
          cls += item.kind == ClassItem::Shorthand ? std::string(unicode_class(item.letter)) : std::string(item.text);
        }
        cls += "]";
        out.re2 += cls;
        out.pcre2 += cls;
      } else if (!negated) {
        // [a\W]: any of the listed characters, or any character outside the left-out class.
        std::vector<std::string> alternatives;
        if (!rest.empty()) alternatives.push_back("[" + rest + "]");
        for (auto l : left) alternatives.push_back("[^" + std::string(l) + "]");
        std::string cls = alternatives.size() == 1 ? alternatives[0] : "(?:" + join(alternatives, "|") + ")";
        out.re2 += cls;
        out.pcre2 += cls;
      } else if (rest.empty() && left.size() == 1) {
        // [^\W]: the class itself.
        std::string cls = "[" + std::string(left[0]) + "]";
        out.re2 += cls;
        out.pcre2 += cls;
      } else {
        // [^\W\d_]: a character in every left-out class and not among the listed ones.
        exact_in_re2 = false;
        out.re2 += "[" + std::string(left[0]) + "]";
        out.pcre2 += "(?:";
        if (!rest.empty()) out.pcre2 += "(?![" + rest + "])";
        for (std::size_t k = 0; k + 1 < left.size(); ++k) out.pcre2 += "(?=[" + std::string(left[k]) + "])";
        out.pcre2 += "[" + std::string(left.back()) + "])";
      }
      i = j;
      continue;
    }
    if (c == '(' && p.substr(i).starts_with("(?<") && i + 3 < p.size() && p[i + 3] != '=' && p[i + 3] != '!') {
      all("(?P<");
      i += 2;
      continue;
    }
    all(p.substr(i, 1));
  }
  if (exact_in_re2) out.pcre2.clear();
  return out;
}

Result<std::string> grep_in_tuned(const session::WorkspaceContext& workspace, const json::Json& args,
                                  const GrepTuning& tuning) {
  std::string pattern = TRY(arg_str(args, "pattern"));
  GrepPattern translated = translate_pattern(pattern);
  RE2::Options options;
  options.set_log_errors(false);
  options.set_case_sensitive(false);
  // The pattern as written is checked first, so an error text quotes the model's own pattern; the
  // Unicode form can still fail alone, on RE2's size limit.
  {
    RE2 syntax(translated.syntax, options);
    if (!syntax.ok()) return fail(syntax.error());
  }
  RE2 line_re(translated.re2, options);
  if (!line_re.ok()) return fail(line_re.error());
  std::unique_ptr<Pcre2Pattern> exact;
  std::unique_ptr<Pcre2Matcher> own_exact;
  if (!translated.pcre2.empty()) {
    exact = TRY(Pcre2Pattern::compile(translated.pcre2));
    own_exact = TRY(Pcre2Matcher::create(*exact));
  }

  std::optional<GlobMatcher> include;
  if (auto glob = arg_opt_str(args, "include")) include = TRY(GlobMatcher::compile(*glob));

  std::optional<RE2> file_re;
  if (whole_file_search_is_safe(pattern)) {
    file_re.emplace("(?m)" + translated.re2, options);
    if (!file_re->ok()) file_re.reset();
  }
  // With PCRE2 deciding, the lines it is asked about stay the ones the whole-file search picks, so
  // that a line on which it gives up fails the search as before.
  std::optional<FoldedLiteral> literal;
  if (tuning.literal_prefilter && exact == nullptr) literal = FoldedLiteral::from_pattern(translated.re2);

  Matchers matchers{line_re, file_re ? &*file_re : nullptr, exact.get(), literal ? &*literal : nullptr,
                    tuning.whole_buffer};
  FileSearch own(matchers, std::move(own_exact));
  Collector collector;
  Files files(workspace, include);
  std::size_t threads = tuning.threads;
  if (threads == 0) threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 12);
  if (threads <= 1) {
    WalkItem item;
    while (files.next(item)) {
      FileResult result;
      own.run(item, result);
      if (!collector.take(result)) break;
    }
  } else {
    ParallelSearch search(matchers, threads, tuning.window);
    search.run(files, collector, own, tuning.inline_files);
  }
  return collector.answer();
}

Result<std::string> grep_in(const session::WorkspaceContext& workspace, const json::Json& args) {
  return grep_in_tuned(workspace, args, GrepTuning{});
}

Result<std::string> grep_execute(const ToolContext& context, const json::Json& args) {
  return grep_in(context.workspace, args);
}

}  // namespace kestrune::tools::fs
