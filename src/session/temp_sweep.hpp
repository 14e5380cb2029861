#pragma once
// Clearing away what interrupted writes left in a workspace's private folders. A write that was cut
// short by a crash leaves its temporary file (kestrune::fs::is_temp_file_name) beside the file it
// was to replace; nothing will ever rename it, so it is removed the next time the program starts.
#include <chrono>
#include <cstddef>
#include <filesystem>

namespace kestrune::session {

// How long a temporary file must have been left untouched before the sweep takes it: another
// instance of the program working on the same workspace may be writing one right now.
inline constexpr std::chrono::minutes kStaleTempAge{1};

// Removes the temporary files last modified before `before` from the sandboxes of the workspace
// (the out and run folders of every session and of the scope without a session), from its
// sessions folder and from the hidden folder itself (a memory file's copy, fs::is_memory_temp_name,
// among them). The trash and the user's own folders are never touched. Gives how many went.
std::size_t sweep_stale_temp_files(const std::filesystem::path& workspace,
                                   std::chrono::system_clock::time_point before);

}  // namespace kestrune::session
