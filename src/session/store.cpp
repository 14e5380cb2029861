#include "session/store.hpp"

#include <chrono>
#include <thread>

#include "config/config.hpp"
#include "platform/beneath.hpp"
#include "platform/fs.hpp"
#include "session/hidden_folder.hpp"
#include "session/store_detail.hpp"
#include "session/workspace_context.hpp"
#include "state/app_state.hpp"

namespace kestrune::session {

using namespace store_detail;

Session unused_new_session(const stdfs::path& workspace) {
  // Ids are the local time to the millisecond; two sessions made within one millisecond would share
  // a file, so a taken id waits for the clock to move on. The bound only guards against a clock
  // that stands still. Anything at the name counts as taken, a link or a FIFO included.
  Session s = new_session();
  fs::Fd dir = open_sessions_folder(workspace);
  if (!dir) return s;
  const stdfs::path sessions = sessions_dir(workspace);
  for (int i = 0; i < 2000 && entry_exists(dir.get(), name_of(session_file_path(sessions, s.id))); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    s = new_session();
  }
  return s;
}

void reload_sessions(state::AppState& state) {
  config::Config cfg = state.config.copy();
  auto context = workspace_from_config(cfg);
  if (!context) {
    // Without a workspace the current session lives in memory only.
    state.session.set(new_session());
    return;
  }
  const stdfs::path& root = context->root;
  std::optional<Session> chosen;
  // The newest one that opens: a row may say an entry in trouble beside a session file that reads (its
  // log, its title), and such a session is still the one the user was working in; its row and the
  // status say the problem, and a run of it is refused with the same text until its way out.
  const WorkspaceLook look(root);
  for (const auto& info : list_sessions(look)) {
    if (info.archived || info.project != cfg.active_project) continue;
    if (!info.problem.empty() && unusable_session(look, info.id)) continue;
    chosen = load_session(root, info.id);
    if (chosen) break;
  }
  if (!chosen) {
    chosen = unused_new_session(root);
    chosen->project = cfg.active_project;
  }
  if (session_file_missing(root, chosen->id)) {
    // The current session of a workspace always has its file; failing to write it here is not fatal,
    // the first saving point of a run or a rename writes it again.
    (void)save_session(*chosen, context->root);
  }
  state.session.set(std::move(*chosen));
}

Status open_session(state::AppState& state, const std::string& id) {
  auto context = TRY(workspace_from_state(state));
  auto session = TRY(read_session(context.root, id));
  // Configuration first, then the current session: the one lock order of the program.
  return state.config.with([&](config::Config& cfg) -> Status {
    std::optional<std::string> wanted;
    if (session.project && find_project(context.projects, *session.project)) wanted = session.project;
    if (wanted != cfg.active_project) {
      config::Config next = cfg;
      next.active_project = wanted;
      TRY_VOID(config::write_config_file(state.config_path, next));
      cfg = std::move(next);
    }
    state.session.set(std::move(session));
    return {};
  });
}

std::vector<SessionInfo> session_list(state::AppState& state) {
  auto context = workspace_from_state(state);
  if (!context) return {};
  // The workspace taken once: the list and what is asked of it after are of the same folder.
  const WorkspaceLook look(context->root);
  auto list = list_sessions(look);
  // The current session whose file could not be written yet (a full disk) is no sandbox left alone:
  // its files are in its own review.
  const std::string current = state.session.with([](Session& s) { return s.id; });
  std::erase_if(list, [&](const SessionInfo& info) {
    return info.id == current && !info.problem.empty() && session_file_missing(look, info.id);
  });
  return list;
}

}  // namespace kestrune::session
