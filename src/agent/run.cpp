#include "agent/run.hpp"

#include <atomic>
#include <exception>

#include "agent/run_thread.hpp"
#include "config/config.hpp"
#include "session/entry_state.hpp"
#include "session/event_id.hpp"
#include "session/event_log.hpp"
#include "session/workspace_context.hpp"
#include "shell/guarded.hpp"
#include "state/status.hpp"
#include "workspace/project_folder.hpp"

namespace kestrune::agent {

std::string normalize_mode(std::string_view mode) {
  if (mode == "plan" || mode == "auto") return std::string(mode);
  return "agent";
}

std::string next_queue_item_id() {
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t n = counter.fetch_add(1);
  return "q" + std::to_string(session::now_unix_ms()) + "-" + std::to_string(n);
}

Registration register_or_queue(state::RunTable& table, const std::string& session_id, state::QueueItem item) {
  if (table.runs.contains(session_id)) {
    auto& queue = table.queues[session_id];
    queue.push_back(std::move(item));
    return queue;
  }
  auto flags = std::make_shared<state::RunFlags>();
  table.runs[session_id] = flags;
  return flags;
}

std::optional<HandOver> finish_run_state(state::AppState& state, const std::string& session_id,
                                         const state::RunFlags* flags, bool hand_over) {
  return state.runs.with([&](state::RunTable& t) -> std::optional<HandOver> {
    auto run = t.runs.find(session_id);
    // Only the run's own entry goes; a newer run of the same session keeps its place.
    if (run == t.runs.end() || run->second.get() != flags) return std::nullopt;
    t.runs.erase(run);
    if (!hand_over) return std::nullopt;
    auto queue = t.queues.find(session_id);
    if (queue == t.queues.end() || queue->second.empty()) return std::nullopt;
    HandOver next{std::move(queue->second.front()), std::make_shared<state::RunFlags>()};
    queue->second.erase(queue->second.begin());
    if (queue->second.empty()) t.queues.erase(queue);
    t.runs[session_id] = next.flags;
    return next;
  });
}

std::vector<state::QueueItem> queue_for_session(state::AppState& state, const std::string& session_id) {
  return state.runs.with([&](state::RunTable& t) {
    std::vector<state::QueueItem> out;
    if (auto it = t.queues.find(session_id); it != t.queues.end()) {
      out = std::move(it->second);
      t.queues.erase(it);
    }
    return out;
  });
}

void queue_push_front(state::AppState& state, const std::string& session_id, state::QueueItem item) {
  state.runs.with([&](state::RunTable& t) {
    auto& queue = t.queues[session_id];
    queue.insert(queue.begin(), std::move(item));
  });
}

namespace {

bool python_is_unpacking(state::AppState& state) {
  return state.py_setup.read([](const json::Json& s) {
    return s.is_object() && s.contains("state") && s["state"].is_string() && s["state"] == "running";
  });
}

// What the decision under the two locks gives: a failure text, the queue the message joined, or the
// new run with its copy of the session.
struct Queued {
  std::vector<state::QueueItem> queue;
};
struct Started {
  session::Session session;
  std::shared_ptr<state::RunFlags> flags;
};
using Decision = std::variant<std::string, Queued, Started>;

}  // namespace

Result<json::Json> start_agent_run(shell::App& app, state::AppState& state, const std::string& task,
                                   const std::vector<std::string>& attachments, const std::string& mode) {
  if (python_is_unpacking(state)) return fail(kPythonUnpacking);
  const std::string run_mode = normalize_mode(mode);
  auto context = TRY(session::workspace_from_state(state));
  // Every event of a run is written, or the run is refused here with the place and the way out: a
  // sessions folder or an event log the program cannot write would lose them all without a word.
  TRY_VOID(session::require_event_log(context.root, state.session.with([](session::Session& s) { return s.id; })));
  // Pasted and attached files lie in the workspace's inbox: one the paste was refused for (a link that
  // leads out, another user's folder) refuses the run with the same text, before the model reads a
  // file from elsewhere.
  for (const auto& path : attachments) {
    if (path != "inbox" && !path.starts_with("inbox/")) continue;
    if (auto inbox = session::judge_entry(context.root, session::Kept::Inbox); !inbox.usable)
      return fail(inbox.problem);
    break;
  }
  // A session of a project whose folder went away (moved, its disk unplugged) would run to its end
  // while every write into the project failed: refused before it starts, with what to do.
  if (auto project = state.session.with([](session::Session& s) { return s.project; })) {
    if (auto found = session::find_project(context.projects, *project)) {
      if (auto why = workspace::project_folder_problem(*found, workspace::ProjectUse::Run)) return fail(*why);
    }
  }
  state::QueueItem item{next_queue_item_id(), task, attachments, run_mode, false};

  // The current session, then the run table inside it: the one place that holds two locks. A fault
  // of the inner lock is carried out of the outer one as a value, so that it does not poison the
  // session's lock as well.
  std::exception_ptr inner_fault;
  Decision decision = state.session.with([&](session::Session& current) -> Decision {
    if (current.project) {
      if (auto found = session::find_project(context.projects, *current.project); !found)
        return found.error();
    }
    try {
      auto registration = state.runs.with(
          [&](state::RunTable& t) { return register_or_queue(t, current.id, std::move(item)); });
      if (auto* queue = std::get_if<std::vector<state::QueueItem>>(&registration))
        return Queued{std::move(*queue)};
      return Started{current, std::get<std::shared_ptr<state::RunFlags>>(registration)};
    } catch (const shell::InternalFault&) {
      inner_fault = std::current_exception();
      return std::string();
    }
  });
  if (inner_fault) std::rethrow_exception(inner_fault);
  if (auto* text = std::get_if<std::string>(&decision)) return fail(*text);

  if (auto* queued = std::get_if<Queued>(&decision)) {
    state::broadcast_status(app);
    return json::Json{{"queued", true}, {"queue", json::to_sorted(state::queue_value(queued->queue))}};
  }

  auto& started = std::get<Started>(decision);
  // The mode of the last started run is remembered; a failed write keeps it in memory only.
  state.config.with([&](config::Config& c) {
    if (c.mode == run_mode) return;
    c.mode = run_mode;
    (void)config::write_config_file(state.config_path, c);
  });

  const std::string session_id = started.session.id;
  const state::RunFlags* flags = started.flags.get();
  RunStart start{std::move(started.session), task, attachments, run_mode, started.flags};
  if (auto ok = start_run_thread(app, std::move(start)); !ok) {
    // No thread will ever finish this run: take its entry out again so the session is not left
    // "running" for good. Its queue stays for the next run.
    finish_run_state(state, session_id, flags, false);
    return fail(kRunThreadFailed + ok.error());
  }
  return json::Json{{"queued", false}};
}

}  // namespace kestrune::agent
