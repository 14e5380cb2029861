#include "session/held_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kestrune::session {
namespace {

// Enough for the folders of a batch that goes to a few hundred places, far below the usual limit of
// 1024 descriptors.
constexpr std::size_t kMaxHeld = 128;

// O_PATH: the folder is only named, never read, so a folder we may search but not list still works.
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

HeldFolders::~HeldFolders() {
  close_all();
}

void HeldFolders::close_all() {
  for (const auto& [key, fd] : held_) ::close(fd);
  held_.clear();
}

void HeldFolders::make_room() {
  if (held_.size() >= kMaxHeld) close_all();
}

int HeldFolders::open(const std::filesystem::path& base, const std::vector<std::string>& pieces,
                      std::size_t count, bool create, int base_fd) {
  // The keys: the base, then each deeper folder with "/" and its piece. Most files of a batch go to a
  // folder held already; otherwise the deepest one held is where the walk down starts.
  std::string key = base.native();
  for (std::size_t i = 0; i < count; ++i) (key += '/') += pieces[i];
  if (auto it = held_.find(key); it != held_.end()) return it->second;
  std::vector<std::string> keys{base.native()};
  keys.reserve(count + 1);
  for (std::size_t i = 0; i < count; ++i) keys.push_back(keys.back() + "/" + pieces[i]);
  std::size_t depth = count;
  int fd = -1;
  while (depth-- > 0) {
    if (auto it = held_.find(keys[depth]); it != held_.end()) {
      fd = it->second;
      break;
    }
  }
  if (fd < 0) {
    // The base is canonical already: it has no link to refuse, and one put at its place since is not
    // followed either.
    fd = base_fd >= 0 ? ::fcntl(base_fd, F_DUPFD_CLOEXEC, 0) : ::open(base.c_str(), kFolderFlags);
    if (fd < 0) return -1;
    held_.emplace(keys[0], fd);
    depth = 0;
  }
  for (std::size_t i = depth; i < count; ++i) {
    const char* name = pieces[i].c_str();
    int next = ::openat(fd, name, kFolderFlags);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(fd, name, 0755) != 0 && errno != EEXIST) return -1;
      next = ::openat(fd, name, kFolderFlags);
    }
    if (next < 0) return -1;
    held_.emplace(keys[i + 1], next);
    fd = next;
  }
  return fd;
}

}  // namespace kestrune::session
