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

// How many characters of a path a log line keeps. A path read from a file on disk (a planted record,
// a folder nested without end) can run to kilobytes; its start and end tell enough of it.
inline constexpr std::size_t kLogPathChars = 300;
// A path as a log line shows it: as fs::display gives it, its middle left out beyond kLogPathChars.
std::string log_path(const std::filesystem::path& path);
// The same cut for a text made elsewhere that carries such a path whole (an error text naming it).
std::string log_clip(std::string_view text);

}  // namespace kestrune::tray
