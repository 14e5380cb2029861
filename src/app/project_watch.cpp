#include "app/project_watch.hpp"

#include <chrono>

#include "state/app_state.hpp"
#include "state/status.hpp"
#include "workspace/project_folder.hpp"

namespace kestrune::app {
namespace {

constexpr std::chrono::milliseconds kLookEvery{1000};

void look(shell::App& app) {
  app.post_to_main_thread_after(kLookEvery, [&app] {
    app.runtime().spawn_blocking_detached([&app] {
      auto& st = app.state<state::AppState>();
      const auto folders = st.config.copy().project_folders;
      // Compared with what the last snapshot told the pages, so a change made at any moment (a
      // folder moved away right after the start) is told, and nothing is told twice.
      if (workspace::unavailable_projects(folders) != st.projects_unavailable.copy()) state::emit_status(app);
      if (folders.empty()) {
        // Nothing connected, nothing to look at: the program sleeps until a folder is connected (the
        // connecting starts the watch again). Asked once more after letting go, so a folder connected
        // between the look and the letting go is not left unwatched.
        st.watching_projects.store(false);
        if (st.config.copy().project_folders.empty() || st.watching_projects.exchange(true)) return;
      }
      // The next look is set only once this one is done: a folder on a disk that does not answer
      // holds this chain alone, never a pile of looks.
      look(app);
    });
  });
}

}  // namespace

void watch_project_folders(shell::App& app) {
  auto& st = app.state<state::AppState>();
  if (st.config.copy().project_folders.empty()) return;
  if (st.watching_projects.exchange(true)) return;
  look(app);
}

}  // namespace kestrune::app
