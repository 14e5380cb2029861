#include "agent/run_thread.hpp"

#include <cstdlib>
#include <cstring>
#include <exception>

#include "agent/events.hpp"
#include "agent/notify_sink.hpp"
#include "agent/run.hpp"
#include "agent/step_loop.hpp"
#include "config/config.hpp"
#include "platform/fs.hpp"
#include "platform/thread_start.hpp"
#include "session/workspace_context.hpp"
#include "state/status.hpp"
#include "tray/app_log.hpp"
#include "workspace/project_folder.hpp"

namespace kestrune::agent {
namespace {

struct ThreadArgs {
  shell::App* app;
  RunStart start;
};

void run_thread_main(ThreadArgs args) {
  try {
    run_agent_task(*args.app, std::move(args.start));
  } catch (...) {
    // run_agent_task contains its own faults; nothing may leave a thread body.
  }
}

void put_session_back(state::AppState& state, const session::Session& session) {
  state.session.with([&](session::Session& current) {
    if (current.id == session.id) current = session;
  });
}

// Ends a run that failed outside its steps or stopped on an internal fault. Every step is tried even
// when an earlier one meets a poisoned lock, so the page always hears that the run is over.
void failure_path(shell::App& app, state::AppState& state, const RunStart& start, const RunEventSink& sink,
                  std::optional<EventContext>& events, const std::string& text) {
  // The session first, the table after: a run started the moment the session looks idle must find
  // the history this run saved, not the copy taken before it.
  try {
    put_session_back(state, start.session);
  } catch (const std::exception& e) {
    tray::app_log(std::string("agent: ") + e.what());
  }
  try {
    finish_run_state(state, start.session.id, start.flags.get(), false);
  } catch (const std::exception& e) {
    tray::app_log(std::string("agent: ") + e.what());
  }
  tray::app_log("agent: " + text);
  try {
    // The page emptied its composer when the run was accepted; a message that never reached the
    // session file (a full disk, a workspace gone meanwhile) would be lost without a trace, so the
    // end carries it back.
    std::optional<json::Json> unsaved;
    if (!events || !events->input_stored) unsaved = unsaved_message_value(start.text, start.attachments);
    if (events && events->logged) {
      // The log already tells of this run: it gets its end too, or a reloaded feed would show the
      // run as still going.
      emit_event(*events, "error", {{"message", text}});
      json::Json end = {{"reason", "error"}, {"review", json::Json::array()}};
      if (unsaved) end[kUnsavedMessageKey] = *unsaved;
      emit_event(*events, "run_end", std::move(end));
    } else {
      notify_agent_event(sink, fault_error_event(start.session.id, text));
      json::Json end = fault_run_end_event(start.session.id);
      if (unsaved) end[kUnsavedMessageKey] = *unsaved;
      notify_agent_event(sink, end);
    }
  } catch (const std::exception& e) {
    tray::app_log(std::string("agent: ") + e.what());
  }
  state::broadcast_status(app);
}

}  // namespace

Status start_run_thread(shell::App& app, RunStart start) {
  auto args = std::make_shared<ThreadArgs>(ThreadArgs{&app, std::move(start)});
  return threads::start_detached([args] { run_thread_main(std::move(*args)); }, kRunThreadStack);
}

RunDeps run_deps_for(shell::App& app) {
  RunDeps deps = default_run_deps();
  // Every event reaches the page's stream in the frame it was written into (make_event_sink takes them
  // so); streamed pieces never notify.
  deps.frame_head = shell::EventHub::frame_head(kAgentEventName);
  deps.delta_sink = [&app](std::string& frame) { app.events().emit_frame(std::move(frame)); };
  if (app.options().test_hooks) {
    if (const char* unit = std::getenv(kRetryUnitVariable); unit && *unit) {
      char* end = nullptr;
      long ms = std::strtol(unit, &end, 10);
      if (end && *end == '\0' && ms >= 0) deps.clock.retry_unit = std::chrono::milliseconds(ms);
    }
    if (const char* wait = std::getenv(kPermissionWaitVariable); wait && *wait) {
      char* end = nullptr;
      long ms = std::strtol(wait, &end, 10);
      if (end && *end == '\0' && ms >= 0) deps.clock.permission_limit = std::chrono::milliseconds(ms);
    }
  }
  return deps;
}

void run_agent_task(shell::App& app, RunStart start) {
  auto& state = app.state<state::AppState>();
  RunEventSink sink{&app, std::nullopt};
  std::optional<EventContext> events;
  try {
    sink.workspace = state.config.with([](config::Config& c) { return config::workspace_dir(c); });
    auto event_sink = make_event_sink(sink);

    std::optional<Result<RunOutcome>> outcome;
    std::string fault;
    try {
      outcome.emplace(run_agent_loop(state, event_sink, start.session, start.text, start.attachments,
                                     start.mode, *start.flags, run_deps_for(app), events));
    } catch (const std::exception& e) {
      fault = e.what();
    } catch (...) {
      fault = "unknown";
    }

    if (outcome && *outcome) {
      if (auto& next = (*outcome)->next) {
        RunStart follow{start.session, next->item.text, next->item.attachments, next->item.mode, next->flags};
        // The project's folder may have gone away while the run worked: the queued message is not
        // started into it either, and waits as a new one would be refused.
        std::optional<std::string> refused;
        if (start.session.project) {
          if (auto found = session::find_project(state.config.copy().project_folders, *start.session.project))
            refused = workspace::project_folder_problem(*found, workspace::ProjectUse::Run);
        }
        Status ok = refused ? Status(fail(*refused)) : start_run_thread(app, std::move(follow));
        if (!ok) {
          // The follow-up is registered but nothing will run it: take it out again and give its
          // message back to the queue, where the next run finds it.
          finish_run_state(state, start.session.id, next->flags.get(), false);
          queue_push_front(state, start.session.id, next->item);
          std::string text = refused ? *refused : kRunThreadFailed + ok.error();
          tray::app_log("agent: " + text);
          notify_agent_event(sink, fault_error_event(start.session.id, text));
          notify_agent_event(sink, fault_run_end_event(start.session.id));
        }
      }
      state::broadcast_status(app);
      return;
    }
    if (!fault.empty()) tray::app_log("agent: internal fault: " + fault);
    failure_path(app, state, start, sink, events,
                 fault.empty() ? outcome->error() : std::string(kInternalFault));
  } catch (const std::exception& e) {
    // A poisoned configuration lock before the loop, or a fault on the way out.
    tray::app_log(std::string("agent: internal fault: ") + e.what());
    failure_path(app, state, start, sink, events, kInternalFault);
  }
}

}  // namespace kestrune::agent
