#include "tools/fs/grep_file_search.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/text.hpp"
#include "tools/fs/support.hpp"

namespace kestrune::tools::fs {
namespace {

constexpr std::size_t kFileSizeLimit = 4'194'304;
constexpr std::size_t kLineClip = 300;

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

// Reads a regular file of at most the size limit; none to skip the file, with `denied` set when the
// system refused to open it for want of rights.
std::optional<std::string_view> read_small_file(const std::string& path, Buffer& buffer, bool& denied) {
  // O_NOFOLLOW: the walk saw a regular file; a link put in its place is not followed. O_NONBLOCK: a
  // fifo put there does not hang the search.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    denied = errno == EACCES || errno == EPERM;
    return std::nullopt;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kFileSizeLimit) {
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

}  // namespace

FileSearch::FileSearch(const Matchers& m, std::unique_ptr<LinearMatcher> engine)
    : m_(m), engine_(std::move(engine)) {
  if (engine_ == nullptr) {
    auto created = LinearMatcher::create(m_.pattern);
    if (created) {
      engine_ = std::move(*created);
    } else {
      engine_error_ = created.error();
    }
  }
}

void FileSearch::run(const WalkItem& item, FileResult& out) {
  if (m_.stopped()) return;
  bool denied = false;
  auto read = read_small_file(item.path, buffer_, denied);
  if (!read && denied) out.denied = true;
  if (!read || read->empty()) return;
  // The buffer is this thread's own: the text may be changed in place.
  char* data = const_cast<char*>(read->data());
  std::size_t size = read->size();
  // A byte-order mark (a CSV saved as "UTF-8 with BOM") is no text of the first line: `^` matches
  // right after it, and the line is shown without it.
  if (size >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0) {
    data += 3;
    size -= 3;
    if (size == 0) return;
  }
  if (m_.literal != nullptr) return by_literal(item.display, data, size, out);
  // Lines end at "\n"; the "\r" of a "\r\n" goes with it, and any other "\r" (one ending the file
  // included) stays in its line, for the whole-file search and the line by line one alike.
  if (std::memchr(data, '\r', size) != nullptr) size = drop_cr_before_lf(data, size);
  by_lines(item.display, std::string_view(data, size), m_.line_form != LineForm::None, out);
}

bool FileSearch::add(FileResult& out, const std::string& display, std::size_t line_no,
                     std::string_view line) {
  out.lines.push_back(fmt::format("{}:{}: {}", display, line_no, clip_output(text::trim(line), kLineClip)));
  return out.lines.size() < kMatchLimit;
}

bool FileSearch::line_matches(std::string_view line, bool found, FileResult& out) {
  if (found && m_.line_form == LineForm::Exact) return true;
  std::optional<bool> matches;
  if (engine_ != nullptr) matches = engine_->matches(line);
  if (!matches) {
    out.error = engine_ == nullptr ? engine_error_ : LinearMatcher::kFailed;
    return false;
  }
  return *matches;
}

void FileSearch::by_literal(const std::string& display, char* data, std::size_t size, FileResult& out) {
  std::string_view text(data, size);
  std::optional<bool> valid;  // whether the file is UTF-8, once a line matched
  std::size_t pos = 0;        // start of the next line to look at
  std::size_t counted = 0;    // the line feeds before this position are counted in `line_no`
  std::size_t line_no = 1;
  std::size_t candidates = 0;  // lines looked at
  bool can_switch = m_.line_form != LineForm::None;
  while (pos < text.size()) {
    if (m_.stopped()) return;
    if (can_switch && candidates >= kDenseCandidates && pos < candidates * kDenseSpacing) {
      line_no += count_byte(text.data() + counted, pos - counted, '\n');
      std::size_t rest = drop_cr_before_lf(data + pos, size - pos);
      return by_lines(display, std::string_view(data, pos + rest), true, out, pos, line_no, valid);
    }
    std::size_t at = m_.literal->find(text, pos);
    if (at == FoldedLiteral::npos) return;
    std::size_t start = pos;
    if (const void* nl = at > pos ? ::memrchr(text.data() + pos, '\n', at - pos) : nullptr) {
      start = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1;
    }
    const void* nl = std::memchr(text.data() + at, '\n', text.size() - at);
    std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
    std::string_view line = text.substr(start, end - start);
    // Only the "\r" of a "\r\n": one that ends the file stays.
    if (nl != nullptr && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++candidates;
    bool matches = line_matches(line, false, out);
    if (out.error) return;
    if (matches) {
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

bool FileSearch::literal_ahead(std::string_view text, std::size_t from) const {
  return m_.literal == nullptr || m_.literal->find(text, from) != FoldedLiteral::npos;
}

std::optional<std::size_t> FileSearch::line_form_end(std::string_view text, std::size_t from,
                                                     FileResult& out) {
  std::optional<std::size_t> end;
  if (engine_ != nullptr) end = engine_->line_form_end(text, from);
  if (!end) out.error = engine_ == nullptr ? engine_error_ : LinearMatcher::kFailed;
  return end;
}

void FileSearch::by_lines(const std::string& display, std::string_view text, bool whole, FileResult& out,
                          std::size_t from, std::size_t line_no, std::optional<bool> valid) {
  // A file without a single match of the line form gives no lines whether it is UTF-8 or not, so the
  // UTF-8 check (which costs more than the search) is made only for files that have one.
  std::optional<std::size_t> next_end;  // the end of the line form's next match, when found ahead
  if (whole) {
    if (!literal_ahead(text, from)) return;
    next_end = line_form_end(text, from, out);
    if (!next_end || *next_end == LinearMatcher::npos) return;
  }
  if (!valid) valid = valid_utf8_fast(text.data(), text.size());
  if (!*valid) return;
  std::size_t pos = from;  // start of the next line to look at
  while (pos < text.size()) {
    if (m_.stopped()) return;
    std::size_t start = pos;
    if (whole) {
      // Jump to the line of the next match in the rest of the file. The match that ends first ends on
      // or before every line that the pattern matches, so no such line is skipped; a match that ends
      // right before a line feed ends on the line that the line feed ends.
      if (!next_end) {
        if (!literal_ahead(text, pos)) return;
        next_end = line_form_end(text, pos, out);
        if (!next_end || *next_end == LinearMatcher::npos) return;
      }
      std::size_t at = *next_end;
      next_end.reset();
      const void* nl = at > pos ? ::memrchr(text.data() + pos, '\n', at - pos) : nullptr;
      if (nl != nullptr) start = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1;
      // A match after the final line feed lies on no line: the file ends there.
      if (start >= text.size()) return;
      line_no += count_byte(text.data() + pos, start - pos, '\n');
    }
    const void* nl = std::memchr(text.data() + start, '\n', text.size() - start);
    std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
    std::string_view line = text.substr(start, end - start);
    bool matches = line_matches(line, whole, out);
    if (out.error) return;
    if (matches && !add(out, display, line_no, line)) return;
    pos = end + 1;
    ++line_no;
  }
}

}  // namespace kestrune::tools::fs
