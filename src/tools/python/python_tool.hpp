#pragma once
// The python tool: runs the agent's script (temporary code, or a script of the workspace's scripts/
// library) in the sandbox's out folder, so whatever it writes with a relative path waits for the
// user's review, and answers with its exit, the files it wrote and its two outputs.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "session/workspace_context.hpp"
#include "tools/mod/tool.hpp"

namespace kestrune::tools::python {

json::Json python_schema();
Result<std::string> python_execute(const ToolContext& context, const json::Json& args);

// The time limit in seconds that a call's `timeout` argument gives: 120 when absent or unreadable,
// otherwise brought into 5..600.
std::uint64_t python_timeout_seconds(const json::Json& args);

// The connected folders as one compact JSON object, id to path, keys in byte order.
std::string projects_json(const std::vector<config::ProjectFolder>& projects);

// Every regular file below `folder`, a folder in the hidden folder of the workspace `root`, by its path
// relative to `folder` with "/" separators, with its last-modified time. The folder is reached from the
// workspace and walked without following a link, and nothing but folders is opened: a FIFO, socket or
// device is only looked at. `strict`: a link anywhere below fails the walk with the hidden-folder text
// naming it, and so does a folder that cannot be looked into (the system's text); otherwise both are
// passed over.
using FileSnapshot = std::map<std::string, std::filesystem::file_time_type>;
Result<FileSnapshot> sandbox_files(const std::filesystem::path& root, const std::filesystem::path& folder,
                                   bool strict);

// The paths of `after` that are new or have another time than in `before`, in byte order. Deleted
// files are not named.
std::vector<std::string> changed_files(const FileSnapshot& before, const FileSnapshot& after);

}  // namespace kestrune::tools::python
