#pragma once
// Telling a temporary file or folder that is being written from one a crash left behind. The
// process writing one holds an exclusive flock on it until it has renamed or removed it; the lock
// goes with the process, also when it is killed. A sweep takes the lock without waiting before it
// removes anything, so it never takes what a live process (this one or another instance) still
// holds.
#include <filesystem>

namespace kestrune::fs {

// Takes the lock on the freshly created temporary file or folder open as `fd`, for as long as `fd`
// stays open. False when a sweep removed it between its creation and the lock: the caller makes a
// new one.
bool hold_temp(int fd);

// Takes the lock on the temporary file or folder open as `fd` without waiting, for as long as `fd`
// stays open. False only when a live process holds it; where the file system keeps no locks, true.
bool take_unheld(int fd);

// Removes the temporary file or folder `name` inside the open folder `dir` (a folder with all it
// holds) when no process holds its lock and it was last modified before `before_ns` (nanoseconds
// since the epoch). Links are never followed. True when it went.
bool remove_unheld_temp(int dir, const char* name, long long before_ns);

// Removes a folder and everything below it without following links, one open folder at a time, so
// that a deep tree exhausts neither the stack nor the descriptors. Errors are ignored.
void remove_tree(const std::filesystem::path& path);

}  // namespace kestrune::fs
