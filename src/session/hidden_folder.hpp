#pragma once
// The workspace's hidden folder (.kestrune) holds what the program itself writes, moves and removes:
// sessions and their event logs, sandboxes, the trash, the temporary-file journal, skills. A workspace
// that someone else prepared may come with links planted there, or be one itself; the program must
// then neither write through them nor make folders where they lead. Every folder below the
// workspace is therefore reached with fs::open_dir_beneath, and the work is done relative to it.
#include <filesystem>
#include <string>

#include "platform/beneath.hpp"
#include "platform/result.hpp"

namespace kestrune::session {

// What a refused folder answers; the path of the folder follows.
inline constexpr const char* kHiddenLink =
    "служебная папка .kestrune или папка в ней оказалась ссылкой, программа не пишет через неё: ";

// Opens `folder`, which lies in a workspace's hidden folder (the last part of it named ".kestrune"
// is that folder): the workspace is opened as the user configured it, and from there ".kestrune" and
// every part below it without following a link. With `create`, missing folders are made (0755).
// Fails with kHiddenLink for a link, else with the system's text. A folder with no part of that name
// is no hidden folder and is opened as it is.
Result<fs::Fd> open_hidden_folder(const std::filesystem::path& folder, bool create);

// The same, giving an invalid Fd and errno (as fs::open_dir_beneath sets it) on failure.
fs::Fd open_hidden_fd(const std::filesystem::path& folder, bool create);

// Whether `path` has a part named ".kestrune" (lies in a workspace's hidden folder), so that a file
// there is never written through a link either.
bool in_hidden_folder(const std::filesystem::path& path);

// The text for a folder that open_hidden_folder refused, for callers that report it elsewhere.
std::string hidden_folder_error(const std::filesystem::path& folder, int err);

}  // namespace kestrune::session
