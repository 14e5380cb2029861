#pragma once
// A full disk on demand, for end-to-end tests only (the route that sets it exists with --test-hooks
// alone): the program's state files and session logs below one folder then fail to be written as
// they do when the disk has no room left, so that what the user loses then can be tested anywhere,
// without a small file system to fill.
#include <filesystem>
#include <optional>

namespace kestrune::fs {

// Writes below `folder` fail with ENOSPC from now on; none do again with nullopt.
void set_full_disk_folder(std::optional<std::filesystem::path> folder);

// Whether a write to `path` must fail as on a full disk.
bool on_full_disk(const std::filesystem::path& path);

// The same for the entry `name` of the open folder `dir`.
bool on_full_disk_at(int dir, const std::filesystem::path& name);

}  // namespace kestrune::fs
