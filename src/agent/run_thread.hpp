#pragma once
// The thread of one run: it builds the run's sink, runs the step loop under a guard that turns an
// internal fault into an orderly end, reports a run that failed outside its steps, starts the
// follow-up run when the loop hands one over, and broadcasts the status when the run is over.
#include <memory>
#include <string>
#include <vector>

#include "agent/run_variables.hpp"
#include "platform/result.hpp"
#include "session/session.hpp"
#include "shell/app.hpp"
#include "state/app_state.hpp"

namespace kestrune::agent {

inline constexpr std::size_t kRunThreadStack = 2 * 1024 * 1024;

// With --test-hooks only: the back-off unit of retries in milliseconds (normally 1000, so 2 s and
// 4 s), so that end-to-end tests do not wait out the real delays.
inline constexpr const char* kRetryUnitVariable = "KESTRUNE_TEST_RETRY_UNIT_MS";
// With --test-hooks only: how long a permission question waits for its answer, in milliseconds
// (normally 600 000), so that end-to-end tests can see an unanswered question refused.
inline constexpr const char* kPermissionWaitVariable = "KESTRUNE_TEST_PERMISSION_WAIT_MS";

struct RunStart {
  session::Session session;
  std::string text;
  std::vector<std::string> attachments;
  std::string mode;
  std::shared_ptr<state::RunFlags> flags;
};

// Starts an unnamed, detached thread with a 2 MiB stack running run_agent_task; fails with the
// system's text when the thread cannot be made.
Status start_run_thread(shell::App& app, RunStart start);

// The whole body of a run thread.
void run_agent_task(shell::App& app, RunStart start);

// The dependencies of the program's runs (the retry unit shortened only under --test-hooks).
RunDeps run_deps_for(shell::App& app);

}  // namespace kestrune::agent
