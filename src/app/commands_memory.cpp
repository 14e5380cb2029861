// The memory dialog: the global and the workspace memory file read and replaced as whole documents.
// A save carries the revision the page read, so a note the agent added meanwhile is never lost to an
// older copy being written back.
#include "app/args.hpp"
#include "app/command_registry.hpp"
#include "app/setup.hpp"
#include "config/config.hpp"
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

// A failure the system words alone (the folder of the global memory lies in the configuration folder,
// and a FIFO or a file in that folder's place answers "Это не папка"): said with the configuration
// folder's place and cause instead, as the status says it, after what was being done.
std::string with_place(shell::App& app, const std::string& error) {
  const std::size_t bare = error.find("(os error ");
  if (bare == std::string::npos) return error;
  const auto& state = app.state<state::AppState>();
  auto problem = config::config_folder_problem(state.config_path);
  if (!problem) return error;
  const std::size_t cut = error.rfind(": ", bare);
  return (cut == std::string::npos ? std::string() : error.substr(0, cut + 2)) + *problem;
}

template <class T>
Result<T> placed(shell::App& app, Result<T> done) {
  if (done) return done;
  return fail(with_place(app, done.error()));
}

void answer(shell::App& app, shell::CommandCall& call, const Result<memory::MemoryDoc>& doc) {
  if (!doc) return call.reply.error(with_place(app, doc.error()));
  call.reply.ok(memory::memory_doc_value(*doc));
}

void cmd_memory_read(shell::App& app, shell::CommandCall& call, const ReadArgs& read) {
  auto scope = read.text("scope");
  if (!scope) return call.reply.error(scope.error());
  auto path = scope_file(app, *scope);
  if (!path) return call.reply.error(with_place(app, path.error()));
  answer(app, call, memory::read_memory_file(*path));
}

void cmd_memory_save(shell::App& app, shell::CommandCall& call, const ReadArgs& read) {
  auto scope = read.text("scope");
  if (!scope) return call.reply.error(scope.error());
  auto text = arg_text(call, "text");
  if (!text) return call.reply.error(text.error());
  auto revision = arg_text(call, "revision");
  if (!revision) return call.reply.error(revision.error());
  auto path = scope_file(app, *scope);
  if (!path) return call.reply.error(with_place(app, path.error()));
  answer(app, call, memory::write_memory_checked(*path, *text, *revision));
}

// The memory dialog's way out of a global memory that cannot be used (a file that is not UTF-8 text,
// another user's entry, no file or no folder in its place): kept beside under another name, and the
// memory begins anew; one of the user's own that is only closed gets its rights back.
void cmd_memory_set_aside(shell::App& app, shell::CommandCall& call, const ReadArgs& read) {
  auto scope = read.text("scope");
  if (!scope) return call.reply.error(scope.error());
  auto path = scope_file(app, *scope);
  if (!path) return call.reply.error(with_place(app, path.error()));
  auto said = placed(app, memory::set_aside_not_utf8(*path));
  if (!said) return call.reply.error(said.error());
  call.reply.ok(json::Json(*said));
}

}  // namespace

KESTRUNE_COMMAND("memory_read", cmd_memory_read);
KESTRUNE_COMMAND("memory_set_aside", cmd_memory_set_aside);
KESTRUNE_COMMAND("memory_save", cmd_memory_save);

}  // namespace kestrune::app
