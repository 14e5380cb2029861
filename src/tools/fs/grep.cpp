#include "tools/fs/grep.hpp"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "tools/fs/fs_tools.hpp"
#include "tools/fs/glob.hpp"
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

// One buffer for all files of a search, grown as needed and never cleared, so a small file costs only
// its own bytes.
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
  }
  ::close(fd);
  if (got > kFileSizeLimit) return std::nullopt;
  return std::string_view(data, got);
}

struct Search {
  const RE2& line_re;
  const RE2* file_re;  // none when a whole-file search could miss a line's match
  std::vector<std::string>& results;

  // Adds the matching lines of a file that is valid UTF-8 (others are skipped); false once the match
  // limit is reached.
  bool file(const std::string& display, std::string_view text) {
    if (text.empty()) return true;
    bool whole = file_re != nullptr && std::memchr(text.data(), '\r', text.size()) == nullptr;
    // A file without a single candidate match gives no lines whether it is UTF-8 or not, so the
    // UTF-8 check (which costs more than the search) is made only for files that have one.
    if (whole && !file_re->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED,
                                 nullptr, 0)) {
      return true;
    }
    if (!valid_utf8_fast(text.data(), text.size())) return true;
    std::size_t pos = 0;  // start of the next line to look at
    std::size_t line_no = 1;
    while (pos < text.size()) {
      std::size_t start = pos;
      if (whole) {
        // Jump to the line of the next match in the rest of the file; a line that matches alone is
        // never skipped, since such a match is also one of the whole text.
        re2::StringPiece found;
        if (!file_re->Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED, &found,
                            1)) {
          return true;
        }
        std::size_t at = static_cast<std::size_t>(found.data() - text.data());
        const void* nl = at > pos ? ::memrchr(text.data() + pos, '\n', at - pos) : nullptr;
        if (nl != nullptr) start = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1;
        // A match after the final line feed lies on no line: the file ends there.
        if (start >= text.size()) return true;
        line_no += static_cast<std::size_t>(std::count(text.data() + pos, text.data() + start, '\n'));
      }
      const void* nl = std::memchr(text.data() + start, '\n', text.size() - start);
      std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
      std::string_view line = text.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), line_re)) {
        results.push_back(fmt::format("{}:{}: {}", display, line_no, clip_output(text::trim(line), kLineClip)));
        if (results.size() >= kMatchLimit) {
          results.push_back(kStopNotice);
          return false;
        }
      }
      pos = end + 1;
      ++line_no;
    }
    return true;
  }
};

}  // namespace

std::string translate_pattern(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 16);
  bool in_class = false;
  bool class_fresh = false;  // just after "[" or "[^": a "]" here is a literal
  for (std::size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (!in_class && p.substr(i).starts_with("\\Q")) {
      // A quoted literal stays as it is, up to its "\E" or the end.
      std::size_t close = p.find("\\E", i + 2);
      std::size_t stop = close == std::string_view::npos ? p.size() : close + 2;
      out += p.substr(i, stop - i);
      i = stop - 1;
      continue;
    }
    if (c == '\\' && i + 1 < p.size()) {
      char e = p[i + 1];
      ++i;
      class_fresh = false;
      bool lower = e == 'd' || e == 'w' || e == 's';
      bool upper = e == 'D' || e == 'W' || e == 'S';
      if (lower && in_class) {
        out += unicode_class(e);
      } else if (lower) {
        out += "[" + std::string(unicode_class(e)) + "]";
      } else if (upper && !in_class) {
        out += "[^" + std::string(unicode_class(e)) + "]";
      } else {
        out += c;
        out += e;
      }
      continue;
    }
    if (in_class) {
      if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
        std::size_t close = p.find(":]", i + 2);
        if (close != std::string_view::npos) {
          out += p.substr(i, close + 2 - i);
          i = close + 1;
          class_fresh = false;
          continue;
        }
      }
      if (c == ']' && !class_fresh) in_class = false;
      class_fresh = c == '^' && class_fresh && out.back() == '[';
      out += c;
      continue;
    }
    if (c == '[') {
      in_class = true;
      class_fresh = true;
      out += c;
      continue;
    }
    if (c == '(' && p.substr(i).starts_with("(?<") && i + 3 < p.size() && p[i + 3] != '=' && p[i + 3] != '!') {
      out += "(?P<";
      i += 2;
      continue;
    }
    out += c;
  }
  return out;
}

Result<std::string> grep_in(const session::WorkspaceContext& workspace, const json::Json& args) {
  std::string pattern = TRY(arg_str(args, "pattern"));
  std::string translated = translate_pattern(pattern);
  RE2::Options options;
  options.set_log_errors(false);
  options.set_case_sensitive(false);
  RE2 line_re(translated, options);
  if (!line_re.ok()) return fail(line_re.error());

  std::optional<GlobMatcher> include;
  if (auto glob = arg_opt_str(args, "include")) include = TRY(GlobMatcher::compile(*glob));

  std::optional<RE2> file_re;
  if (whole_file_search_is_safe(pattern)) {
    file_re.emplace("(?m)" + translated, options);
    if (!file_re->ok()) file_re.reset();
  }

  std::vector<std::string> results;
  Search search{line_re, file_re ? &*file_re : nullptr, results};
  Buffer buffer;
  WorkspaceWalk walk(workspace);
  WalkItem item;
  while (walk.next(item)) {
    // Unlike glob, the file name is tried whatever the pattern holds: kept as the tool always did.
    if (include && !include->matches(item.display) && !include->matches(file_name_of(item.display))) continue;
    auto text = read_small_file(item.path, buffer);
    if (!text) continue;
    if (!search.file(item.display, *text)) break;
  }
  if (results.empty()) return std::string(kNoMatches);
  std::string out;
  for (std::size_t k = 0; k < results.size(); ++k) {
    if (k > 0) out += '\n';
    out += results[k];
  }
  return out;
}

Result<std::string> grep_execute(const ToolContext& context, const json::Json& args) {
  return grep_in(context.workspace, args);
}

}  // namespace kestrune::tools::fs
