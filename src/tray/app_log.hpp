#pragma once
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrune::tray {

// The application log, kestrune2.log in the temporary folder.
std::filesystem::path app_log_path();
// Appends "HH:MM:SS.mmm TEXT\n"; never fails.
void app_log(std::string_view text);
// The record app_log writes for `text` at the local time now.
std::string app_log_record(std::string_view text);

// A path as a log line names it: whole when short, else "…" and its last 60 characters (the file's
// own name and the folders just above it say which file it was).
std::string short_path(const std::filesystem::path& path);

// A file the program reads by itself (a source of the system prompt, a file it counts or scans) that
// was left out because of what lies at `path` (`err`: ELOOP for a link, fs::kNotPlainFile for a FIFO,
// socket or device, EXDEV for a place outside the folder it belongs to, or another errno). Logged
// once for each change: the prompt is built at every step and the status every two seconds, and the
// same line again and again would bury everything else. `what` names the source in the line.
void log_skipped_source(std::string_view what, const std::filesystem::path& path, int err);
// The file at `path` was read again: a later refusal is logged anew.
void forget_skipped_source(const std::filesystem::path& path);

// How many characters of a path a log line keeps. A path read from a file on disk (a planted record,
// a folder nested without end) can run to kilobytes; its start and end tell enough of it.
inline constexpr std::size_t kLogPathChars = 300;
// A path as a log line shows it: as fs::display gives it, its middle left out beyond kLogPathChars.
std::string log_path(const std::filesystem::path& path);
// The same cut for a text made elsewhere that carries such a path whole (an error text naming it).
std::string log_clip(std::string_view text);

}  // namespace kestrune::tray
