// Taking back a message that waits for the running session, or making it interrupt the running step.
// Both act on the current session's queue only and answer that queue as it is afterwards.
#include "app/commands_queue.hpp"

#include <algorithm>

#include "app/args.hpp"
#include "app/command_registry.hpp"
#include "state/status.hpp"

namespace kestrune::app {

bool remove_queued_message(state::RunTable& table, const std::string& session_id, const std::string& id) {
  auto it = table.queues.find(session_id);
  if (it == table.queues.end()) return false;
  return std::erase_if(it->second, [&](const state::QueueItem& q) { return q.id == id; }) > 0;
}

bool redirect_queued_message(state::RunTable& table, const std::string& session_id, const std::string& id) {
  auto it = table.queues.find(session_id);
  if (it == table.queues.end()) return false;
  auto& queue = it->second;
  auto found =
      std::find_if(queue.begin(), queue.end(), [&](const state::QueueItem& q) { return q.id == id; });
  if (found == queue.end()) return false;
  found->steer = true;
  // Rotating the prefix up to the item puts it first and keeps the others in their order.
  std::rotate(queue.begin(), found, found + 1);
  if (auto run = table.runs.find(session_id); run != table.runs.end() && run->second) {
    run->second->redirect.exchange(true);
  }
  return true;
}

namespace {

using Change = bool (*)(state::RunTable&, const std::string&, const std::string&);

// The session's lock and the run table's lock are taken one after the other, never together; the
// answer is read afresh, so a message the run took meanwhile is not in it.
void change_queue(shell::App& app, shell::CommandCall& call, const ReadArgs& read, Change change) {
  auto& state = app.state<state::AppState>();
  auto id = read.text("id");
  if (!id) return call.reply.error(id.error());
  std::string session_id = state.session.with([](session::Session& s) { return s.id; });
  bool changed = state.runs.with([&](state::RunTable& t) { return change(t, session_id, *id); });
  if (!changed) return call.reply.error(kNoSuchQueuedMessage);
  state::broadcast_status(app);
  call.reply.ok(state::queue_value(state::session_queue(state, session_id)));
}

void cmd_queue_remove(shell::App& app, shell::CommandCall& call, const ReadArgs& read) {
  change_queue(app, call, read, remove_queued_message);
}
void cmd_queue_redirect(shell::App& app, shell::CommandCall& call, const ReadArgs& read) {
  change_queue(app, call, read, redirect_queued_message);
}

}  // namespace

KESTRUNE_COMMAND("queue_remove", cmd_queue_remove);
KESTRUNE_COMMAND("queue_redirect", cmd_queue_redirect);

}  // namespace kestrune::app
