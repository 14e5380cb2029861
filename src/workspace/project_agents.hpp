#pragma once
// A connected folder's AGENTS.md, the project's memory, as the system prompt takes it: its text, or
// why one that lies there is left out. The projects panel shows that reason, so the user learns of a
// memory the agent does not see without reading the log.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "session/workspace_context.hpp"

namespace kestrune::workspace {

struct ProjectAgents {
  std::optional<std::string> text;  // the whole file; none when it is missing or left out
  std::string left_out;             // why an AGENTS.md that is there is left out; empty otherwise
};

// Reads the AGENTS.md at the root of the connected folder `id` (at `folder`), confined as the read
// tool confines a path in that folder: a link there may lead only to a place inside the same folder
// (a repository's "AGENTS.md -> docs/AGENTS.md"), and the file is opened without following a link at
// its end and without blocking, plain files only. A file left out (a link leading elsewhere, a folder,
// a FIFO, text that is not UTF-8, a file too large, one that cannot be read) gets a line in the log and
// its reason in `left_out`; a missing file is no reason for either.
ProjectAgents read_project_agents(const session::WorkspaceContext& context, const std::string& id,
                                  const std::filesystem::path& folder);

// For each connected folder whose AGENTS.md is left out, its id and the reason (read_project_agents).
std::map<std::string, std::string> agents_left_out(const session::WorkspaceContext& context);

}  // namespace kestrune::workspace
