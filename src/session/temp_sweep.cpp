#include "session/temp_sweep.hpp"

#include "platform/beneath.hpp"
#include "session/entry_state.hpp"
#include "session/hidden_folder.hpp"
#include "session/workspace_context.hpp"

namespace kestrune::session {

std::size_t sweep_stale_temp_files(const std::filesystem::path& workspace,
                                   std::chrono::system_clock::time_point before) {
  WorkspaceContext legacy{workspace, {}, std::nullopt};
  // Each folder is reached without following a link, so a link planted in the hidden folder cannot
  // lead the sweep to remove anything elsewhere.
  std::size_t removed = 0;
  // Session files and every session's sandbox (its out and run folders) lie below the last one.
  for (const auto& folder : {sandbox_out_dir(legacy), sandbox_run_dir(legacy), sessions_dir(workspace)}) {
    if (fs::Fd dir = kept_folder_fd(workspace, folder, FolderUse::kWrite))
      removed += fs::remove_stale_temp_files_in(dir.get(), before);
  }
  // The workspace's memory file is replaced through a copy beside it, in the hidden folder itself; a
  // save killed half-way leaves that copy there.
  if (fs::Fd dir = kept_folder_fd(workspace, hidden_dir(workspace), FolderUse::kWrite))
    removed +=
        fs::remove_stale_temp_files_in(dir.get(), before, {.below = false, .also = fs::is_memory_temp_name});
  return removed;
}

}  // namespace kestrune::session
