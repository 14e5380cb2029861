#pragma once
// Folders that one batch of file moves holds open while it lasts. Each is reached from a base folder
// that is already in canonical form one component at a time, never following a link, so a folder
// held here lies below its base with no link on the way; files moved relative to it cannot be sent
// elsewhere by a link that appears later, and the system does not walk the whole path again for
// every file of the batch.
#include <cstddef>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestrune::session {

class HeldFolders {
 public:
  HeldFolders() = default;
  HeldFolders(const HeldFolders&) = delete;
  HeldFolders& operator=(const HeldFolders&) = delete;
  ~HeldFolders();

  // A descriptor of `base` joined with the first `count` of `pieces`, or -1 when one of those pieces
  // is a link, is not a folder or cannot be opened. A missing folder is created (mode 0755, as
  // create_dirs makes them) when `create` is set, else it gives -1 too. The descriptor stays owned
  // here and is valid until the next call of make_room.
  // With `base_fd`, the base is that open folder (reached by the caller without a link) rather than
  // opened by its path again.
  int open(const std::filesystem::path& base, const std::vector<std::string>& pieces, std::size_t count,
           bool create, int base_fd = -1);

  // Lets go of every folder once many are held, so that a batch spread over many folders cannot run
  // out of descriptors. Call it between files, never while holding a descriptor from open.
  void make_room();

 private:
  void close_all();
  // open() for a folder deep below its base: the walk holds no folder on the way.
  int open_deep(const std::filesystem::path& base, const std::vector<std::string>& pieces, std::size_t count,
                bool create, int base_fd, std::string key);
  std::unordered_map<std::string, int> held_;
};

}  // namespace kestrune::session
