#pragma once
#include <filesystem>
#include <string_view>

namespace kestrune::logfile {

// Appends `record` with one write. The file is opened without following a link and without blocking,
// created 0600, and written only when it is a plain file that belongs to this user: another user's
// file of that name in a shared temporary folder is left alone, and a FIFO or device there is never
// opened. A file that another name also reaches (a hard link made to something elsewhere) is not
// written through: our name is taken off it and a new file begun. Every failure is silent.
void append_owned(const std::filesystem::path& path, std::string_view record);

}  // namespace kestrune::logfile
