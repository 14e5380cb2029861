#pragma once
#include <filesystem>
#include <string_view>

namespace kestrune::tray {

// The application log, kestrune2.log in the temporary folder.
std::filesystem::path app_log_path();
// Appends "HH:MM:SS.mmm TEXT\n"; never fails.
void app_log(std::string_view text);
// The record app_log writes for `text` at the local time now.
std::string app_log_record(std::string_view text);

}  // namespace kestrune::tray
