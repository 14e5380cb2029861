#include "fakes/small_disk.hpp"

#include <fcntl.h>
#include <sys/mount.h>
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

void SmallDisk::fill(std::size_t leave) {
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
}

void SmallDisk::free() {
  std::error_code ec;
  std::filesystem::remove(folder_ / kFiller, ec);
}

}  // namespace kestrune::fakes
