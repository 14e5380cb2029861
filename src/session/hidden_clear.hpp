#pragma once
// The way out of a hidden-folder refusal that the page offers: the entry a refusal named (a link, an
// entry that is no plain file, a file with a second name, a file where a folder belongs) is moved into
// the workspace's trash, itself and never what it leads to, so the program can make its own entry there
// again. Nothing is deleted: the trash keeps what was moved.
#include <filesystem>
#include <string>

#include "platform/result.hpp"

namespace kestrune::session {

// Moves the entry `path` below the hidden folder of the workspace `root` into its trash when it is
// one the program refuses; the trash itself, when it is at fault, is renamed aside in the hidden
// folder instead. Answers what was done, in the page's words. Refused with the hidden-folder text
// when the way to the entry is itself at fault (the page then offers to clear that entry first), and
// for a path outside the hidden folder or the hidden folder itself.
Result<std::string> clear_hidden_entry(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace kestrune::session
