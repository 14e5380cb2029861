#pragma once
// File-system helpers whose failures carry the system's description of the error.
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace kestrune::fs {

namespace stdfs = std::filesystem;

// "No such file or directory (os error 2)": the form in which an OS failure reaches the user.
std::string os_error_text(int err);
std::string os_error_text(const std::error_code& ec);

Result<std::string> read_file(const stdfs::path& path);

// Writes all of `bytes` to `fd`, retrying short writes and interrupts; false with errno set on failure.
bool write_all(int fd, std::string_view bytes);

// Writes `bytes` to a temporary file in the same folder, flushes it and renames it over `path`,
// so readers see the old content or the new one, never a half-written file. The temporary file is
// removed on every failure.
Status write_file_atomic(const stdfs::path& path, std::string_view bytes, int mode = 0600);

// Creates a folder and its missing parents; folders created here get `mode`.
Status create_dirs(const stdfs::path& path, int mode = 0755);

// Text of a path for the user: bad UTF-8 bytes become U+FFFD.
std::string display(const stdfs::path& path);
std::string lossy_utf8(std::string_view bytes);
bool valid_utf8(std::string_view bytes);

}  // namespace kestrune::fs
