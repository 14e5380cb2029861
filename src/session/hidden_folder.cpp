#define KESTRUNE_JUDGE_MODULE
#include "session/hidden_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <cerrno>
#include <vector>

#include "config/config.hpp"
#include "platform/fs.hpp"
#include "session/judge_detail.hpp"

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


// Walks `rel` below the open folder `top` part by part without following a link (O_PATH needs no
// right on the part itself) and gives the owner's rights back on every folder of ours on the way that
// lacks them. Whether any was given back.
bool give_back_owner_rights(int top, const stdfs::path& rel) {
  bool changed = false;
  fs::Fd dir(::openat(top, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (const auto& part : rel) {
    if (!dir || part.empty() || part == ".") continue;
    if (give_owner_rights_at(dir.get(), part.native())) changed = true;
    dir = fs::Fd(::openat(dir.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) break;
  }
  return changed;
}

}  // namespace

void restore_owner_rights(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
  if ((st.st_mode & S_IRWXU) == S_IRWXU) return;
  const int saved = errno;
  (void)::fchmod(fd, (st.st_mode & 07777) | S_IRWXU);
  errno = saved;
}

bool give_owner_rights_at(int dir, const std::string& name) {
  const int saved = errno;
  fs::Fd folder(::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  bool changed = false;
  if (folder && ::fstat(folder.get(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & S_IRWXU) != S_IRWXU) {
    // chmod through the descriptor's own name acts on exactly the folder reached.
    const std::string self = "/proc/self/fd/" + std::to_string(folder.get());
    changed = ::chmod(self.c_str(), (st.st_mode & 07777) | S_IRWXU) == 0;
  }
  errno = saved;
  return changed;
}

bool is_set_aside_name(std::string_view name) {
  constexpr std::string_view suffix = ".old";
  if (!name.ends_with(suffix)) return false;
  name.remove_suffix(suffix.size());
  const std::size_t dash = name.rfind('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == name.size()) return false;
  return name.substr(dash + 1).find_first_not_of("0123456789") == std::string_view::npos;
}

bool is_hidden_refusal(int err) {
  return err == ELOOP || err == EXDEV || err == fs::kNotPlainFile || err == EMLINK;
}

namespace {

enum class Fault { kLink, kNotPlain, kSecondName, kFileForFolder, kFolderForFile, kNoRights };

// The place is written in the lossless form (a byte that is not UTF-8 as \xHH, a backslash as \\): the
// page sends it back to clear exactly that entry, which a lossy form could not name.
std::string fault_text(Fault fault, const stdfs::path& where) {
  const std::string at = "«" + fs::shown_name(where.native()) + "»";
  switch (fault) {
    case Fault::kLink:
      return kHiddenPrefix + at +
             " — символическая ссылка. Программа не открывает ссылки в этой папке ни для чтения, ни для "
             "записи. Удалите ссылку или замените её обычной папкой или файлом и повторите.";
    case Fault::kNotPlain:
      return kHiddenPrefix + at +
             " — не обычный файл и не папка (канал, сокет или устройство). Программа такое не открывает. "
             "Удалите его и повторите.";
    case Fault::kSecondName:
      return std::string(kHiddenPrefix) + "у файла " + at +
             " есть второе имя (жёсткая ссылка), и через него можно прочитать или изменить файл в другом "
             "месте. Программа такие файлы не открывает. Замените его обычной копией или удалите и "
             "повторите.";
    case Fault::kNoRights: {
      // Another user's entry (one run with sudo leaves root's) only a command outside the program can
      // give back: the text gives it, as the configuration folder's does.
      struct stat st {};
      if (::lstat(where.c_str(), &st) == 0 && st.st_uid != ::geteuid()) {
        const bool folder = S_ISDIR(st.st_mode);
        return kHiddenPrefix + at + " — нет прав на чтение или запись: " + (folder ? "папка " : "файл ") +
               fs::foreign_owner_words(st.st_uid) + ". " + fs::give_back_words(where, folder) +
               (folder ? " — или уберите её в сторону и повторите." : " — или уберите его в сторону и повторите.");
      }
      return kHiddenPrefix + at +
             " — нет прав на чтение или запись: это папка или файл другого пользователя (например, программу "
             "однажды запустили от root) или доступ к нему закрыт. Верните себе права на него или уберите его "
             "и повторите.";
    }
    case Fault::kFileForFolder:
      return kHiddenPrefix + at +
             " — файл, а программе здесь нужна папка. Переименуйте или удалите его и повторите.";
    case Fault::kFolderForFile:
      return kHiddenPrefix + at +
             " — папка, а программе здесь нужен файл. Переименуйте её или уберите в корзину и повторите.";
  }
  return {};
}

// The part of `path` at fault, looked at from the hidden folder down without following anything: the
// first link on the way, an entry that is no folder where one is needed, or the last part when it is
// no plain file or has a second name. Used only to word a refusal, after the refusal
// itself was decided on descriptors.
std::optional<std::pair<Fault, stdfs::path>> find_fault(const stdfs::path& path, int err) {
  std::vector<stdfs::path> parts;
  for (const auto& part : path) parts.push_back(part);
  std::size_t first = parts.size();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == ".kestrune") {
      first = i;
      break;
    }
  }
  stdfs::path prefix;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    prefix /= parts[i];
    if (i < first) continue;
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) != 0) return std::nullopt;
    const bool last = i + 1 == parts.size() || (i + 2 == parts.size() && parts.back().empty());
    if (S_ISLNK(st.st_mode)) return std::make_pair(Fault::kLink, prefix);
    if ((err == EACCES || err == EPERM) &&
        ::faccessat(AT_FDCWD, prefix.c_str(), S_ISDIR(st.st_mode) ? R_OK | W_OK | X_OK : R_OK | W_OK,
                    AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)
      return std::make_pair(Fault::kNoRights, prefix);
    if (S_ISDIR(st.st_mode)) {
      if (last) return std::nullopt;
      continue;
    }
    if (!S_ISREG(st.st_mode)) return std::make_pair(Fault::kNotPlain, prefix);
    // ENOTDIR and EEXIST come from reaching or making a folder: a file stands where it belongs.
    if (!last || err == ENOTDIR || err == EEXIST) return std::make_pair(Fault::kFileForFolder, prefix);
    if (st.st_nlink > 1) return std::make_pair(Fault::kSecondName, prefix);
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::string workspace_gone_text(const stdfs::path& root) {
  return "Рабочая папка «" + fs::shown_name(root.native()) +
         "» недоступна: её нет на месте — папку переместили, переименовали или удалили, или отключён диск, "
         "на котором она лежит. Программа ничего не создаёт на её месте и ничего не записала. Верните папку на "
         "место (например, подключите диск) и повторите или выберите другую рабочую папку в настройках.";
}

namespace {

// The workspace of `path` (the part before its hidden folder) when no folder stands there any more.
std::optional<stdfs::path> gone_workspace(const stdfs::path& path) {
  // The workspace is the part of the path before its hidden folder.
  stdfs::path root;
  bool found = false;
  for (const auto& part : path) {
    if (part == ".kestrune") {
      found = true;
      break;
    }
    root /= part;
  }
  if (!found || root.empty()) return std::nullopt;
  struct stat st {};
  if (::stat(root.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? std::nullopt : std::optional(root);
  if (errno == ENOENT || errno == ENOTDIR) return root;
  return std::nullopt;
}

}  // namespace

std::string hidden_folder_error(const stdfs::path& path, int err) {
  if (err == ENOENT || err == ENOTDIR) {
    if (auto root = gone_workspace(path)) return workspace_gone_text(*root);
  }
  const bool refusal = is_hidden_refusal(err);
  if (refusal || err == ENOTDIR || err == EEXIST || err == EACCES || err == EPERM) {
    if (auto fault = find_fault(path, err)) return fault_text(fault->first, fault->second);
  }
  if (err == ELOOP || err == EXDEV) return fault_text(Fault::kLink, path);
  if (err == fs::kNotPlainFile) return fault_text(Fault::kNotPlain, path);
  if (err == EMLINK) return fault_text(Fault::kSecondName, path);
  if (err == EACCES || err == EPERM) return fault_text(Fault::kNoRights, path);
  if (err == EISDIR) return fault_text(Fault::kFolderForFile, path);
  return fs::os_error_text(err);
}

std::optional<stdfs::path> below_folder(const stdfs::path& folder, const stdfs::path& path) {
  // A NUL ends a path for the system: "..\0" would be read as "..", so no such path names anything here.
  if (folder.empty() || fs::has_nul(folder.native()) || fs::has_nul(path.native())) return std::nullopt;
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

fs::Fd detail::open_hidden_fd_at(int base, const stdfs::path& below, bool create) {
  const stdfs::path rel = below.empty() ? stdfs::path(".") : below;
  fs::Fd dir = fs::open_dir_beneath(base, rel, create);
  if (!dir && (errno == EACCES || errno == EPERM)) {
    // A folder of ours closed to us (a script's chmod, an archive's modes): opened again once its
    // owner's rights are back.
    if (give_back_owner_rights(base, rel)) dir = fs::open_dir_beneath(base, rel, create);
    else errno = EACCES;
  }
  // The folder itself must take new entries and give up old ones: the program writes, moves and
  // removes there.
  if (dir) restore_owner_rights(dir.get());
  return dir;
}

fs::Fd detail::open_hidden_fd(const stdfs::path& root, const stdfs::path& folder, bool create) {
  const auto below = below_hidden_folder(root, folder);
  if (!below) {
    errno = EXDEV;
    return fs::Fd();
  }
  // The workspace itself is the user's folder, reached as configured (links followed) and never made
  // here: one renamed away or on a disk unplugged would be made again empty at its old path, the
  // session's files would be split between two folders, and the real one could not be put back.
  fs::Fd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top) return top;
  return detail::open_hidden_fd_at(top.get(), stdfs::path(".kestrune") / *below, create);
}

WorkspaceLook::WorkspaceLook(stdfs::path workspace) : root_(std::move(workspace)) {
  if (root_.empty()) return;
  top_ = fs::Fd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (top_) {
    there_ = true;
    top_error_ = 0;
    return;
  }
  top_error_ = errno;
  // A folder closed to us is still there (the status says it cannot be used, not that it is gone).
  if (top_error_ != ENOENT && top_error_ != ENOTDIR)
    there_ = fs::Fd(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)).get() >= 0;
}

int WorkspaceLook::hidden_fd() const {
  if (!hidden_.tried) {
    hidden_.tried = true;
    if (!top_) {
      hidden_.error = top_error_;
    } else {
      hidden_.fd = detail::open_hidden_fd_at(top_.get(), ".kestrune");
      hidden_.error = hidden_.fd ? 0 : errno;
    }
  }
  return hidden_.fd.get();
}

int WorkspaceLook::hidden_error() const {
  (void)hidden_fd();
  return hidden_.error;
}

int WorkspaceLook::sessions_fd() const {
  if (!sessions_.tried) {
    sessions_.tried = true;
    if (!top_) {
      sessions_.error = top_error_;
    } else if (hidden_.tried) {
      // From the hidden folder once it is open, else in one reach from the workspace.
      if (!hidden_.fd) {
        sessions_.error = hidden_.error;
      } else {
        sessions_.fd = detail::open_hidden_fd_at(hidden_.fd.get(), "sessions");
        sessions_.error = sessions_.fd ? 0 : errno;
      }
    } else {
      sessions_.fd = detail::open_hidden_fd_at(top_.get(), ".kestrune/sessions");
      sessions_.error = sessions_.fd ? 0 : errno;
    }
  }
  return sessions_.fd.get();
}

int WorkspaceLook::sessions_error() const {
  (void)sessions_fd();
  return sessions_.error;
}

fs::Fd WorkspaceLook::open_below(const stdfs::path& below) const {
  if (!top_) {
    errno = top_error_;
    return fs::Fd();
  }
  if (below == "sessions") {
    if (sessions_fd() < 0) {
      errno = sessions_.error;
      return fs::Fd();
    }
    return fs::Fd(::fcntl(sessions_.fd.get(), F_DUPFD_CLOEXEC, 0));
  }
  if (hidden_.tried || below.empty()) {
    if (hidden_fd() < 0) {
      errno = hidden_.error;
      return fs::Fd();
    }
    if (below.empty()) return fs::Fd(::fcntl(hidden_.fd.get(), F_DUPFD_CLOEXEC, 0));
    return detail::open_hidden_fd_at(hidden_.fd.get(), below);
  }
  return detail::open_hidden_fd_at(top_.get(), stdfs::path(".kestrune") / below);
}

const std::optional<std::string>& WorkspaceLook::problem() const {
  if (!problem_) problem_ = config::hidden_folder_problem_at(root_, top_.get(), top_error_);
  return *problem_;
}

Result<fs::Fd> detail::open_hidden_folder(const stdfs::path& root, const stdfs::path& folder, bool create) {
  fs::Fd dir = detail::open_hidden_fd(root, folder, create);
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
  fs::Fd dir = detail::open_hidden_fd(root, path.parent_path(), create);
  if (!dir) return std::nullopt;
  return std::make_pair(std::move(dir), name);
}

}  // namespace

Result<std::string> detail::read_hidden_file(const stdfs::path& root, const stdfs::path& path, int* err) {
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

Result<fs::Fd> detail::open_hidden_file(const stdfs::path& root, const stdfs::path& path, int flags, int mode, int* err) {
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
