/*
 * Opens a checked text file without following a link at its end and reads it whole under a size
 * bound, for the read and edit tools. open_checked_file, open_found and open_hidden_checked each
 * return an OpenedFile that owns its descriptor and records either what fstat said of it or why
 * the open failed. read_named then turns that record into the bytes or into one error text, and
 * decode_text makes those bytes UTF-8 for display.
 */
#include "tools/fs/read_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/beneath.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "session/entry_state.hpp"
#include "session/hidden_folder.hpp"
#include "tools/fs/closed.hpp"
#include "tools/fs/support.hpp"

namespace kestrune::tools::fs {

// Setting other.fd to -1 leaves the moved-from object nothing to close, so one descriptor is never
// closed twice; move assignment is deleted.
OpenedFile::OpenedFile(OpenedFile&& other) noexcept
    : fd(other.fd),
      error(other.error),
      refusal(std::move(other.refusal)),
      is_dir(other.is_dir),
      special(other.special),
      size(other.size) {
  other.fd = -1;
}

OpenedFile::~OpenedFile() {
  if (fd >= 0) ::close(fd);
}

OpenedFile open_checked_file(const std::filesystem::path& path) {
  OpenedFile file;
  // O_NONBLOCK: a fifo at that place does not hang the run; O_NOFOLLOW: a link put there after the
  // check is refused rather than followed.
  file.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  struct stat st;
  // A failed open still says whether a folder lies there. Since stat follows links, is_dir is also
  // set for a folder reached through one, and read_opened_file then answers with the folder text
  // before the open's errno.
  if (file.fd < 0) {
    file.error = errno;
    file.is_dir = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    return file;
  }
  if (::fstat(file.fd, &st) != 0) {
    file.error = errno;
    ::close(file.fd);
    file.fd = -1;
    return file;
  }
  file.is_dir = S_ISDIR(st.st_mode);
  file.size = static_cast<std::uint64_t>(st.st_size);
  // The mode's type bits are kept in special so read_named can name the kind; the descriptor is
  // closed and fd set to -1, so nothing is read from it.
  if (!S_ISREG(st.st_mode) && !file.is_dir) {
    // A device, fifo or socket is no text file: refused as the system refuses reading a folder.
    file.error = EINVAL;
    file.special = static_cast<unsigned>(st.st_mode & S_IFMT);
    ::close(file.fd);
    file.fd = -1;
  }
  return file;
}

OpenedFile open_found(const Found& found) {
  if (!found.sandbox) return open_checked_file(found.canonical);
  OpenedFile file;
  // A copy that a second name reaches is refused too: the other name may be a file of the user's
  // elsewhere, which a prepared folder wants read as the model's own copy.
  kestrune::fs::Fd fd = kestrune::fs::open_file_at(found.folder.get(), found.name, O_RDONLY, 0600, true);
  if (!fd) {
    file.error = errno;
    file.is_dir = file.error == EISDIR;
    // Swapped for a link or a FIFO since it was looked at: refused as one found there at first.
    if (session::is_hidden_refusal(file.error))
      file.refusal = session::hidden_folder_error(found.path, file.error);
    return file;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    file.error = errno;
    return file;
  }
  file.size = static_cast<std::uint64_t>(st.st_size);
  file.fd = fd.release();
  return file;
}

OpenedFile open_hidden_checked(const std::filesystem::path& root, const std::filesystem::path& path) {
  OpenedFile file;
  int err = 0;
  auto fd = session::open_kept_for_reading(root, path, &err);
  if (!fd) {
    file.error = err;
    file.is_dir = err == EISDIR;
    if (session::is_hidden_refusal(err)) file.refusal = fd.error();
    return file;
  }
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) {
    file.error = errno;
    return file;
  }
  // The refusal is set with EMLINK so the answer is the hidden-folder text; fd stays -1 here, so
  // nothing is read.
  if (st.st_nlink > 1) {
    file.error = EMLINK;
    file.refusal = session::hidden_folder_error(path, EMLINK);
    return file;
  }
  file.size = static_cast<std::uint64_t>(st.st_size);
  file.fd = fd->release();
  return file;
}

namespace {

constexpr std::string_view kTooLarge = "файл слишком большой (";

}  // namespace

Result<std::string> read_opened_file(const OpenedFile& file, std::uint64_t limit) {
  if (file.is_dir) return fail(kestrune::fs::os_error_text(EISDIR));
  if (!file.refusal.empty()) return fail(file.refusal);
  if (file.fd < 0) return fail(kestrune::fs::os_error_text(file.error));
  auto too_large = [](std::uint64_t size) {
    return fail(std::string(kTooLarge) + size_text(size) + ") — прочитай его через python");
  };
  if (file.size > limit) return too_large(file.size);
  std::string out;
  // The buffer is one byte larger than the stated size, so a file read to that size leaves room
  // for the pread that returns 0, and a file that grew meanwhile fills it and makes it grow. For
  // example, size 10 gives 11 bytes: 10 are read, the next pread returns 0, and the result is cut
  // to 10.
  out.resize(static_cast<std::size_t>(file.size) + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      // Growth doubles the buffer but stops at limit + 1, so a file that keeps growing is read at
      // most one byte past the limit before it is refused as too large.
      if (out.size() > limit) return too_large(out.size());
      out.resize(std::min<std::uint64_t>(out.size() * 2, limit + 1));
    }
    ssize_t n = ::pread(file.fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(kestrune::fs::os_error_text(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) return too_large(got);
  out.resize(got);
  return out;
}

std::string decode_text(std::string_view bytes) {
  if (kestrune::fs::valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char b : bytes) {
    unsigned char c = static_cast<unsigned char>(b);
    if (c < 0x80) {
      out += b;
    } else if (c >= 0xC0) {
      // Bytes 0xC0..0xFF map in order onto U+0410..U+044F; for example, 0xC5 becomes U+0415.
      text::append_utf8(out, static_cast<char32_t>(0x0410 + (c - 0xC0)));
    } else if (c == 0xA8) {
      text::append_utf8(out, U'\u0401');
    } else if (c == 0xB8) {
      text::append_utf8(out, U'\u0451');
    } else {
      out += '?';
    }
  }
  return out;
}

Result<std::string> read_named(const OpenedFile& file, std::string_view shown) {
  // special is checked first because such an entry's descriptor was already closed, and
  // read_opened_file would answer only with the EINVAL text.
  if (file.special != 0)
    return fail("Не удалось прочитать «" + std::string(shown) + "»: это " +
                std::string(kind_words(file.special)) +
                ", а не обычный файл — текста, который можно прочитать, в нём нет");
  auto bytes = read_opened_file(file, kReadSizeLimit);
  // A success, a hidden-folder refusal and the too-large text (known by its kTooLarge prefix) pass
  // through unchanged; only a system error text gets the shown name in front.
  if (bytes || !file.refusal.empty() || bytes.error().starts_with(kTooLarge)) return bytes;
  return fail("Не удалось прочитать «" + std::string(shown) + "»: " + bytes.error());
}

}  // namespace kestrune::tools::fs
