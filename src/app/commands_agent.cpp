// Handing the user's message to the agent for the current session.
#include "agent/run.hpp"
#include "app/args.hpp"
#include "app/command_registry.hpp"
#include "state/app_state.hpp"

namespace kestrune::app {
namespace {

void cmd_agent_run(shell::App& app, shell::CommandCall& call, const ReadArgs& read) {
  auto task = arg_text(call, "task");
  if (!task) return call.reply.error(task.error());
  // Each in the one form that the path rules read back to the path the dispatcher read.
  auto attachments = read.forms("attachments");
  if (!attachments) return call.reply.error(attachments.error());
  auto mode = arg_text(call, "mode");
  if (!mode) return call.reply.error(mode.error());
  auto answer = agent::start_agent_run(app, app.state<state::AppState>(), *task, *attachments, *mode);
  if (!answer) return call.reply.error(answer.error());
  call.reply.ok(*answer);
}

}  // namespace

KESTRUNE_COMMAND("agent_run", cmd_agent_run);

}  // namespace kestrune::app
