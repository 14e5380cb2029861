#include "session/temp_journal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "platform/fs.hpp"
#include "platform/temp_lock.hpp"
#include "session/workspace_context.hpp"
#include "workspace/paths.hpp"

namespace kestrune::session {
namespace {

namespace stdfs = std::filesystem;

// A record is the temporary path, a NUL, and the moved-from path (maybe empty): no path holds a NUL.
constexpr std::size_t kMaxRecordBytes = 16 * 1024;

// What one record names, after the crash of the process that wrote it.
bool settle(const stdfs::path& workspace, const stdfs::path& temp, const stdfs::path& moved_from) {
  const std::string name = temp.filename().native();
  if (!temp.is_absolute() || !fs::is_temp_file_name(name)) return false;
  if (temp.lexically_normal() != temp) return false;
  int dir = ::open(temp.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  bool done = false;
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    // A prepared file moved here whole, whose out folder has nothing in its place: it goes back.
    // Anything else here is a copy (of a prepared file still in place, or of a file in the trash).
    struct stat there;
    if (!moved_from.empty() && moved_from.is_absolute() && moved_from.lexically_normal() == moved_from &&
        ::kestrune::workspace::path_inside(moved_from, hidden_dir(workspace)) && moved_from != hidden_dir(workspace) && ::lstat(moved_from.c_str(), &there) != 0 &&
        errno == ENOENT && fs::create_dirs(moved_from.parent_path()) &&
        ::renameat2(dir, name.c_str(), AT_FDCWD, moved_from.c_str(), RENAME_NOREPLACE) == 0) {
      done = true;
    } else {
      done = ::unlinkat(dir, name.c_str(), 0) == 0;
    }
  }
  ::close(dir);
  return done;
}

}  // namespace

stdfs::path temp_journal_dir(const stdfs::path& workspace) {
  return hidden_dir(workspace) / "temp-journal";
}

Result<TempRecord> TempRecord::make(const stdfs::path& workspace, const stdfs::path& temp,
                                    const stdfs::path& moved_from) {
  const stdfs::path dir = temp_journal_dir(workspace);
  TRY_VOID(fs::create_dirs(dir));
  std::string record = temp.native();
  record += '\0';
  record += moved_from.native();
  for (;;) {
    stdfs::path entry = dir / fs::temp_file_name();
    int fd = ::open(entry.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return fail(fs::os_error_text(errno));
    }
    if (!fs::hold_temp(fd)) {
      ::close(fd);
      continue;
    }
    // Written before the temporary file exists, so a crash of the program cannot leave it unrecorded.
    if (!fs::write_all(fd, record)) {
      int err = errno;
      ::unlink(entry.c_str());
      ::close(fd);
      return fail(fs::os_error_text(err));
    }
    return TempRecord(fd, std::move(entry));
  }
}

TempRecord::TempRecord(TempRecord&& other) noexcept : fd_(other.fd_), entry_(std::move(other.entry_)) {
  other.fd_ = -1;
}

TempRecord::~TempRecord() {
  if (fd_ < 0) return;
  // Removed while still held, so no sweep can take it for a crash's leftover.
  ::unlink(entry_.c_str());
  ::close(fd_);
}

std::size_t sweep_temp_journal(const stdfs::path& workspace, std::chrono::system_clock::time_point before) {
  using namespace std::chrono;
  const long long limit = duration_cast<nanoseconds>(before.time_since_epoch()).count();
  const stdfs::path journal = temp_journal_dir(workspace);
  int dfd = ::open(journal.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return 0;
  DIR* dir = ::fdopendir(dfd);
  if (dir == nullptr) {
    ::close(dfd);
    return 0;
  }
  std::size_t settled = 0;
  while (dirent* e = ::readdir(dir)) {
    if (!fs::is_temp_file_name(e->d_name)) continue;
    int fd = ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    // A record that a live process holds, or one written since this start, is not a crash's.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec < limit &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::string record(kMaxRecordBytes, '\0');
      ssize_t n = ::read(fd, record.data(), record.size());
      if (n > 0 && static_cast<std::size_t>(n) < record.size()) {
        record.resize(static_cast<std::size_t>(n));
        const std::size_t nul = record.find('\0');
        const stdfs::path temp = record.substr(0, nul);
        const stdfs::path moved_from = nul == std::string::npos ? std::string() : record.substr(nul + 1);
        if (settle(workspace, temp, moved_from)) ++settled;
      }
      // Settled or not worth keeping (empty or damaged): a record is looked at once.
      ::unlinkat(::dirfd(dir), e->d_name, 0);
    }
    ::close(fd);
  }
  ::closedir(dir);
  return settled;
}

}  // namespace kestrune::session
