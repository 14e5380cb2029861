#pragma once
// The memory files as whole documents: which file a scope word names, reading one with a revision
// the page hands back when it saves, the header a new file starts with, the atomic replacement of a
// file's text, and the one process-wide lock that serialises every change of a memory file.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/fd.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/problem_where.hpp"
#include "platform/result.hpp"
#include "state/app_state.hpp"

namespace kestrune::tools::memory {

namespace stdfs = std::filesystem;

inline constexpr const char* kGlobalTitle = "# Память Kestrune — общая";
inline constexpr const char* kWorkspaceTitle = "# Память Kestrune — эта папка";
inline constexpr const char* kProjectTitle = "# Память проекта";
inline constexpr const char* kLockBroken = "Запись памяти недоступна";
inline constexpr const char* kChangedSinceRead =
    "Память изменилась после открытия. Скопируйте свои правки, загрузите свежую версию и повторите "
    "сохранение.";

inline constexpr const char* kReadFailed = "Не удалось прочитать память: ";
inline constexpr const char* kSaveFailed = "Не удалось сохранить память: ";

// The failure of a memory file whose bytes are not UTF-8 text: kReadFailed, the file's path, and what
// to do (save it as UTF-8, then load it again; the memory dialog offers that).
std::string not_utf8_memory(const stdfs::path& path);

struct MemoryDoc {
  std::string path;      // the file's path as text, U+FFFD for bytes that are not UTF-8
  std::string text;      // the whole content; empty for a missing file
  std::string revision;  // SHA-256 over the path, a zero byte, the existence byte and the content
  bool empty = false;    // holds no notes: blank, only its header, or only a bare title line
};

// The page's form: path, text, revision, empty in that order.
json::Ordered memory_doc_value(const MemoryDoc& doc);

// A memory file to read or change. The workspace's own file lies in the workspace's hidden folder and
// names that workspace too: it is then read and its folder reached from the workspace without
// following a link, only a plain file is read, and a link in the file's place is never written
// through. Any other file (the global one, a project's AGENTS.md) is the user's and is read and
// written as any file of theirs.
struct MemoryFile {
  MemoryFile(stdfs::path file) : path(std::move(file)) {}  // NOLINT(google-explicit-constructor)
  MemoryFile(stdfs::path file, stdfs::path root)
      : path(std::move(file)), workspace(std::move(root)), replace_whole(true) {}
  stdfs::path path;
  std::optional<stdfs::path> workspace;
  // The workspace's file or a connected folder's AGENTS.md, not the global memory, whose entries in
  // trouble alone the memory dialog offers to set aside. Every memory file is replaced whole by a change
  // (a new file renamed over it), so a second name that reaches the file keeps what it held; a link the
  // user made at the global file is written through (write_memory_file).
  bool replace_whole = false;
};

// The folder a memory file is written in as the user knows it, for the text of a full disk: the
// workspace for its own file, the connected folder holding a project's AGENTS.md, else the folder of
// the global memory.
kestrune::fs::WritePlace write_place(const MemoryFile& file);
// A failed write of `file` as the user is told it: foreign_memory_problem's text when an entry of
// another user's holds it up, else the failure with write_place's place. A success passes.
Status said_write(const MemoryFile& file, Status written);

// A connected folder's AGENTS.md at `checked`, a path the folder's rules have accepted
// (workspace::check_path_inside): a link there, which leads inside that folder, is resolved.
MemoryFile project_memory_file(stdfs::path checked);

// "global" and "" name the global file, "workspace" the workspace file; anything else, compared
// exactly, is unknown.
Result<MemoryFile> memory_scope_from_str(const state::MemoryPaths& paths, std::string_view scope);

// The file's folder, made when missing (in the workspace's hidden folder from the workspace without
// following a link), or the error text.
Result<::kestrune::fs::Fd> open_memory_folder(const MemoryFile& file);

// The header written at the top of a new memory file, chosen by the file's name ("AGENTS.md",
// "MEMORY.md", anything else).
std::string memory_file_header(const stdfs::path& path);

// Reads the file anew; a missing file is an empty document. Takes no lock. The workspace's own file
// that is a link, lies below one, or is no plain file (a FIFO, a device) fails with the hidden-folder
// text (session::hidden_folder_error); a file that is not UTF-8 text not_utf8_memory's; any other
// failure reads "Не удалось прочитать память: " and the reason.
Result<MemoryDoc> read_memory_file(const MemoryFile& file);

// The failure of a memory file outside the workspace's hidden folder that an entry in its way holds up:
// its folder or the file itself of another user's (one run with sudo leaves root's) or closed to the
// user, no folder or no plain file where one belongs (a FIFO, a socket, a folder at the file), a link
// that leads round in a circle, or a folder above the memory folder that keeps it from being made.
// Said with the place and what to do ("Не удалось прочитать память: " when `reading`, else "Не удалось
// сохранить память: "). The global memory's own entry has a way out in the memory dialog
// (set_aside_not_utf8), a project's AGENTS.md and a folder above only the user's. None when nothing
// stands in the way.
// `where` (when given) gets the place the text names first and the command it gives.
std::optional<std::string> foreign_memory_problem(const MemoryFile& file, bool reading,
                                                  kestrune::fs::ProblemWhere* where = nullptr);

// The entry lines of the file, as state::read_memory_entries finds them: a missing, unreadable or
// non-UTF-8 file has none. Fails only where read_memory_file gives the hidden-folder text.
Result<std::vector<std::string>> memory_file_entries(const MemoryFile& file);

// Replaces the file's whole text through a temporary file beside it, so a reader sees the old text or
// the new one and a failure leaves the old file and no temporary file behind. A file outside the
// workspace reached through a link the user made is replaced where the link leads (fs::write_target), the
// link staying. The one writer of every memory file: the dialog's save and the memory tool alike. Takes
// no lock.
Status write_memory_file(const MemoryFile& file, std::string_view text);

// Serialises every change of a memory file in the process. A holder that throws leaves the lock
// broken for good: the file may be half-changed, so nobody writes memory again in this process.
class MemoryWriteLock {
 public:
  // Runs `f` (which gives a Result) under the lock, or fails with "Запись памяти недоступна".
  template <class F>
  auto run(F&& f) -> std::invoke_result_t<F> {
    std::unique_lock lock(mutex_);
    if (broken_) return fail(kLockBroken);
    try {
      return f();
    } catch (...) {
      broken_ = true;
      throw;
    }
  }

  bool broken() {
    std::unique_lock lock(mutex_);
    return broken_;
  }

 private:
  std::mutex mutex_;
  bool broken_ = false;
};

// The one lock of the process, shared by the memory commands and the memory tool.
MemoryWriteLock& memory_write_lock();

// Under the lock: reads the file, refuses when its revision is not `revision`, writes `text` and
// answers the file as written.
Result<MemoryDoc> write_memory_checked(const MemoryFile& file, std::string_view text,
                                       std::string_view revision,
                                       MemoryWriteLock& lock = memory_write_lock());

// Under the lock: the memory dialog's way out. A file whose bytes are not UTF-8 text is renamed in its
// own folder to "<name>.broken-<unix ms>" (kept whole, never rewritten), so the memory begins anew. The
// global memory's file or folder that stands in the way (another user's, no plain file or no folder, a
// link in a circle) is renamed likewise, to "<name>-<unix ms>.old", a name never looked at again; one of
// the user's own that is only closed gets its owner's rights back, its notes staying where they are.
// Answers what was done, in the page's words. Refused for a file that reads as text or is missing, and
// with read_memory_file's text for a file that cannot be read for another reason.
Result<std::string> set_aside_not_utf8(const MemoryFile& file, MemoryWriteLock& lock = memory_write_lock());

}  // namespace kestrune::tools::memory
