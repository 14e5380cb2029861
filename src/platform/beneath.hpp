#pragma once
// Reaching a folder below one the program owns without ever leaving it through a link. A folder that
// came with a prepared workspace (an unpacked archive, a shared folder) may hold links planted where
// the program keeps its own files; a write, move or removal there must act on what really lies
// below, or refuse. Checking with lstat first and then using the path would race with a link made
// in between, so the folder is opened relative to its parent, one descriptor at a time, and the
// caller then works relative to that descriptor (openat, renameat, unlinkat, mkdirat).
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "platform/fd.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace kestrune::fs {

// Opens the folder `below` (a relative path; "" or "." is `root` itself) beneath the open folder
// `root`, following no link on the way, the last part included, and never leaving `root`: an
// absolute path or a ".." part is refused. With `create`, missing folders are made (`mode`) one by
// one relative to their parent. On failure gives an invalid Fd and sets errno: ELOOP for a link on
// the way, ENOTDIR for a part that is no folder (EEXIST with `create`), EXDEV for a path that would leave
// `root`, ENOENT for a missing part without `create`. The descriptor is opened for reading (a folder can be
// listed). A path longer than the system takes at once is reached all the same, a name at a time.
Fd open_dir_beneath(int root, const std::filesystem::path& below, bool create, int mode = 0755);

// The same by a walk of one openat (O_NOFOLLOW) per part: what open_dir_beneath falls back on where
// the kernel has no openat2 or a filter forbids it. Exposed so tests can run it everywhere.
Fd open_dir_beneath_by_walk(int root, const std::filesystem::path& below, bool create, int mode = 0755);

// errno for an entry that is no plain file: a FIFO, a socket or a device. Such an entry, planted where
// the program keeps its own files, could block a reader for ever or act on something else entirely.
inline constexpr int kNotPlainFile = EMEDIUMTYPE;

// Opens the regular file `name` in the open folder `dir`. A link at `name` is never followed (ELOOP),
// the open never blocks (O_NONBLOCK, taken off again once the file is known to be regular), and only a
// regular file is opened: a FIFO, socket or device gives kNotPlainFile without being opened, a folder
// EISDIR. `flags` are openat's (O_RDONLY, O_WRONLY | O_APPEND | O_CREAT, ...). With `single_link`, a file
// that has another hard link gives EMLINK: a file the program appends to or rewrites in place must not
// be written through a second name planted elsewhere (O_TRUNC is then applied only after that check).
// On failure gives an invalid Fd and sets errno.
Fd open_file_at(int dir, const std::string& name, int flags, int mode = 0600, bool single_link = false);

// The whole content of the regular file `name` in `dir`, opened as open_file_at does. On failure the
// system's text, and `err` (when given) gets the errno. A file with a second hard link is refused
// (EMLINK) unless `single_link` is false: the program's own files never have one, and the other name
// may be a file of the user's elsewhere.
Result<std::string> read_file_at(int dir, const std::string& name, int* err = nullptr, bool single_link = true);

// What lies at `name` in `dir`, not following a link: its lstat, or none with errno set.
bool stat_at(int dir, const std::string& name, struct ::stat& st);

// fs::remove_stale_temp_files for the open folder `root`: every folder below it is reached from it
// without following a link.
std::size_t remove_stale_temp_files_in(int root, std::chrono::system_clock::time_point before,
                                       SweepReach reach = {});

// A path that names `name` inside the open folder `dir` through the descriptor itself
// (/proc/self/fd/DIR/NAME), for the few calls that take only a path (a copy of a whole tree): the
// folder is not looked up again, so a link made on the way meanwhile is not followed. Valid while
// `dir` stays open.
std::filesystem::path path_in(int dir, const std::string& name);

// fs::write_file_atomic for the file `name` inside the open folder `dir`: no link on the way to the
// folder is followed, and a link at `name` itself is replaced, never written through.
Status write_file_atomic_at(int dir, const std::string& name, std::string_view bytes, int mode = 0600);

}  // namespace kestrune::fs
