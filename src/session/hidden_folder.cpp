#include "session/hidden_folder.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/fs.hpp"

namespace kestrune::session {

namespace stdfs = std::filesystem;

std::string hidden_folder_error(const stdfs::path& folder, int err) {
  if (err == ELOOP || err == EXDEV) return kHiddenLink + fs::display(folder);
  return fs::os_error_text(err);
}

bool in_hidden_folder(const stdfs::path& path) {
  return std::any_of(path.begin(), path.end(), [](const stdfs::path& part) { return part == ".kestrune"; });
}

namespace {

// Makes `folder` (links followed, as for any folder of the user's); on failure errno holds why, so
// the caller says what the making met rather than that the folder is missing.
bool made(const stdfs::path& folder) {
  errno = 0;
  if (fs::create_dirs(folder)) return true;
  if (errno == 0) errno = ENOTDIR;
  return false;
}

}  // namespace

fs::Fd open_hidden_fd(const stdfs::path& folder, bool create) {
  // The last part named ".kestrune" is the hidden folder: the workspace itself may lie in one.
  std::vector<stdfs::path> parts(folder.begin(), folder.end());
  std::size_t hidden = parts.size();
  for (std::size_t i = parts.size(); i-- > 0;) {
    if (parts[i] == ".kestrune") {
      hidden = i;
      break;
    }
  }
  if (hidden == parts.size()) {
    // Not in a hidden folder (a caller's own folder, as tests use): opened as it is.
    if (create && !made(folder)) return fs::Fd();
    return fs::Fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  stdfs::path workspace, below;
  for (std::size_t i = 0; i < parts.size(); ++i) (i < hidden ? workspace : below) /= parts[i];
  if (workspace.empty()) workspace = ".";
  // The workspace itself is the user's folder: made as any folder is, links followed.
  if (create && !made(workspace)) return fs::Fd();
  fs::Fd root(::open(workspace.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return root;
  return fs::open_dir_beneath(root.get(), below, create);
}

Result<fs::Fd> open_hidden_folder(const stdfs::path& folder, bool create) {
  fs::Fd dir = open_hidden_fd(folder, create);
  if (!dir) return fail(hidden_folder_error(folder, errno));
  return dir;
}

}  // namespace kestrune::session
