#include "fakes/small_disk.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

namespace kestrune::fakes {
namespace {
constexpr std::string_view kFiller = ".small-disk-filler";
}  // namespace

std::unique_ptr<SmallDisk> SmallDisk::mount(const std::filesystem::path& folder, std::size_t bytes,
                                            std::string* why_not) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    if (why_not) *why_not = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<SmallDisk>(new SmallDisk(folder));
}

SmallDisk::~SmallDisk() { ::umount2(folder_.c_str(), MNT_DETACH); }

void SmallDisk::fill(std::size_t leave, bool inodes) {
  free();
  const std::filesystem::path filler = folder_ / kFiller;
  int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::vector<char> zeros(64 * 1024, 1);
  std::size_t chunk = zeros.size();
  // Written until the disk refuses even a single byte, so no page is left half used.
  while (chunk > 0) {
    if (::write(fd, zeros.data(), chunk) < 0) {
      if (errno == EINTR) continue;
      chunk /= 2;
    }
  }
  off_t size = ::lseek(fd, 0, SEEK_END);
  if (leave > 0 && size > 0) (void)::ftruncate(fd, size > static_cast<off_t>(leave) ? size - static_cast<off_t>(leave) : 0);
  ::close(fd);
  if (!inodes) return;
  // As many inodes as are in use: nothing new can be made, not even an empty file or folder, as on a
  // full disk whose folders need a block to take one more name.
  struct statvfs st;
  if (::statvfs(folder_.c_str(), &st) != 0) return;
  const std::string options = "nr_inodes=" + std::to_string(st.f_files - st.f_ffree);
  if (::mount("tmpfs", folder_.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV, options.c_str()) == 0)
    inodes_taken_ = true;
}

void SmallDisk::free() {
  if (inodes_taken_ &&
      ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV, "nr_inodes=1000000") == 0)
    inodes_taken_ = false;
  std::error_code ec;
  std::filesystem::remove(folder_ / kFiller, ec);
}

}  // namespace kestrune::fakes
