#pragma once
// The dispatcher of the page's commands: matches a name, reads the arguments and runs the command
// on the command thread, or hands the call to a task of the runtime.
#include <string_view>
#include <utility>
#include <vector>

#include "shell/app.hpp"

namespace kestrune::app {

// True when the name is known: the call is then answered, now or by its task.
bool invoke_handler(shell::App& app, shell::CommandCall& call);

// The arguments the door reads before any body (a path, a name, an id, a scope, an address), as
// command and key: `list` for a list of them, `inside` for a value inside another argument, named by a
// dotted key ("config.skills_dirs"), lists walked at every step.
struct DeclaredArg {
  std::string_view command;
  std::string_view key;
  bool list = false;
  bool inside = false;
};
std::vector<DeclaredArg> declared_args();
// The arguments that name nothing (a title, a message, a flag), as command and key.
std::vector<std::pair<std::string_view, std::string_view>> plain_args();
// Whether a body may read `key` of `command` as it came: only a plain argument.
bool is_plain_arg(std::string_view command, std::string_view key);

// Reads the call's declared arguments and runs its body on this thread (for tests that hold a body to
// its answer); false for an unknown name.
bool run_here(shell::App& app, shell::CommandCall& call);

// All command names, in the order the dispatcher compares them.
std::vector<std::string_view> command_names();

}  // namespace kestrune::app
