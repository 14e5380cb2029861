#include "agent/session_save.hpp"

#include "session/store.hpp"

namespace kestrune::agent {

Status save_run_session(const session::Session& session, const std::filesystem::path& workspace_root) {
  // The store writes through a temporary file and a rename, so a crash mid-write leaves the previous
  // conversation rather than half a file.
  // A run saves the whole conversation again and again on its own thread: one buffer serves them all,
  // and goes with the thread.
  thread_local std::string buffer;
  return session::save_session(session, workspace_root, buffer);
}

}  // namespace kestrune::agent
