#include "agent/tool_calls.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "agent/auto_accept.hpp"
#include "agent/messages.hpp"
#include "agent/step_loop.hpp"
#include "agent/turn_input.hpp"
#include "permission/channel.hpp"
#include "permission/rules.hpp"
#include "platform/text.hpp"
#include "session/event_id.hpp"
#include "shell/guarded.hpp"
#include "tools/mod/arg_reader.hpp"
#include "tools/mod/args.hpp"

namespace kestrune::agent {
namespace {

using permission::PermissionAnswer;

std::chrono::steady_clock::time_point now_of(const RunVariables& run) {
  return run.deps.clock.now ? run.deps.clock.now() : std::chrono::steady_clock::now();
}

std::uint64_t ms_since(const RunVariables& run, std::chrono::steady_clock::time_point start) {
  auto now = now_of(run);
  if (now <= start) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

const tools::ToolDef* find_tool(const RunVariables& run, const std::string& name) {
  for (const auto& def : run.tools) {
    if (def.name == name) return &def;
  }
  return nullptr;
}

bool needs_question(RunVariables& run, const std::string& tool) {
  if (auto rule = permission::permission_rule_of(run.config.permissions, tool);
      rule && *rule != config::PermissionRule::Ask)
    return false;
  if (permission::session_allows_tool(run.state, run.session.id, tool)) return false;
  return !run.auto_mode;
}

// A short result made by the call itself (no tool ran): event and tool message carry the same text.
void answer_without_tool(RunVariables& run, const std::string& id, const std::string& call_id,
                         const std::string& text, bool rejected) {
  json::Json payload = {{"id", id}, {"call_id", call_id}, {"ok", false}, {"output", text}, {"ms", 0}};
  if (rejected) payload["rejected"] = true;
  emit_event(run.events, "tool_result", payload);
  append_tool_result(run.session, call_id, text);
}

// Runs the tool. A tool reports its failures as values; anything it throws other than an internal
// fault is a bug of that tool and becomes its error text, so the call still gets its one answer.
Result<std::string> run_tool(const tools::ToolDef& def, const tools::ToolContext& context, json::Json args) {
  try {
    // Through the one reader of the tools' arguments: no body runs on a path, name or pattern it refuses,
    // and a body receives the paths as the reader read them.
    return tools::call_tool(def, context, std::move(args));
  } catch (const shell::InternalFault&) {
    throw;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace

PermissionAnswer ask_permission(state::AppState& state, const std::string& session_id,
                                const std::string& request_id, const std::atomic<bool>& stop,
                                const PermissionQuestion& question, PermissionWait wait) {
  const state::PermissionKey key{session_id, request_id};
  auto channel = std::make_shared<permission::AnswerChannel>();
  // Registered before anyone can see the question, so an answer that comes at once is not lost.
  state.permission_requests.with([&](auto& table) { table[key] = channel; });
  // Whatever happens from here, the entry goes and later answers find the channel closed.
  struct Unregister {
    state::AppState& state;
    const state::PermissionKey& key;
    const std::shared_ptr<permission::AnswerChannel>& channel;
    ~Unregister() {
      try {
        state.permission_requests.with([&](auto& table) {
          auto it = table.find(key);
          if (it != table.end() && it->second == channel) table.erase(it);
        });
      } catch (...) {
        // A poisoned table: the fault is reported by whoever meets it next.
      }
      channel->close();
    }
  } unregister{state, key, channel};

  emit_event(
      question.events, "permission_ask",
      {{"id", request_id}, {"call_id", question.call_id}, {"tool", question.tool}, {"args", question.args}});

  // The waiting time is counted in slices rather than read from a clock.
  std::chrono::milliseconds counted{0};
  for (;;) {
    if (auto answer = channel->receive_for(wait.slice)) return *answer;
    // Somebody registered the same key again: our sending end is gone.
    bool still_ours = state.permission_requests.with([&](auto& table) {
      auto it = table.find(key);
      return it != table.end() && it->second == channel;
    });
    if (!still_ours) return PermissionAnswer::Reject;
    counted += wait.slice;
    if (stop.load()) return PermissionAnswer::Reject;
    if (counted > wait.limit) return PermissionAnswer::Reject;
  }
}

void execute_tool_call(RunVariables& run, const std::string& why, const provider::ToolCall& call) {
  // 1. A stopped run answers the remaining calls silently.
  if (run.flags.stop.load()) {
    append_tool_result(run.session, call.id, kCallCancelled);
    return;
  }
  // 2-4. Request id and arguments.
  const std::string id = session::next_event_id();
  json::Json args = json::Json::object();
  if (!text::trim(call.arguments).empty()) {
    auto parsed = json::parse_strict(call.arguments);
    if (!parsed) {
      json::Json event = {
          {"id", id}, {"call_id", call.id}, {"tool", call.name}, {"args", call.arguments}, {"why", why}};
      if (auto cut = tools::cut_refused_arguments(call.name, call.arguments)) {
        event["args"] = std::move(*cut);
        event["args_cut"] = true;
      }
      emit_event(run.events, "tool_call", event);
      answer_without_tool(
          run, id, call.id,
          "аргументы не являются JSON (" + parsed.error() + "); повтори вызов с корректным JSON", false);
      return;
    }
    args = std::move(parsed->value);
  }
  // 5. Show the call: one the reader refuses with its refused texts cut, and said to be cut (the page's
  // event and the session's log keep that form; the body never runs on it).
  std::optional<json::Json> shown_args;
  if (call.arguments.size() > 4096 && !tools::read_declared_args(call.name, args)) {
    shown_args = args;
    if (!tools::cut_refused_args(call.name, *shown_args)) shown_args.reset();
  }
  json::Json call_event = {{"id", id},
                           {"call_id", call.id},
                           {"tool", call.name},
                           {"args", shown_args ? *shown_args : args},
                           {"why", why}};
  if (shown_args) call_event["args_cut"] = true;
  emit_event(run.events, "tool_call", std::move(call_event));
  // 6. Find the tool among those this run offers.
  const tools::ToolDef* def = find_tool(run, call.name);
  if (def == nullptr) {
    answer_without_tool(run, id, call.id, "нет инструмента `" + call.name + "`", false);
    return;
  }
  // 7. Ask when the rule wants it.
  if (needs_question(run, def->name)) {
    PermissionWait wait{run.deps.clock.permission_slice, run.deps.clock.permission_limit};
    auto answer = ask_permission(
        run.state, run.session.id, id, run.flags.stop,
        PermissionQuestion{run.events, call.id, def->name, shown_args ? *shown_args : args}, wait);
    emit_event(run.events, "permission_answer",
               {{"id", id}, {"call_id", call.id}, {"answer", permission::permission_answer_name(answer)}});
    if (answer == PermissionAnswer::Reject) {
      answer_without_tool(run, id, call.id, kCallRefused, true);
      return;
    }
    if (answer == PermissionAnswer::Always) permission::remember_always(run.state, run.session.id, def->name);
  }
  // 8-11. Run it.
  const auto started = now_of(run);
  tools::ToolContext context{run.workspace,   run.state.skills,     run.session.id,
                             run.memory,      run.config.theme,     run.flags.stop,
                             run.python.path, run.media_credential, run.platform_credential};
  std::optional<PreparedSnapshot> before;
  if (run.auto_mode && tracks_prepared_files(def->name)) before = list_prepared_files(run.workspace);
  std::string output;
  bool ok = false;
  if (run.flags.stop.load()) {
    output = kCallCancelled;
  } else {
    auto result = run_tool(*def, context, std::move(args));
    ok = result.has_value();
    output = ok ? std::move(*result) : kToolErrorPrefix + result.error();
  }
  // 12-13. Report and answer. The model reads the output with the run's own markers defused.
  emit_event(run.events, "tool_result",
             {{"id", id},
              {"call_id", call.id},
              {"ok", ok},
              {"output", tools::clip_output(output, kEventOutputChars)},
              {"ms", ms_since(run, started)}});
  append_tool_result(run.session, call.id,
                     tools::clip_output(neutralize_markers(output), kHistoryOutputChars));
  // 14. Record what a successful tracked call prepared.
  if (ok && before) collect_new_prepared(run.auto_accept, list_prepared_files(run.workspace), *before);
}

}  // namespace kestrune::agent
