#pragma once
// What one run keeps for its whole life, what one step keeps, and the few things in-process tests
// replace (the clock of the retry back-offs and the model request itself).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/auto_accept.hpp"
#include "agent/events.hpp"
#include "config/config.hpp"
#include "context/estimate.hpp"
#include "provider/chat_client.hpp"
#include "session/session.hpp"
#include "session/workspace_context.hpp"
#include "state/app_state.hpp"
#include "tools/mod/tool.hpp"

namespace kestrune::agent {

// Waiting between attempts. Tests replace `sleep` (nothing waits) and `now`.
struct RunClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  // Waits `duration`, or less once `stop` is set: a stop during a back-off is then seen at once by
  // the next attempt, which does not start a request.
  std::function<void(std::chrono::milliseconds duration, const std::atomic<bool>& stop)> sleep;
  // The back-off before retry n is 2 × n units: 2 s and 4 s with the default unit.
  std::chrono::milliseconds retry_unit{1000};
  // A permission question waits in slices of `permission_slice` (the stop flag is looked at after
  // each) and counts as refused once the counted time exceeds `permission_limit`.
  std::chrono::milliseconds permission_slice{200};
  std::chrono::milliseconds permission_limit{600000};
};

RunClock real_clock();

// Starts one model request that reports over its channel (a thread of its own in the program).
using RequestStarter = std::function<void(provider::ProviderRequest)>;

struct RunDeps {
  RunClock clock;
  RequestStarter start_request;
  context::WindowSources window_sources;
  // Where streamed pieces go as text (the page's event stream); none: as values through the sink.
  session::EventTextSink delta_sink = {};
  // The head of an event's frame on the page's event stream, when the run's sinks take their events
  // framed (SessionEventWriter::frame_head); empty: they take the bare JSON text.
  std::string frame_head = {};
};

// The program's own: the real clock, the chat client, the provider's model list.
RunDeps default_run_deps();

struct RunVariables {
  RunVariables(state::AppState& state, EventContext& events, session::Session& session,
               state::RunFlags& flags, RunDeps deps)
      : state(state), events(events), session(session), flags(flags), deps(std::move(deps)) {}

  state::AppState& state;
  EventContext& events;
  session::Session& session;
  state::RunFlags& flags;  // stop is only read; redirect is read and swapped back to false
  RunDeps deps;

  config::Config config;
  session::WorkspaceContext workspace;
  state::MemoryPaths memory;
  std::string provider_kind;  // the configuration's `active`
  config::Provider provider;
  state::PythonInfo python;
  std::optional<std::string> platform_credential;
  std::optional<std::string> media_credential;
  std::string mode;
  bool plan = false;
  bool auto_mode = false;
  std::vector<std::string> tool_names;
  std::vector<json::Json> tool_definitions;
  std::vector<tools::ToolDef> tools;      // the kept records, in the order of tool_names
  PreparedSnapshot run_start_files;       // the prepared files when the run started
  AutoAcceptSet auto_accept;              // auto mode: what the run's write/edit/python calls prepared
  std::size_t turn_start = 0;
  std::uint64_t max_steps = 1;
  std::uint64_t window = context::kDefaultWindow;  // W: only lowered after an overflow
  std::uint64_t factor = 100;                      // k: only raised
  bool model_summaries = true;  // cleared once a compaction gets no usable summary from the model
};

struct StepVariables {
  std::uint64_t step = 1;
  std::chrono::steady_clock::time_point started;
  json::Json system_message;
  std::vector<json::Json> request_messages;
  std::uint64_t raw = 0;        // estimate + 16 of the request messages
  std::uint64_t threshold = 0;  // T for the current W
  // The attempts' bookkeeping.
  std::uint32_t retry_count = 0;
  std::optional<std::uint64_t> max_tokens;
  bool empty_retry_used = false;
  bool forced_compaction_used = false;
  bool force = false;
};

// Whole milliseconds since the step started.
std::uint64_t step_ms(const RunVariables& run, const StepVariables& step);

}  // namespace kestrune::agent
