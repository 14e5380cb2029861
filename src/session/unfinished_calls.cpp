#include "session/unfinished_calls.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/fs.hpp"
#include "session/entry_state.hpp"
#include "session/hidden_folder.hpp"
#include "session/review.hpp"
#include "session/skipped.hpp"

namespace kestrune::session {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kMarkerPrefix = ".kestrune-call-";
constexpr std::size_t kMarkerDigits = 16;

// The sandbox root: a small folder (out, run and the markers), cheap to list at every look.
stdfs::path markers_dir(const WorkspaceContext& context) {
  return sandbox_root(context);
}

bool is_marker_name(std::string_view name) {
  if (name.size() != kMarkerPrefix.size() + kMarkerDigits || !name.starts_with(kMarkerPrefix)) return false;
  for (char c : name.substr(kMarkerPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool at_or_after(const timespec& t, const timespec& since) {
  return t.tv_sec > since.tv_sec || (t.tv_sec == since.tv_sec && t.tv_nsec >= since.tv_nsec);
}

// The regular files below the open folder `top` whose status changed at or after `since`, by their
// paths below it; links are neither followed nor taken, and every folder is reached from `top`
// without following one.
std::vector<std::string> changed_since(int top, const timespec& since) {
  std::vector<std::string> out;
  std::vector<std::string> folders{""};
  while (!folders.empty()) {
    std::string rel = std::move(folders.back());
    folders.pop_back();
    int fd = fs::open_dir_beneath(top, rel, false).release();
    if (fd < 0) continue;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      continue;
    }
    while (dirent* e = ::readdir(dir)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      std::string child_rel = rel.empty() ? std::string(name) : rel + "/" + std::string(name);
      if (S_ISDIR(st.st_mode)) {
        folders.push_back(std::move(child_rel));
      } else if (S_ISREG(st.st_mode) && at_or_after(st.st_ctim, since)) {
        out.push_back(std::move(child_rel));
      }
    }
    ::closedir(dir);
  }
  return out;
}

// Recoveries run one at a time in the program: each locks the marker it looks at, and another
// recovery must not take that lock for a live call's.
std::mutex g_recovery;

}  // namespace

CallMarker::CallMarker(CallMarker&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), dir_(std::move(other.dir_)), name_(std::move(other.name_)) {}

CallMarker& CallMarker::operator=(CallMarker&& other) noexcept {
  if (this != &other) {
    CallMarker gone(std::move(*this));
    fd_ = std::exchange(other.fd_, -1);
    dir_ = std::move(other.dir_);
    name_ = std::move(other.name_);
  }
  return *this;
}

CallMarker::~CallMarker() {
  if (fd_ < 0) return;
  ::unlinkat(dir_.get(), name_.c_str(), 0);
  ::close(fd_);
}

void CallMarker::abandon() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

Result<CallMarker> mark_call_running(const WorkspaceContext& context) {
  // The sandbox is reached (and made) without following a link.
  fs::Fd dir = TRY(open_kept_folder(context.root, markers_dir(context), FolderUse::kMake));
  // Made under a temporary name and locked before it takes its own, so that no recovery ever sees
  // it unlocked; left behind by a crash at that moment, it is swept like any temporary file.
  const std::string temp = fs::temp_file_name();
  int fd = ::openat(dir.get(), temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fs::os_error_text(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Without locks a marker could not be told from a dead call's; the call goes without one.
    ::unlinkat(dir.get(), temp.c_str(), 0);
    ::close(fd);
    return CallMarker();
  }
  CallMarker marker;
  marker.fd_ = fd;
  marker.name_ = std::string(kMarkerPrefix) + temp.substr(temp.size() - kMarkerDigits);
  if (::renameat(dir.get(), temp.c_str(), dir.get(), marker.name_.c_str()) != 0) {
    int err = errno;
    ::unlinkat(dir.get(), temp.c_str(), 0);
    marker.name_.clear();
    return fail(fs::os_error_text(err));
  }
  marker.dir_ = std::move(dir);
  // Its change time is the moment from which the call's files count: set now, after the rename, by
  // the same clock that stamps the files.
  ::futimens(fd, nullptr);
  return marker;
}

std::vector<std::string> recover_unfinished_calls(const WorkspaceContext& context) {
  std::vector<std::string> moved;
  std::lock_guard lock(g_recovery);
  // Reached without a link: a marker planted through one is nobody's call.
  fs::Fd dir = kept_folder_fd(context.root, markers_dir(context), FolderUse::kWrite);
  if (!dir) return moved;
  fs::Fd copy(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
  DIR* listing = copy ? ::fdopendir(copy.get()) : nullptr;
  if (!listing) return moved;
  copy.release();  // the listing owns it now
  std::vector<std::string> names;
  while (dirent* e = ::readdir(listing)) {
    if (is_marker_name(e->d_name)) names.emplace_back(e->d_name);
  }
  ::closedir(listing);

  for (const auto& name : names) {
    // A marker is a plain file the program made with one link. Anything else at such a name (a link,
    // a FIFO, a device, a file that another name reaches) is nobody's call: it is never opened in a
    // way that could block, never taken for a marker, and left where it is with a line in the log.
    int fd = fs::open_file_at(dir.get(), name, O_RDONLY).release();
    if (fd < 0) {
      const int err = errno;
      if (is_hidden_refusal(err)) log_skipped(markers_dir(context) / name, err);
      continue;
    }
    struct stat st;
    // Locked: the call still runs, here or in another instance of the program. Unlinked once locked:
    // the call ended just now and removed it.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &st) != 0 || st.st_nlink == 0) {
      ::close(fd);
      continue;
    }
    if (st.st_nlink > 1) {
      log_skipped(markers_dir(context) / name, EMLINK);
      ::close(fd);
      continue;
    }
    // The out folder and every folder in it are reached from the sandbox without a link, and each
    // file is moved from its folder so reached.
    if (fs::Fd out = fs::open_dir_beneath(dir.get(), "out", false)) {
      for (const auto& rel : changed_since(out.get(), st.st_ctim)) {
        const stdfs::path file(rel);
        fs::Fd folder = fs::open_dir_beneath(out.get(), file.parent_path(), false);
        if (folder && move_to_trash_at(context.root, folder.get(), file.filename().native()))
          moved.push_back(fs::shown_name(rel));
      }
    }
    // Gone even when a file could not be moved: kept, the marker would take the whole files of later
    // calls for this one's at the next look.
    ::unlinkat(dir.get(), name.c_str(), 0);
    ::close(fd);
  }
  return moved;
}

}  // namespace kestrune::session
