#pragma once
#include <filesystem>
#include <string_view>

namespace kestrune::logfile {

// Appends `record` with one write. The file is opened without following a link, created 0600, and
// written only when it belongs to this user: another user's file of that name in a shared temporary
// folder is left alone. Every failure is silent.
void append_owned(const std::filesystem::path& path, std::string_view record);

}  // namespace kestrune::logfile
