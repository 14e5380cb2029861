#include "platform/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/full_disk.hpp"
#include "platform/temp_lock.hpp"

namespace kestrune::fs {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The parts of `below`, or none (errno EXDEV) when it is absolute or has a ".." part, and none (EINVAL)
// when it holds a NUL byte, where the system would end it.
bool parts_of(const std::filesystem::path& below, std::vector<std::string>& parts) {
  if (has_nul(below.native())) {
    errno = EINVAL;
    return false;
  }
  if (below.is_absolute()) {
    errno = EXDEV;
    return false;
  }
  for (const auto& part : below) {
    const std::string& name = part.native();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      errno = EXDEV;
      return false;
    }
    parts.push_back(name);
  }
  return true;
}

// openat of one name that must be a real folder: a link there gives ELOOP (O_NOFOLLOW with
// O_DIRECTORY reports a link as ENOTDIR on some kernels, so that case is looked at again).
int open_part(int parent, const char* name) {
  // O_DIRECTORY refuses anything else before opening it, so a FIFO or a device there never blocks.
  int fd = ::openat(parent, name, kFolderFlags);
  if (fd < 0 && errno == ENOTDIR) {
    struct stat st;
    const bool seen = ::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    errno = seen && S_ISLNK(st.st_mode) ? ELOOP : seen && !S_ISREG(st.st_mode) ? kNotPlainFile : ENOTDIR;
  }
  return fd;
}

}  // namespace

Fd open_dir_beneath_by_walk(int root, const std::filesystem::path& below, bool create, int mode) {
  std::vector<std::string> parts;
  if (!parts_of(below, parts)) return Fd();
  Fd dir(::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const auto& name : parts) {
    if (!dir) return dir;
    int next = open_part(dir.get(), name.c_str());
    if (next < 0 && errno == ENOENT && create) {
      // Made here relative to the folder already reached; a link that appears meanwhile is refused
      // by the opening that follows, as is anything that is no folder.
      if (::mkdirat(dir.get(), name.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return Fd();
      next = open_part(dir.get(), name.c_str());
    }
    // Something else where a folder is to be made answers as making it would (mkdir -p does so).
    if (next < 0 && errno == ENOTDIR && create) errno = EEXIST;
    dir = Fd(next);
  }
  return dir;
}

Fd open_dir_beneath(int root, const std::filesystem::path& below, bool create, int mode) {
  std::vector<std::string> parts;
  if (!parts_of(below, parts)) return Fd();
  std::string rel;
  for (const auto& name : parts) (rel.empty() ? rel : rel += '/') += name;
  if (rel.empty()) rel = ".";
  open_how how{};
  how.flags = static_cast<unsigned long long>(kFolderFlags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how));
  if (fd >= 0) return Fd(fd);
  // Without openat2 (an old kernel, a filter that forbids it), for folders still to be made and for a
  // folder nested deeper than one path the system takes (a script's tree may be), the walk answers,
  // one name at a time; it also tells a link (ELOOP) from a part that is no folder.
  if (errno == ENOSYS || errno == EPERM || errno == E2BIG || errno == EAGAIN || errno == ENOTDIR ||
      errno == ELOOP || errno == EXDEV || errno == ENAMETOOLONG || (errno == ENOENT && create)) {
    return open_dir_beneath_by_walk(root, below, create, mode);
  }
  return Fd();
}

bool stat_at(int dir, const std::string& name, struct ::stat& st) {
  if (has_nul(name)) {
    errno = EINVAL;
    return false;
  }
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

Fd open_file_at(int dir, const std::string& name, int flags, int mode, bool single_link) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    errno = EXDEV;
    return Fd();
  }
  if (has_nul(name)) {
    errno = EINVAL;
    return Fd();
  }
  // Looked at first, so that a device or a FIFO is never even opened (opening one can block or have
  // effects of its own); the open below then checks again what it got.
  struct stat st;
  if (stat_at(dir, name, st)) {
    if (S_ISLNK(st.st_mode)) {
      errno = ELOOP;
      return Fd();
    }
    if (S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      return Fd();
    }
    if (!S_ISREG(st.st_mode)) {
      errno = kNotPlainFile;
      return Fd();
    }
  } else if (errno != ENOENT || (flags & O_CREAT) == 0) {
    return Fd();
  }
  const bool truncate = (flags & O_TRUNC) != 0;
  const int open_flags = (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  Fd fd(::openat(dir, name.c_str(), open_flags, static_cast<mode_t>(mode)));
  if (!fd) {
    // O_NOFOLLOW reports a link made meanwhile as ELOOP; a FIFO opened for writing without a reader
    // as ENXIO: both are what the check above would have said.
    if (errno == ENXIO) errno = kNotPlainFile;
    return fd;
  }
  if (::fstat(fd.get(), &st) != 0) return Fd();
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : kNotPlainFile;
    return Fd();
  }
  if (single_link && st.st_nlink > 1) {
    errno = EMLINK;
    return Fd();
  }
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  if (truncate && ::ftruncate(fd.get(), 0) != 0) return Fd();
  return fd;
}

Result<std::string> read_file_at(int dir, const std::string& name, int* err, bool single_link) {
  Fd fd = open_file_at(dir, name, O_RDONLY, 0, single_link);
  int e = 0;
  std::string out;
  if (!fd) {
    e = errno;
  } else {
    struct stat st;
    if (::fstat(fd.get(), &st) == 0) out.reserve(static_cast<std::size_t>(st.st_size) + 1);
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        e = errno;
        break;
      }
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  if (err != nullptr) *err = e;
  if (e != 0) return fail(os_error_text(e));
  return out;
}

std::filesystem::path path_in(int dir, const std::string& name) {
  return std::filesystem::path("/proc/self/fd") / std::to_string(dir) / name;
}

Status write_file_atomic_at(int dir, const std::string& name, std::string_view bytes, int mode) {
  if (on_full_disk_at(dir, name)) return fail(os_error_text(ENOSPC));
  std::string tmp = temp_file_name();
  int fd = -1;
  // Held while written, so that the start-up sweep of another instance leaves it alone.
  for (;;) {
    fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return fail(os_error_text(errno));
    if (hold_temp(fd)) break;
    ::close(fd);
    tmp = temp_file_name();
  }
  auto abandon = [&](int err) {
    ::close(fd);
    ::unlinkat(dir, tmp.c_str(), 0);
    return fail(os_error_text(err));
  };
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return abandon(errno);
  if (!write_all(fd, bytes)) return abandon(errno);
  if (::fsync(fd) != 0) return abandon(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlinkat(dir, tmp.c_str(), 0);
    return fail(os_error_text(err));
  }
  if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
    int err = errno;
    ::unlinkat(dir, tmp.c_str(), 0);
    return fail(os_error_text(err));
  }
  // Make the rename itself durable.
  ::fsync(dir);
  return {};
}

}  // namespace kestrune::fs
