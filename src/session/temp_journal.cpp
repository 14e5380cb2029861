#include "session/temp_journal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fs.hpp"
#include "platform/temp_lock.hpp"
#include "session/entry_state.hpp"
#include "session/hidden_folder.hpp"
#include "session/skipped.hpp"
#include "session/workspace_context.hpp"
#include "tray/app_log.hpp"
#include "workspace/paths.hpp"

namespace kestrune::session {
namespace {

namespace stdfs = std::filesystem;

// A record is the temporary path, a NUL, and the moved-from path (maybe empty): no path holds a NUL.
constexpr std::size_t kMaxRecordBytes = 16 * 1024;

// A record the sweep cannot honour without acting through a link (or outside the hidden folder)
// is spent: the record goes, the files it names stay, and the log says why. The paths come from the
// record, which anybody who can write the journal may have planted: the line shows them clipped
// (tray::log_path), and so must `why`.
void leave(const stdfs::path& temp, const std::string& why) {
  tray::app_log(fmt::format("журнал временных файлов: {} оставлен как есть: {}", tray::log_path(temp), why));
}

// The folder a temporary file lies in, reached from the known folder it lies in (the workspace or
// a connected folder, as configured or in its canonical form, which accepting writes) without
// following a link below it. The program stages files only where the path rules let a file go, so
// never below a part named like the hidden folder. Invalid with `why` empty when the folder is gone.
fs::Fd open_staging_folder(const WorkspaceContext& known, const stdfs::path& folder, std::string& why) {
  std::vector<stdfs::path> roots{known.root};
  for (const auto& project : known.projects) roots.emplace_back(project.path);
  for (const auto& root : roots) {
    std::vector<stdfs::path> forms{root};
    if (auto canonical = ::kestrune::workspace::canonical_path(root); canonical && *canonical != root)
      forms.push_back(std::move(*canonical));
    for (const auto& form : forms) {
      auto below = below_folder(form, folder);
      if (!below) continue;
      for (const auto& part : *below) {
        if (::kestrune::workspace::is_hidden_name(part.native())) {
          why = "он лежит в служебной папке";
          return fs::Fd();
        }
      }
      fs::Fd top(::open(form.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      fs::Fd dir = top ? fs::open_dir_beneath(top.get(), *below, false) : fs::Fd();
      if (dir || errno == ENOENT) return dir;
      why = errno == ELOOP || errno == EXDEV ? "путь к нему проходит через ссылку: " + tray::log_path(folder)
                                             : fs::os_error_text(errno);
      return dir;
    }
  }
  why = "он лежит вне рабочей папки и подключённых папок";
  return fs::Fd();
}

// What one record names, after the crash of the process that wrote it.
bool settle(const WorkspaceContext& known, const stdfs::path& temp, const stdfs::path& moved_from) {
  const std::string name = temp.filename().native();
  if (!temp.is_absolute() || !fs::is_temp_file_name(name)) return false;
  if (temp.lexically_normal() != temp) return false;
  std::string why;
  fs::Fd dir = open_staging_folder(known, temp.parent_path(), why);
  if (!dir) {
    if (!why.empty()) leave(temp, why);
    return false;
  }
  struct stat st;
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  // Anything here is a copy (of a prepared file still in place, or of a file in the trash) unless
  // the record says a prepared file may have been moved here whole.
  if (moved_from.empty()) return ::unlinkat(dir.get(), name.c_str(), 0) == 0;
  // It came from an out folder, which lies in the hidden folder of the workspace: the path is read
  // there, below that folder, and the folder is reached (and made again) from the workspace without
  // following a link, so a link planted in the hidden folder cannot send the file, or a new folder,
  // anywhere else.
  const std::string back = moved_from.filename().native();
  if (back.empty() || back == "." || back == ".." ||
      !below_hidden_folder(known.root, moved_from.parent_path())) {
    leave(temp, "его место в папке out лежит вне служебной папки: " + tray::log_path(moved_from));
    return false;
  }
  auto out = open_kept_folder(known.root, moved_from.parent_path(), FolderUse::kMake);
  if (!out) {
    leave(temp, tray::log_clip(out.error()));
    return false;
  }
  struct stat there;
  if (::fstatat(out->get(), back.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
    // The prepared file is still in its place: what lies here is a copy of it.
    return ::unlinkat(dir.get(), name.c_str(), 0) == 0;
  }
  if (errno != ENOENT) {
    leave(temp, fs::os_error_text(errno));
    return false;
  }
  // A prepared file moved here whole, whose out folder has nothing in its place: it goes back.
  if (::renameat2(dir.get(), name.c_str(), out->get(), back.c_str(), RENAME_NOREPLACE) != 0) {
    leave(temp, fs::os_error_text(errno));
    return false;
  }
  return true;
}

}  // namespace

stdfs::path temp_journal_dir(const stdfs::path& workspace) {
  return hidden_dir(workspace) / "temp-journal";
}

Result<TempRecord> TempRecord::make(const stdfs::path& workspace, const stdfs::path& temp,
                                    const stdfs::path& moved_from) {
  fs::Fd dir = TRY(open_kept_folder(workspace, temp_journal_dir(workspace), FolderUse::kMake));
  std::string record = temp.native();
  record += '\0';
  record += moved_from.native();
  for (;;) {
    std::string entry = fs::temp_file_name();
    int fd = ::openat(dir.get(), entry.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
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
      ::unlinkat(dir.get(), entry.c_str(), 0);
      ::close(fd);
      return fail(fs::os_error_text(err));
    }
    return TempRecord(fd, std::move(dir), std::move(entry));
  }
}

TempRecord::TempRecord(TempRecord&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), dir_(std::move(other.dir_)), entry_(std::move(other.entry_)) {}

TempRecord::~TempRecord() {
  if (fd_ < 0) return;
  // Removed while still held, so no sweep can take it for a crash's leftover.
  ::unlinkat(dir_.get(), entry_.c_str(), 0);
  ::close(fd_);
}

std::size_t sweep_temp_journal(const WorkspaceContext& known, std::chrono::system_clock::time_point before) {
  using namespace std::chrono;
  const long long limit = duration_cast<nanoseconds>(before.time_since_epoch()).count();
  // A journal reached only through a link is not ours to settle: its records and files stay.
  const stdfs::path journal_dir = temp_journal_dir(known.root);
  fs::Fd journal = kept_folder_fd(known.root, journal_dir, FolderUse::kWrite);
  if (!journal) {
    if (errno != ENOENT)
      tray::app_log("журнал временных файлов: " + tray::log_clip(hidden_folder_error(journal_dir, errno)));
    return 0;
  }
  fs::Fd copy(::fcntl(journal.get(), F_DUPFD_CLOEXEC, 0));
  DIR* dir = copy ? ::fdopendir(copy.get()) : nullptr;
  if (dir == nullptr) return 0;
  copy.release();  // the listing owns it now
  std::size_t settled = 0;
  while (dirent* e = ::readdir(dir)) {
    if (!fs::is_temp_file_name(e->d_name)) continue;
    // Only a plain file is a record: a link, a FIFO or a device planted under a record's name is
    // never opened (nothing blocks, nothing is read elsewhere), and is left with a line in the log.
    int fd = fs::open_file_at(journal.get(), e->d_name, O_RDONLY).release();
    if (fd < 0) {
      const int err = errno;
      if (is_hidden_refusal(err)) log_skipped(journal_dir / e->d_name, err);
      continue;
    }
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
        if (settle(known, temp, moved_from)) ++settled;
      }
      // Settled or not worth keeping (empty or damaged): a record is looked at once.
      ::unlinkat(journal.get(), e->d_name, 0);
    }
    ::close(fd);
  }
  ::closedir(dir);
  return settled;
}

}  // namespace kestrune::session
