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

// Deeper than this, the folders on the way are not held: a key for each would cost the square of the
// depth, and a descriptor for each could spend the process's whole allowance on one path.
constexpr std::size_t kHeldDepth = 32;

// The next folder below `fd`, made when missing and `create` is set; -1 when it cannot be reached.
int open_or_make(int fd, const std::string& piece, bool create) {
  const char* name = piece.c_str();
  int next = ::openat(fd, name, kFolderFlags);
  if (next < 0 && errno == ENOENT && create) {
    if (::mkdirat(fd, name, 0755) != 0 && errno != EEXIST) return -1;
    next = ::openat(fd, name, kFolderFlags);
  }
  return next;
}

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
  if (count > kHeldDepth) return open_deep(base, pieces, count, create, base_fd, std::move(key));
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
    const int next = open_or_make(fd, pieces[i], create);
    if (next < 0) return -1;
    held_.emplace(keys[i + 1], next);
    fd = next;
  }
  return fd;
}

int HeldFolders::open_deep(const std::filesystem::path& base, const std::vector<std::string>& pieces,
                           std::size_t count, bool create, int base_fd, std::string key) {
  // Down from the base one name at a time, holding only the folder in hand and, at the end, the one
  // reached.
  int fd = base_fd >= 0 ? ::fcntl(base_fd, F_DUPFD_CLOEXEC, 0) : ::open(base.c_str(), kFolderFlags);
  for (std::size_t i = 0; fd >= 0 && i < count; ++i) {
    const int next = open_or_make(fd, pieces[i], create);
    const int err = errno;
    ::close(fd);
    errno = err;
    fd = next;
  }
  if (fd < 0) return -1;
  held_.emplace(std::move(key), fd);
  return fd;
}

}  // namespace kestrune::session
