/*
 * Unpacks a gzip-compressed tar archive into an existing folder with libarchive, reporting
 * progress as a per cent of the compressed file's bytes read. read_source feeds libarchive from
 * the file descriptor through a ProgressReader, which calls the callback each time the whole per
 * cent changes. Every entry is checked before it is written: its name must be relative without
 * "..", a symbolic link's target must not climb above the root, a hard link must not pass through
 * a link, and only files, folders and links are accepted. Each name is then prefixed with the
 * canonical destination, and once everything is written, every link on disk is resolved once more
 * to confirm it stays inside.
 */
#include "app/pyenv_unpack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/fs.hpp"

namespace kestrune::app {
namespace stdfs = std::filesystem;

void ProgressReader::count(std::uint64_t n) {
  read += n;
  if (total == 0) return;
  // The 128-bit product keeps read * 100 from overflowing on very large files; for example, 32768
  // read of 65536 gives 50, and a later call that still gives 50 reports nothing.
  auto pct = static_cast<std::uint64_t>(static_cast<unsigned __int128>(read) * 100 / total);
  if (pct == last) return;
  last = pct;
  if (callback) callback(pct);
}

namespace {

constexpr std::size_t kBufferSize = 64 * 1024;

struct Source {
  ProgressReader reader;
  std::vector<char> buffer = std::vector<char>(kBufferSize);
};

// libarchive's read callback: it waits the test delay first, retries reads interrupted by a
// signal, and returns 0 at end of file, which libarchive takes as the end of input; the returned
// block stays valid because the buffer lives in Source.
la_ssize_t read_source(struct archive* a, void* client, const void** out) {
  auto* src = static_cast<Source*>(client);
  if (src->reader.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(src->reader.delay_ms));
  ssize_t n;
  do {
    n = ::read(src->reader.inner, src->buffer.data(), src->buffer.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    int err = errno;
    // Stored on the archive so that error_of later reports the system's text for the failed read.
    archive_set_error(a, err, "%s", fs::os_error_text(err).c_str());
    return -1;
  }
  src->reader.count(static_cast<std::uint64_t>(n));
  *out = src->buffer.data();
  return n;
}

struct ArchiveDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct DiskDeleter {
  void operator()(struct archive* a) const { archive_write_free(a); }
};

std::string error_of(struct archive* a) {
  const char* e = archive_error_string(a);
  return e && *e ? e : "unknown archive error";
}

// A name inside the archive must stay inside the folder: relative and without "..".
std::optional<std::string> check_name(std::string_view name) {
  if (name.empty()) return "Empty path";
  if (name.front() == '/') return fmt::format("Path is absolute: {}", fs::lossy_utf8(name));
  // Checked by component, so "a/../b" is refused while "a/..b" and "./x" pass.
  for (const auto& part : stdfs::path(name)) {
    if (part == "..") return fmt::format("Path contains '..': {}", fs::lossy_utf8(name));
  }
  return std::nullopt;
}

// A link's target, read from the link's own folder, must not climb above the root.
bool target_stays_inside(std::string_view entry_name, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  // The depth starts at the number of folders the link sits in: for "lib/x/link", "../../y" comes
  // back to 0 and is accepted, while "../../../y" reaches -1 and is refused.
  long depth = 0;
  for (const auto& part : stdfs::path(entry_name).parent_path()) {
    if (part == "." || part.empty()) continue;
    ++depth;
  }
  for (const auto& part : stdfs::path(target)) {
    if (part == "." || part.empty()) continue;
    depth += part == ".." ? -1 : 1;
    if (depth < 0) return false;
  }
  return true;
}

// A comparison by component rather than by string, so "/a/bc" does not count as inside "/a/b".
bool inside(const stdfs::path& p, const stdfs::path& root) {
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (q == p.end() || *q != *r) return false;
  }
  return true;
}

// True when some folder on the way to `rel` under `root` is a link already on disk.
bool passes_through_link(const stdfs::path& root, const stdfs::path& rel) {
  // Entries are written in archive order, so a link that an earlier entry made is already on disk
  // when a later entry is checked.
  stdfs::path at = root;
  std::error_code ec;
  for (const auto& part : rel.parent_path()) {
    at /= part;
    if (stdfs::is_symlink(stdfs::symlink_status(at, ec))) return true;
  }
  return false;
}

// After the fact, following links the way the system does: every link must resolve inside the root
// (a chain of links can climb out where each link alone looked harmless).
std::optional<std::string> check_links(const stdfs::path& root) {
  std::error_code ec;
  stdfs::recursive_directory_iterator it(root, stdfs::directory_options::none, ec);
  // An error while walking ends the loop, and the check after it reports the error.
  for (; !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    auto target = stdfs::read_symlink(it->path(), ec);
    if (ec) return fs::os_error_text(ec);
    // weakly_canonical follows links as they lie on disk, so a chain of links is followed to its
    // end.
    auto resolved = stdfs::weakly_canonical(it->path().parent_path() / target, ec);
    if (ec || !inside(resolved, root)) {
      return fmt::format("Link leads out of the folder: {} -> {}",
                         fs::display(it->path().lexically_relative(root)), fs::display(target));
    }
  }
  if (ec) return fs::os_error_text(ec);
  return std::nullopt;
}

std::expected<void, UnpackError> unpack_error(std::string text) {
  return std::unexpected(UnpackError{false, std::move(text)});
}

}  // namespace

std::expected<void, UnpackError> unpack_archive(const stdfs::path& archive, const stdfs::path& dest,
                                                ProgressCallback on_progress, std::uint64_t delay_ms) {
  int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  // Only this failure is marked as an opening error; every later one comes through unpack_error
  // with the flag false.
  if (fd < 0) return std::unexpected(UnpackError{true, fs::os_error_text(errno)});
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};

  Source src;
  src.reader.callback = std::move(on_progress);
  src.reader.inner = fd;
  src.reader.delay_ms = delay_ms;
  struct stat st {};
  // With an unknown or zero size, total stays 0 and count reports no progress.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) src.reader.total = static_cast<std::uint64_t>(st.st_size);

  // The destination without links on its way, so that the secure-extraction check of libarchive,
  // which refuses to write through any link, looks only at what the archive itself makes.
  std::error_code ec;
  // canonical needs the destination to exist already; the caller creates it.
  stdfs::path root = stdfs::canonical(dest, ec);
  if (ec) return unpack_error(fs::os_error_text(ec));

  std::unique_ptr<struct archive, ArchiveDeleter> in(archive_read_new());
  std::unique_ptr<struct archive, DiskDeleter> out(archive_write_disk_new());
  if (!in || !out) return unpack_error("out of memory");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // Absolute names are refused by check_name before the destination is put in front of them; the
  // destination itself is absolute, which the library's own absolute-path flag would refuse.
  archive_write_disk_set_options(
      out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  // No close callback is passed: the descriptor belongs to closer, which is declared before the
  // archive handles and is therefore destroyed after they are freed.
  if (archive_read_open(in.get(), &src, nullptr, read_source, nullptr) != ARCHIVE_OK) {
    return unpack_error(error_of(in.get()));
  }

  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // Warnings pass; only failed and fatal results end the unpacking.
    if (r < ARCHIVE_WARN) return unpack_error(error_of(in.get()));

    const char* raw_name = archive_entry_pathname(entry);
    std::string name = raw_name ? raw_name : "";
    if (auto bad = check_name(name)) return unpack_error(*bad);
    const char* hardlink = archive_entry_hardlink(entry);
    auto type = archive_entry_filetype(entry);
    if (hardlink) {
      if (auto bad = check_name(hardlink)) return unpack_error(*bad);
      if (passes_through_link(root, hardlink) ||
          stdfs::is_symlink(stdfs::symlink_status(root / hardlink, ec))) {
        return unpack_error(fmt::format("Hard link through a link: {} -> {}", fs::lossy_utf8(name),
                                        fs::lossy_utf8(hardlink)));
      }
      // The link's target must be rebased onto the root just as its own name is, or it would be
      // resolved relative to the working directory.
      archive_entry_set_hardlink(entry, (root / hardlink).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !target_stays_inside(name, target)) {
        return unpack_error(fmt::format("Link leads out of the folder: {} -> {}", fs::lossy_utf8(name),
                                        fs::lossy_utf8(target ? target : "")));
      }
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return unpack_error(fmt::format("Unsupported entry type: {}", fs::lossy_utf8(name)));
    }
    // Prefixed only after the checks above, which work on the name as it stands in the archive.
    archive_entry_set_pathname(entry, (root / name).c_str());

    r = archive_write_header(out.get(), entry);
    if (r < ARCHIVE_WARN) return unpack_error(error_of(out.get()));
    // Folders, links and empty files carry no data blocks.
    if (archive_entry_size(entry) > 0) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        r = archive_read_data_block(in.get(), &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return unpack_error(error_of(in.get()));
        if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN) {
          return unpack_error(error_of(out.get()));
        }
      }
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) return unpack_error(error_of(out.get()));
  }
  // Folder times are set at the close, after their contents were written.
  if (archive_write_close(out.get()) < ARCHIVE_WARN) return unpack_error(error_of(out.get()));
  if (auto bad = check_links(root)) return unpack_error(*bad);
  return {};
}

}  // namespace kestrune::app
