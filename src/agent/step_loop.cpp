#include "agent/step_loop.hpp"

#include <thread>
#include <tuple>

#include "agent/attempts.hpp"
#include "agent/auto_accept.hpp"
#include "agent/compaction.hpp"
#include "agent/messages.hpp"
#include "agent/prompt.hpp"
#include "agent/session_save.hpp"
#include "agent/tool_calls.hpp"
#include "agent/turn_input.hpp"
#include "context/estimate.hpp"
#include "platform/allocator.hpp"
#include "platform/blank.hpp"
#include "platform/text.hpp"
#include "provider/presets.hpp"
#include "session/event_id.hpp"
#include "session/review.hpp"
#include "session/store.hpp"
#include "tools/mod/arg_reader.hpp"
#include "tools/mod/tool_list.hpp"
#include "tray/app_log.hpp"

namespace kestrune::agent {
namespace {

bool blank(std::string_view text) {
  return text::is_blank(text);
}

bool ended_well(const std::string& reason) {
  return reason == "done" || reason == "empty" || reason == "max_steps";
}

std::optional<std::string> non_blank(std::optional<std::string> credential) {
  if (credential && blank(*credential)) return std::nullopt;
  return credential;
}

// A copy of a message whose long texts (an answer of a megabyte) are copied into memory the kernel
// backs in one call, instead of taking a page fault for every page of them.
json::Json clone_value(const json::Json& v) {
  switch (v.type()) {
    case json::Json::value_t::string: {
      const auto& text = v.get_ref<const std::string&>();
      if (text.size() < platform::kOwnMapping) return v;
      std::string copy;
      copy.reserve(text.size());
      platform::populate(copy.data(), copy.capacity());
      copy.append(text);
      return json::Json(std::move(copy));
    }
    case json::Json::value_t::object: {
      json::Json out = json::Json::object();
      for (const auto& [key, value] : v.items()) out[key] = clone_value(value);
      return out;
    }
    case json::Json::value_t::array: {
      json::Json out = json::Json::array();
      for (const auto& value : v) out.push_back(clone_value(value));
      return out;
    }
    default:
      return v;
  }
}

// The run's session as the current one takes it at the end: a copy of every field.
session::Session clone_session(session::Session& session) {
  std::vector<json::Json> messages = std::move(session.messages);
  session::Session copy = session;
  session.messages = std::move(messages);
  copy.messages.reserve(session.messages.size());
  for (const auto& m : session.messages) copy.messages.push_back(clone_value(m));
  return copy;
}

// The tool list of the run, fixed for its whole life.
void build_tool_list_hook(RunVariables& run) {
  auto list = tools::build_tool_list(run.config.permissions, run.plan, run.python.path.has_value(),
                                     run.media_credential.has_value(), run.platform_credential.has_value());
  run.tool_names.clear();
  for (const auto& def : list.tools) run.tool_names.push_back(def.name);
  run.tools = std::move(list.tools);
  run.tool_definitions = std::move(list.definitions);
}

}  // namespace

RunClock real_clock() {
  RunClock clock;
  clock.now = [] { return std::chrono::steady_clock::now(); };
  clock.sleep = [](std::chrono::milliseconds duration, const std::atomic<bool>& stop) {
    auto until = std::chrono::steady_clock::now() + duration;
    while (!stop.load()) {
      auto left = until - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50)));
    }
  };
  return clock;
}

RunDeps default_run_deps() {
  return RunDeps{real_clock(),
                 [](provider::ProviderRequest r) { provider::start_chat_request(std::move(r)); },
                 context::default_window_sources()};
}

std::uint64_t step_ms(const RunVariables& run, const StepVariables& step) {
  auto now = run.deps.clock.now ? run.deps.clock.now() : std::chrono::steady_clock::now();
  if (now <= step.started) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - step.started).count());
}

std::string title_from_message(const std::string& text) {
  // The same rule a session made again from its log applies to its first message.
  return session::title_from_message(text);
}

Result<RunOutcome> run_agent_loop(state::AppState& state, const session::EventSink& sink,
                                  session::Session& session, const std::string& text,
                                  const std::vector<std::string>& attachments, const std::string& mode,
                                  state::RunFlags& flags, const RunDeps& deps,
                                  std::optional<EventContext>& events) {
  // Set-up.
  config::Config config = state.config.copy();
  auto workspace = TRY(session::workspace_from_config(config));
  workspace = TRY(session::set_context_session(std::move(workspace), session.id));
  auto sessions = session::sessions_dir(workspace.root);
  events.emplace(
      EventContext{session::SessionEventWriter{session::session_log_path(sessions, session.id), session.id,
                                               sink, deps.delta_sink, deps.frame_head, workspace.root}});

  RunVariables run{state, *events, session, flags, deps};
  run.config = std::move(config);
  run.workspace = std::move(workspace);
  if (session.title.empty()) session.title = title_from_message(text);
  run.memory = state::memory_paths(state.config_path, run.config);
  std::tie(run.provider_kind, run.provider) = provider::resolve_run_provider(run.config, state.account);
  run.python = state.python.copy();
  auto token = non_blank(state.account.token.copy());
  if (!token) {
    if (auto ulvo = run.config.providers.find("ulvo"); ulvo != run.config.providers.end()) {
      token = non_blank(ulvo->second.api_key);
    }
  }
  run.platform_credential = token;
  if (run.config.ulvo_media) run.media_credential = token;

  run.turn_start = session.messages.size();
  TRY_VOID(append_turn_input(run.events, session, run.workspace.root, text, attachments));

  run.mode = mode;
  run.plan = mode == "plan";
  run.auto_mode = mode == "auto";
  build_tool_list_hook(run);
  emit_event(run.events, "run_start",
             {{"provider", run.provider_kind},
              {"model", run.provider.model},
              {"tools", run.tool_names},
              {"python", run.python.version},
              {"mode", mode},
              // Read back when the session file is made again from its log: the session keeps its project.
              {"project", session.project ? json::Json(*session.project) : json::Json(nullptr)}});
  run.run_start_files = list_prepared_files(run.workspace);
  run.auto_accept.clear();
  run.max_steps = run.config.max_steps == 0 ? 1 : run.config.max_steps;
  run.window = context::resolve_context_window(run.provider, run.deps.window_sources);
  run.factor = 100;

  // Steps.
  std::string reason = "stopped";
  bool ended = false;
  for (std::uint64_t n = 1; n <= run.max_steps && !ended; ++n) {
    if (flags.stop.load()) {
      reason = "stopped";
      ended = true;
      break;
    }
    // Anything queued by a redirect asked for until now is delivered just below.
    flags.redirect.exchange(false);
    TRY_VOID(deliver_queued_messages(state, run.events, session, run.workspace.root));

    StepVariables step;
    step.step = n;
    std::string prompt = build_system_prompt(
        prompt_inputs(state, n, run.max_steps, mode, run.workspace, session.project, run.python, run.memory));
    step.system_message = {{"role", "system"}, {"content", std::move(prompt)}};
    step.request_messages = build_model_messages(step.system_message, session, run.turn_start);
    step.raw =
        context::estimate_tokens(step.request_messages, run.tool_definitions) + context::kEstimateOverhead;
    step.threshold = context::compaction_threshold(run.window);
    emit_event(run.events, "step_start",
               {{"step", n},
                {"context_window", run.window},
                {"estimated_input", context::scaled_estimate(step.raw, run.factor)},
                {"compaction_threshold", step.threshold}});
    step.started = run.deps.clock.now ? run.deps.clock.now() : std::chrono::steady_clock::now();

    auto outcome = run_request_attempts(run, step);
    switch (outcome.kind) {
      case AttemptsOutcome::Kind::Fail:
        return fail(outcome.failure);
      case AttemptsOutcome::Kind::End:
        reason = outcome.end_reason;
        ended = true;
        continue;
      case AttemptsOutcome::Kind::Redirect:
        continue;
      case AttemptsOutcome::Kind::Answer:
        break;
    }

    auto& reply = outcome.reply;
    run.factor = context::update_factor(run.factor, reply.usage, step.raw);
    const bool cut = reply.finish_reason == "length";
    const bool blank_answer = blank(reply.content);
    auto written = emit_event(run.events, "assistant",
                              assistant_payload(n, std::move(reply.content), std::move(reply.reasoning),
                                                cut ? 0 : reply.tool_calls.size(), reply.finish_reason,
                                                reply.usage, true, step_ms(run, step)));
    // The answer's text goes on into the history out of the event: a long answer is not copied again.
    std::string content = std::move(written["text"].get_ref<std::string&>());
    if (cut) {
      if (!blank_answer) session.messages.push_back(assistant_message(std::move(content), {}));
      reason = "length";
      ended = true;
      continue;
    }
    if (reply.tool_calls.empty()) {
      session.messages.push_back(assistant_message(std::move(content), {}));
      reason = blank_answer ? "empty" : "done";
      ended = true;
      continue;
    }
    // The history keeps a refused call's arguments cut (tools::cut_refused_arguments): the model reads
    // its refusal, and an 8 MB pattern is not sent again at every turn nor written at every save.
    std::vector<provider::ToolCall> kept = reply.tool_calls;
    for (auto& call : kept)
      if (auto cut = tools::cut_refused_arguments(call.name, call.arguments))
        call.arguments = std::move(*cut);
    session.messages.push_back(assistant_message(content, kept));
    for (const auto& call : reply.tool_calls) execute_tool_call(run, content, call);
    // A failed save here loses nothing yet: the save at the end writes the same history again.
    (void)save_run_session(session, run.workspace.root);
  }
  if (!ended) reason = "max_steps";

  // End.
  auto saved = save_run_session(session, run.workspace.root);
  state.session.with([&](session::Session& current) {
    if (current.id == session.id) current = clone_session(session);
  });
  if (flags.stop.load()) reason = "stopped";
  auto accepted = accept_at_run_end(run.workspace, run.auto_accept, flags.stop.load(), reason);
  auto review = session::collect_review_items(run.workspace);
  auto files = run_files(run.workspace, review, run.run_start_files, accepted.files);
  auto next = finish_run_state(state, session.id, &flags, ended_well(reason));
  // From here the run has left the table (and may have registered its follow-up): a fault must not
  // lose the hand-over, so it costs at most the last events.
  try {
    if (!saved) {
      // The conversation on disk is older than what the page shows: say so rather than end quietly.
      std::string message = kSessionNotSaved + saved.error();
      tray::app_log("agent: " + message);
      emit_event(run.events, "error", {{"message", message}});
    }
    if (!accepted.files.empty()) emit_event(run.events, "auto_accept", {{"files", accepted.files}});
    emit_event(run.events, "run_end",
               run_end_payload(reason, review, files, accepted.files, join_accept_errors(accepted.errors)));
  } catch (const std::exception& e) {
    tray::app_log(std::string("agent: internal fault: ") + e.what());
  }
  return RunOutcome{reason, std::move(next)};
}

}  // namespace kestrune::agent
