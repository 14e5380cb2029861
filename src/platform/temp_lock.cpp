#include "platform/temp_lock.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace kestrune::fs {

bool take_unheld(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return errno != EWOULDBLOCK;
  }
  return true;
}

bool hold_temp(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return true;  // no locks here (some network file systems): nothing to race with
  }
  // A sweep that got the lock first has unlinked it while holding the lock.
  struct stat st;
  return ::fstat(fd, &st) != 0 || st.st_nlink > 0;
}

void remove_tree(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> folders{path};
  for (std::size_t i = 0; i < folders.size(); ++i) {
    int fd = ::open(folders[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      continue;
    }
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode))
        folders.push_back(folders[i] / e->d_name);
      else
        ::unlinkat(::dirfd(d), e->d_name, 0);
    }
    ::closedir(d);
  }
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) ::rmdir(it->c_str());
}

bool remove_unheld_temp(int dir, const char* name, long long before_ns) {
  struct stat st;
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  const bool folder = S_ISDIR(st.st_mode);
  if (!folder && !S_ISREG(st.st_mode)) return false;
  const long long modified = static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  if (modified >= before_ns) return false;
  int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
  if (fd < 0) return false;
  bool removed = false;
  struct stat held;
  // The lock is kept until the name is gone: a writer that opened it just now waits for it, then
  // sees the file unlinked and makes another.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 &&
      ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == held.st_dev &&
      st.st_ino == held.st_ino) {
    if (folder) {
      // Emptied through its path below the folder `dir` (which is named by /proc/self/fd).
      remove_tree(std::filesystem::path("/proc/self/fd") / std::to_string(dir) / name);
      removed = ::unlinkat(dir, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
    } else {
      removed = ::unlinkat(dir, name, 0) == 0;
    }
  }
  ::close(fd);
  return removed;
}

}  // namespace kestrune::fs
