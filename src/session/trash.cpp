// The workspace's trash: moving entries into it, and keeping a copy of an old file there.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "platform/beneath.hpp"
#include "platform/fs.hpp"
#include "platform/temp_lock.hpp"
#include "session/entry_state.hpp"
#include "session/event_id.hpp"
#include "session/hidden_folder.hpp"
#include "session/review.hpp"
#include "session/review_detail.hpp"
#include "session/temp_journal.hpp"

namespace kestrune::session {

using namespace detail;

namespace {

constexpr std::size_t kMaxNameBytes = 255;

std::atomic<std::uint64_t> trash_counter{0};

// Cut to at most `max_bytes`, never inside a character that is valid UTF-8 (a byte that is part of
// none is cut like any other).
std::string cut_name(std::string s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t end = 0;
  while (end < s.size()) {
    std::size_t len = 1;
    // A lead byte with its continuation bytes, when they make one character.
    for (std::size_t n = 2; static_cast<unsigned char>(s[end]) >= 0xC0 && n <= 4 && end + n <= s.size();
         ++n) {
      if (fs::valid_utf8(std::string_view(s).substr(end, n))) {
        len = n;
        break;
      }
    }
    if (end + len > max_bytes) break;
    end += len;
  }
  s.resize(end);
  return s;
}

// The entry's own name, byte for byte: a name that is not UTF-8 keeps its bytes in the trash, so the
// trash entry is named like what went there and can be told from a file really named with U+FFFD.
std::string last_component(const stdfs::path& path) {
  std::string name = path.filename().native();
  if (name.empty() || name == "." || name == "..") return "file";
  return name;
}

// The text for a trash the user may not write to (made by another user, its rights taken away),
// for a move or a copy into it that failed with `err`: the trash named with what to do (the page then
// offers to set it aside); none when the trash is not at fault.
std::optional<std::string> closed_trash(const stdfs::path& workspace, int trash, int err) {
  if (err != EACCES && err != EPERM) return std::nullopt;
  if (::faccessat(trash, ".", W_OK | X_OK, AT_EACCESS) == 0) return std::nullopt;
  return hidden_folder_error(trash_dir(workspace), err);
}

// The folder that the open folder `dir` is, as a path to show and to look at again; empty when it
// cannot be told.
stdfs::path folder_of(int dir) {
  std::error_code ec;
  auto folder = stdfs::read_symlink(stdfs::path("/proc/self/fd") / std::to_string(dir), ec);
  return ec ? stdfs::path() : folder;
}

// Moves the entry `name` of the folder `from` (AT_FDCWD: `name` is a path) into the workspace's
// trash; `path` names the same entry for the copy across file systems and for the trash name.
Result<stdfs::path> move_entry_to_trash_unplaced(const stdfs::path& workspace, int from,
                                                 const std::string& name, const stdfs::path& path) {
  // The trash is reached without following a link: what is thrown away stays in this workspace.
  fs::Fd trash = TRY(open_kept_folder(workspace, trash_dir(workspace), FolderUse::kMake));
  bool rights_given = false;
  for (int attempt = 0;; ++attempt) {
    const std::string trash_name = next_trash_name(path);
    const stdfs::path dest = trash_dir(workspace) / trash_name;
    // Never replace an entry already in the trash: that would lose someone's older file.
    if (::renameat2(from, name.c_str(), trash.get(), trash_name.c_str(), RENAME_NOREPLACE) == 0) return dest;
    int err = errno;
    if (err == EEXIST && attempt < kNameAttempts) continue;
    if (err == EINVAL || err == ENOSYS) {
      // A file system that cannot promise not to replace; the counter keeps our names apart anyway.
      if (::renameat(from, name.c_str(), trash.get(), trash_name.c_str()) == 0) return dest;
      err = errno;
    }
    if (auto text = closed_trash(workspace, trash.get(), err)) return fail(*text);
    if ((err == EACCES || err == EPERM) && !rights_given) {
      // A folder of our own closed to us cannot change its ".." entry: its owner's rights back, once.
      rights_given = true;
      if (give_owner_rights_at(from, name)) continue;
    }
    if ((err == EACCES || err == EPERM) && from != AT_FDCWD &&
        ::faccessat(from, ".", W_OK | X_OK, AT_EACCESS) != 0) {
      // The folder it lies in is another user's (or closed): said with that folder, in the hidden
      // folder's words, never as the bare system text.
      if (const stdfs::path folder = folder_of(from); !folder.empty())
        return fail(hidden_folder_error(folder, err));
    }
    if (err != EXDEV) return fail(fs::os_error_text(err));
    // Another file system: copy, then remove the original. A file whose removal fails stays where it
    // was and its copy goes; a folder's copy is kept, since part of the original may already be gone.
    const stdfs::path copy = fs::path_in(trash.get(), trash_name);
    TRY_VOID(copy_entry(path, copy, err));
    struct stat st;
    bool folder = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    std::error_code ec;
    if (folder)
      stdfs::remove_all(path, ec);
    else
      stdfs::remove(path, ec);
    if (ec) {
      if (!folder) remove_entry(copy);
      return fail(fs::os_error_text(ec));
    }
    return dest;
  }
}

// The trash lies in the workspace's hidden folder: a disk without room is said of the workspace, also
// where a folder that the move makes (the trash itself) or grows finds none.
Result<stdfs::path> move_entry_to_trash(const stdfs::path& workspace, int from, const std::string& name,
                                        const stdfs::path& path) {
  return fs::with_place(move_entry_to_trash_unplaced(workspace, from, name, path),
                        {fs::Place::kWorkspace, workspace});
}

}  // namespace

namespace detail {

std::uint64_t next_serial() {
  return trash_counter.fetch_add(1);
}

// Copies a regular file into `to`, which must not exist yet, with the same permission bits, flushed
// to disk. Nothing is left at `to` when it fails.
Status copy_regular(const stdfs::path& from, const stdfs::path& to) {
  // Opened without blocking and kept only as a regular file: a FIFO swapped in must not hold the copy.
  int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (in < 0) return fail(fs::os_error_text(errno));
  struct stat st;
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = S_ISREG(st.st_mode) ? errno : fs::kNotPlainFile;
    ::close(in);
    return fail(fs::os_error_text(err));
  }
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return fail(fs::os_error_text(err));
  }
  int err = 0;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    if (!fs::write_all(out, std::string_view(buf, static_cast<std::size_t>(n)))) {
      err = errno;
      break;
    }
  }
  if (err == 0 && ::fsync(out) != 0) err = errno;
  ::close(in);
  if (::close(out) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(to.c_str());
    return fail(fs::os_error_text(err));
  }
  return {};
}

// Copies what lies at `from` (a final link is copied as a link) to the new path `to`. `otherwise` is
// the error for kinds of entries that cannot be copied (devices, sockets).
Status copy_entry(const stdfs::path& from, const stdfs::path& to, int otherwise) {
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) return fail(fs::os_error_text(errno));
  if (S_ISREG(st.st_mode)) return copy_regular(from, to);
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    stdfs::copy_symlink(from, to, ec);
    if (ec) return fail(fs::os_error_text(ec));
    return {};
  }
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    stdfs::copy(from, to, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks, ec);
    if (ec) {
      std::error_code ignored;
      stdfs::remove_all(to, ignored);
      return fail(fs::os_error_text(ec));
    }
    return {};
  }
  return fail(fs::os_error_text(otherwise));
}

// Staged files are the program's temporary files: listings leave them out if a crash strands one.
std::string staging_name() {
  return fs::temp_file_name();
}

// Keeps the entry at `path` in the trash while leaving it where it is: a hard link where the file
// system allows one, else a copy. Accepting uses this so the old file is never out of both places.
Result<stdfs::path> keep_in_trash(const stdfs::path& workspace, const stdfs::path& path) {
  fs::Fd trash = TRY(open_kept_folder(workspace, trash_dir(workspace), FolderUse::kMake));
  for (int attempt = 0;; ++attempt) {
    const std::string name = next_trash_name(path);
    if (::linkat(AT_FDCWD, path.c_str(), trash.get(), name.c_str(), 0) == 0)
      return trash_dir(workspace) / name;
    int err = errno;
    if (err == EEXIST && attempt < kNameAttempts) continue;
    // A trash of another user's takes neither a link nor a copy: said with the trash and the way out.
    if (auto text = closed_trash(workspace, trash.get(), err)) return fail(*text);
    // Hard links do not cross file systems, and some file systems or the kernel's link protection
    // refuse them: fall back to a copy.
    TRY_VOID(copy_entry(path, fs::path_in(trash.get(), name), err));
    return trash_dir(workspace) / name;
  }
}

void remove_entry(const stdfs::path& path) {
  std::error_code ec;
  stdfs::remove(path, ec);
}

// Puts the old destination back from its trash entry after a later step failed.
void restore_from_trash(const stdfs::path& workspace, const stdfs::path& kept, const stdfs::path& dest) {
  if (::rename(kept.c_str(), dest.c_str()) == 0) return;
  stdfs::path staged = dest.parent_path() / staging_name();
  // Recorded first, so that a crash during the copy leaves nothing in the user's folder for good; a
  // record that cannot be written (a full disk) does not stop the old file from going back.
  auto record = TempRecord::make(workspace, staged);
  if (!copy_entry(kept, staged, EXDEV)) return;
  if (::rename(staged.c_str(), dest.c_str()) != 0) {
    remove_entry(staged);
    return;
  }
  remove_entry(kept);
}

}  // namespace detail

namespace {

// The time part of a trash name ("<unix ms>-<n>_..."), none for any other name.
std::optional<std::uint64_t> trash_time(std::string_view name) {
  const std::size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash > 19) return std::nullopt;
  const std::size_t under = name.find('_', dash);
  if (under == std::string_view::npos || under == dash + 1) return std::nullopt;
  if (name.substr(0, dash).find_first_not_of("0123456789") != std::string_view::npos ||
      name.substr(dash + 1, under - dash - 1).find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  return std::stoull(std::string(name.substr(0, dash)));
}

// Makes the trash entry `name` (a regular file with another name elsewhere) a file of its own with the
// same bytes, rights and times: a copy under a temporary name, then one rename over the entry, so the
// trash holds the old version whole at every moment and the other name ends up the file's only one.
bool make_own_copy(int trash, const std::string& name) {
  fs::Fd in(::openat(trash, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink < 2) return false;
  const std::string temp = fs::temp_file_name();
  fs::Fd out(::openat(trash, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return false;
  // Held while it is written, so that a sweep of another instance leaves it alone.
  (void)fs::hold_temp(out.get());
  bool ok = true;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    if (!fs::write_all(out.get(), std::string_view(buf, static_cast<std::size_t>(n)))) {
      ok = false;
      break;
    }
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ok = ok && ::fchmod(out.get(), st.st_mode & 07777) == 0 && ::futimens(out.get(), times) == 0 &&
       ::fsync(out.get()) == 0;
  if (ok && ::renameat(trash, temp.c_str(), trash, name.c_str()) == 0) return true;
  ::unlinkat(trash, temp.c_str(), 0);
  return false;
}

}  // namespace

std::size_t settle_trash_links(const stdfs::path& workspace, std::chrono::system_clock::time_point before) {
  const auto limit = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count());
  fs::Fd trash = kept_folder_fd(workspace, trash_dir(workspace), FolderUse::kWrite);
  if (!trash) return 0;
  // A copy that a crash cut short is the program's temporary file; the trash is otherwise never swept.
  fs::remove_stale_temp_files_in(trash.get(), before, {.below = false});
  std::vector<std::string> linked;
  {
    fs::Fd listed(::openat(trash.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* dir = listed ? ::fdopendir(listed.get()) : nullptr;
    if (dir == nullptr) return 0;
    listed.release();
    while (dirent* e = ::readdir(dir)) {
      if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
      // Only what an earlier run put there: one that accepts right now keeps its link for a moment.
      const auto made = trash_time(e->d_name);
      if (!made || *made >= limit) continue;
      struct stat st;
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
          st.st_nlink > 1)
        linked.emplace_back(e->d_name);
    }
    ::closedir(dir);
  }
  std::size_t settled = 0;
  for (const auto& name : linked)
    if (make_own_copy(trash.get(), name)) ++settled;
  return settled;
}

Result<stdfs::path> move_to_trash(const stdfs::path& workspace, const stdfs::path& path) {
  return move_entry_to_trash(workspace, AT_FDCWD, path.native(), path);
}

Result<stdfs::path> move_to_trash_at(const stdfs::path& workspace, int dir, const std::string& name) {
  return move_entry_to_trash(workspace, dir, name, fs::path_in(dir, name));
}

std::optional<std::string> set_aside_at(int dir, const std::string& name) {
  std::string aside = name + "-" + std::to_string(now_unix_ms()) + ".old";
  if (::renameat2(dir, name.c_str(), dir, aside.c_str(), RENAME_NOREPLACE) != 0) return std::nullopt;
  return aside;
}

stdfs::path trash_dir(const stdfs::path& workspace) {
  return hidden_dir(workspace) / "trash";
}

std::string next_trash_name(const stdfs::path& moved) {
  std::string prefix = fmt::format("{}-{}_", now_unix_ms(), trash_counter.fetch_add(1));
  return prefix + cut_name(last_component(moved), kMaxNameBytes - prefix.size());
}

}  // namespace kestrune::session
