#pragma once
// Writing below a folder the program owns (the skills folder, the store's cache) without following
// a link planted inside it: every folder and file below the base is opened relative to its parent,
// refused when it is a link, and files are replaced through a new temporary file and a rename, so
// a reader or a later installation never meets a half-written file.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "platform/beneath.hpp"
#include "platform/result.hpp"

namespace kestrune::skills {

// An owned descriptor, the platform's own.
using Fd = fs::Fd;

// The folder `name` inside the open folder `parent`, created when missing; a link there is refused,
// also one that appears between the check and the opening.
Result<Fd> enter_folder(int parent, const std::string& name);

// Opens `base` (links in `base` itself are the user's and are followed), then enters every part of
// the relative path `below` with enter_folder. A ".." part is refused.
Result<Fd> open_folder_below(const std::filesystem::path& base, const std::filesystem::path& below);

// A fresh name for a temporary file, the program's one form (fs::temp_file_name).
std::string temp_file_name();

// Writes `bytes` as the whole content of the file `name` inside the open folder `dir`: into the
// temporary file `temp` (created or truncated, never through a link), flushed, then renamed over
// `name`. A link at `name` is refused. On failure the temporary file is removed.
Status replace_file_in(int dir, const std::string& name, std::string_view bytes, const std::string& temp,
                       int mode = 0644);

}  // namespace kestrune::skills
