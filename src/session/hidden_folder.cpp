#include "session/hidden_folder.hpp"

#include <fcntl.h>

#include <algorithm>
#include <utility>
#include <cerrno>
#include <vector>

#include "platform/fs.hpp"

namespace kestrune::session {

namespace stdfs = std::filesystem;

namespace {

// The parts of a path as written; the empty part a trailing separator leaves is none.
std::vector<stdfs::path> parts_of(const stdfs::path& path) {
  std::vector<stdfs::path> parts;
  for (const auto& part : path) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// Makes `folder` (links followed, as for any folder of the user's); on failure errno holds why, so
// the caller says what the making met rather than that the folder is missing.
bool made(const stdfs::path& folder) {
  errno = 0;
  if (fs::create_dirs(folder)) return true;
  if (errno == 0) errno = ENOTDIR;
  return false;
}

}  // namespace

bool is_hidden_refusal(int err) {
  return err == ELOOP || err == EXDEV || err == fs::kNotPlainFile || err == EMLINK;
}

std::string hidden_folder_error(const stdfs::path& folder, int err) {
  if (is_hidden_refusal(err)) return kHiddenLink + fs::display(folder);
  return fs::os_error_text(err);
}

std::optional<stdfs::path> below_folder(const stdfs::path& folder, const stdfs::path& path) {
  if (folder.empty()) return std::nullopt;
  const std::vector<stdfs::path> base = parts_of(folder), parts = parts_of(path);
  if (parts.size() < base.size() || !std::equal(base.begin(), base.end(), parts.begin())) return std::nullopt;
  stdfs::path below;
  for (std::size_t i = base.size(); i < parts.size(); ++i) {
    if (parts[i] == "." || parts[i] == ".." || parts[i].has_root_directory()) return std::nullopt;
    below /= parts[i];
  }
  return below;
}

std::optional<stdfs::path> below_hidden_folder(const stdfs::path& root, const stdfs::path& path) {
  if (root.empty()) return std::nullopt;
  return below_folder(root / ".kestrune", path);
}

fs::Fd open_hidden_fd(const stdfs::path& root, const stdfs::path& folder, bool create) {
  const auto below = below_hidden_folder(root, folder);
  if (!below) {
    errno = EXDEV;
    return fs::Fd();
  }
  // The workspace itself is the user's folder: made as any folder is, links followed.
  if (create && !made(root)) return fs::Fd();
  fs::Fd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top) return top;
  return fs::open_dir_beneath(top.get(), stdfs::path(".kestrune") / *below, create);
}

Result<fs::Fd> open_hidden_folder(const stdfs::path& root, const stdfs::path& folder, bool create) {
  fs::Fd dir = open_hidden_fd(root, folder, create);
  if (!dir) return fail(hidden_folder_error(folder, errno));
  return dir;
}

namespace {

// The folder of `path` opened beneath the hidden folder of `root`, and the file's own name; none with
// errno set (EXDEV for a path with no file name in that folder).
std::optional<std::pair<fs::Fd, std::string>> open_parent(const stdfs::path& root, const stdfs::path& path,
                                                           bool create) {
  const auto below = below_hidden_folder(root, path);
  if (!below || below->empty()) {
    errno = EXDEV;
    return std::nullopt;
  }
  const std::string name = below->filename().native();
  if (name.empty() || name == "." || name == "..") {
    errno = EXDEV;
    return std::nullopt;
  }
  fs::Fd dir = open_hidden_fd(root, path.parent_path(), create);
  if (!dir) return std::nullopt;
  return std::make_pair(std::move(dir), name);
}

}  // namespace

Result<std::string> read_hidden_file(const stdfs::path& root, const stdfs::path& path, int* err) {
  auto parent = open_parent(root, path, false);
  if (!parent) {
    int e = errno;
    if (err != nullptr) *err = e;
    return fail(hidden_folder_error(path, e));
  }
  int e = 0;
  auto bytes = fs::read_file_at(parent->first.get(), parent->second, &e);
  if (err != nullptr) *err = e;
  if (!bytes) return fail(hidden_folder_error(path, e));
  return bytes;
}

Result<fs::Fd> open_hidden_file(const stdfs::path& root, const stdfs::path& path, int flags, int mode, int* err) {
  auto parent = open_parent(root, path, (flags & O_CREAT) != 0);
  int e = 0;
  fs::Fd fd;
  if (!parent) {
    e = errno;
  } else {
    const bool writes = (flags & O_ACCMODE) != O_RDONLY;
    fd = fs::open_file_at(parent->first.get(), parent->second, flags, mode, writes);
    if (!fd) e = errno;
  }
  if (err != nullptr) *err = e;
  if (e != 0) return fail(hidden_folder_error(path, e));
  return fd;
}

}  // namespace kestrune::session
