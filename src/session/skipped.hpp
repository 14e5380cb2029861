#pragma once
// What the program comes upon by itself in the hidden folder and leaves alone: a link, a FIFO, a
// socket or a device where one of its own files belongs, found while nobody waits for an answer (a
// listing, a sweep, a recovery). The entry is passed over and the application log says so, once per
// entry and reason in a process, since the same listing runs again and again.
#include <filesystem>

namespace kestrune::session {

// Logs an entry of the hidden folder that was passed over, and why (`err`).
void log_skipped(const std::filesystem::path& path, int err);

}  // namespace kestrune::session
