#pragma once
// Where a run keeps its conversation: the session file in the workspace's sessions folder, written at
// the run's saving points so the conversation survives a crash or a restart.
#include <filesystem>

#include "platform/result.hpp"
#include "session/session.hpp"

namespace kestrune::agent {

// Creates the sessions folder with its parents and replaces ID.json with the session; fails with the
// file system's text (nothing is written when the folder cannot be created).
Status save_run_session(const session::Session& session, const std::filesystem::path& workspace_root);

}  // namespace kestrune::agent
