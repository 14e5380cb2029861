#pragma once
// A small file system of its own (tmpfs) mounted on a folder, for tests of what the program does when
// a disk fills up. Mounting needs root (CI runs the tests so); elsewhere a test asks whether it could
// mount and skips.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

namespace kestrune::fakes {

class SmallDisk {
 public:
  // Mounts a tmpfs of `bytes` on `folder` (made when missing); none with the reason in `why_not` when
  // the system refuses (no root, no right to mount).
  static std::unique_ptr<SmallDisk> mount(const std::filesystem::path& folder, std::size_t bytes,
                                          std::string* why_not = nullptr);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  // Takes up all the room with one file, then hands `leave` bytes of it back; a write bigger than
  // that fails with ENOSPC. With `inodes`, no new entry can be made either. A later fill starts anew.
  void fill(std::size_t leave = 0, bool inodes = false);
  // Removes what fill took: the disk has its room again.
  void free();

 private:
  explicit SmallDisk(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::filesystem::path folder_;
  bool inodes_taken_ = false;
};

}  // namespace kestrune::fakes
