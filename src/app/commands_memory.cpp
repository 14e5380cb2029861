// The memory dialog: the global and the workspace memory file read and replaced as whole documents.
// A save carries the revision the page read, so a note the agent added meanwhile is never lost to an
// older copy being written back.
#include "app/args.hpp"
#include "app/command_registry.hpp"
#include "app/setup.hpp"
#include "state/app_state.hpp"
#include "tools/memory/memory_files.hpp"

namespace kestrune::app {
namespace {

namespace memory = tools::memory;

// The configuration is copied and its lock released before any file is touched. A configuration file
// that could not be read at start is looked at again first: the memory folder is one of its settings.
Result<memory::MemoryFile> scope_file(shell::App& app, const std::string& scope) {
  take_config_again(app);
  auto& state = app.state<state::AppState>();
  config::Config cfg = state.config.copy();
  return memory::memory_scope_from_str(state::memory_paths(state.config_path, cfg), scope);
}

void answer(shell::CommandCall& call, const Result<memory::MemoryDoc>& doc) {
  if (!doc) return call.reply.error(doc.error());
  call.reply.ok(memory::memory_doc_value(*doc));
}

void cmd_memory_read(shell::App& app, shell::CommandCall& call) {
  auto scope = arg_text(call, "scope");
  if (!scope) return call.reply.error(scope.error());
  auto path = scope_file(app, *scope);
  if (!path) return call.reply.error(path.error());
  answer(call, memory::read_memory_file(*path));
}

void cmd_memory_save(shell::App& app, shell::CommandCall& call) {
  auto scope = arg_text(call, "scope");
  if (!scope) return call.reply.error(scope.error());
  auto text = arg_text(call, "text");
  if (!text) return call.reply.error(text.error());
  auto revision = arg_text(call, "revision");
  if (!revision) return call.reply.error(revision.error());
  auto path = scope_file(app, *scope);
  if (!path) return call.reply.error(path.error());
  answer(call, memory::write_memory_checked(*path, *text, *revision));
}

// The memory dialog's way out of a global memory that cannot be used (a file that is not UTF-8 text,
// another user's entry, no file or no folder in its place): kept beside under another name, and the
// memory begins anew; one of the user's own that is only closed gets its rights back.
void cmd_memory_set_aside(shell::App& app, shell::CommandCall& call) {
  auto scope = arg_text(call, "scope");
  if (!scope) return call.reply.error(scope.error());
  auto path = scope_file(app, *scope);
  if (!path) return call.reply.error(path.error());
  auto said = memory::set_aside_not_utf8(*path);
  if (!said) return call.reply.error(said.error());
  call.reply.ok(json::Json(*said));
}

}  // namespace

KESTRUNE_COMMAND("memory_read", cmd_memory_read);
KESTRUNE_COMMAND("memory_set_aside", cmd_memory_set_aside);
KESTRUNE_COMMAND("memory_save", cmd_memory_save);

}  // namespace kestrune::app
