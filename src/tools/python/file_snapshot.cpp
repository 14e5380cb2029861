// Which files a script wrote: the out folder is walked before and after the run and the two lists of
// modification times are compared.
#include <algorithm>
#include <system_error>
#include <utility>

#include "platform/fs.hpp"
#include "tools/python/python_tool.hpp"

namespace kestrune::tools::python {

namespace stdfs = std::filesystem;

FileSnapshot snapshot_files(const stdfs::path& dir) {
  FileSnapshot files;
  // Folders still to walk, each with the key prefix of its files; an explicit stack keeps a deep tree
  // off the call stack.
  std::vector<std::pair<stdfs::path, std::string>> pending{{dir, ""}};
  while (!pending.empty()) {
    auto [folder, prefix] = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    stdfs::directory_iterator it(folder, ec);
    for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
      const stdfs::directory_entry& entry = *it;
      std::string name = fs::lossy_utf8(entry.path().filename().native());
      std::replace(name.begin(), name.end(), '\\', '/');
      std::string key = prefix + name;
      std::error_code entry_ec;
      stdfs::file_status status = entry.symlink_status(entry_ec);
      if (entry_ec) continue;
      if (stdfs::is_directory(status)) {
        pending.emplace_back(entry.path(), key + "/");
      } else if (stdfs::is_regular_file(status)) {
        auto time = stdfs::last_write_time(entry.path(), entry_ec);
        if (!entry_ec) files.emplace(std::move(key), time);
      }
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
