// Which files a script wrote: the sandbox folder it works in is walked before and after the run and
// the two lists of modification times are compared. The walk starts from the workspace's hidden
// folder and never follows a link: a link found below the sandbox is reported, and no FIFO, socket or
// device is ever opened.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "platform/beneath.hpp"
#include "platform/fs.hpp"
#include "session/hidden_folder.hpp"
#include "tools/python/python_tool.hpp"

namespace kestrune::tools::python {

namespace stdfs = std::filesystem;

namespace {

// A file's modification time as the file system library gives it.
stdfs::file_time_type modified(const struct stat& st) {
  const std::chrono::sys_time<std::chrono::nanoseconds> at{std::chrono::seconds(st.st_mtim.tv_sec) +
                                                           std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
  return std::chrono::time_point_cast<stdfs::file_time_type::duration>(std::chrono::file_clock::from_sys(at));
}

}  // namespace

Result<FileSnapshot> sandbox_files(const stdfs::path& root, const stdfs::path& folder, bool strict) {
  fs::Fd top = session::open_hidden_fd(root, folder, false);
  if (!top) return fail(session::hidden_folder_error(folder, errno));
  DIR* first = ::fdopendir(top.get());
  if (first == nullptr) return fail(fs::os_error_text(errno));
  top.release();
  struct Level {
    DIR* dir;
    std::string prefix;  // the key prefix of its entries, "" or ending in "/"
    stdfs::path path;    // the folder as named on disk
  };
  // One open folder per level of the path being walked, so a deep tree stays off the call stack and
  // every folder is entered from its parent, never by its path.
  std::vector<Level> stack;
  stack.push_back({first, "", folder});
  auto give_up = [&](std::string why) -> Result<FileSnapshot> {
    for (auto& level : stack) ::closedir(level.dir);
    return fail(std::move(why));
  };
  FileSnapshot files;
  while (!stack.empty()) {
    Level& level = stack.back();
    errno = 0;
    struct dirent* entry = ::readdir(level.dir);
    if (entry == nullptr) {
      if (errno != 0 && strict) return give_up(fs::os_error_text(errno));
      ::closedir(level.dir);
      stack.pop_back();
      continue;
    }
    const std::string raw = entry->d_name;
    if (raw == "." || raw == "..") continue;
    const int at = ::dirfd(level.dir);
    struct stat st;
    if (!fs::stat_at(at, raw, st)) continue;
    std::string name = fs::lossy_utf8(raw);
    std::replace(name.begin(), name.end(), '\\', '/');
    std::string key = level.prefix + name;
    if (S_ISLNK(st.st_mode)) {
      if (strict) return give_up(session::hidden_folder_error(level.path / raw, ELOOP));
    } else if (S_ISDIR(st.st_mode)) {
      int fd = ::openat(at, raw.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
      if (dir == nullptr) {
        const int err = errno;
        if (fd >= 0) ::close(fd);
        // Gone meanwhile is nothing; swapped for a link is a link below the sandbox; a folder that
        // cannot be looked into could hide one.
        if (!strict || err == ENOENT) continue;
        if (fs::stat_at(at, raw, st) && S_ISLNK(st.st_mode))
          return give_up(session::hidden_folder_error(level.path / raw, ELOOP));
        return give_up(fs::os_error_text(err));
      }
      stdfs::path below = level.path / raw;
      stack.push_back({dir, key + "/", std::move(below)});
    } else if (S_ISREG(st.st_mode)) {
      // A second name may be a file elsewhere: a script writing to this one would change that one.
      if (strict && st.st_nlink > 1) return give_up(session::hidden_folder_error(level.path / raw, EMLINK));
      files.emplace(std::move(key), modified(st));
    }
  }
  return files;
}

std::vector<std::string> changed_files(const FileSnapshot& before, const FileSnapshot& after) {
  std::vector<std::string> changed;
  for (const auto& [path, time] : after) {
    auto old = before.find(path);
    if (old == before.end() || old->second != time) changed.push_back(path);
  }
  // std::string orders by unsigned bytes, and the map is already in that order.
  return changed;
}

}  // namespace kestrune::tools::python
