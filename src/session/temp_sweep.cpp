#include "session/temp_sweep.hpp"

#include "platform/fs.hpp"
#include "session/workspace_context.hpp"

namespace kestrune::session {

std::size_t sweep_stale_temp_files(const std::filesystem::path& workspace,
                                   std::chrono::system_clock::time_point before) {
  WorkspaceContext legacy{workspace, {}, std::nullopt};
  std::size_t removed = fs::remove_stale_temp_files(sandbox_out_dir(legacy), before);
  removed += fs::remove_stale_temp_files(sandbox_run_dir(legacy), before);
  // Session files and every session's sandbox (its out and run folders) lie below this one.
  removed += fs::remove_stale_temp_files(sessions_dir(workspace), before);
  return removed;
}

}  // namespace kestrune::session
