#pragma once
// The dispatcher of the page's commands: matches a name, reads the arguments and runs the command
// on the command thread, or hands the call to a task of the runtime.
#include <string_view>
#include <vector>

#include "shell/app.hpp"

namespace kestrune::app {

// True when the name is known: the call is then answered, now or by its task.
bool invoke_handler(shell::App& app, shell::CommandCall& call);

// All command names, in the order the dispatcher compares them.
std::vector<std::string_view> command_names();

}  // namespace kestrune::app
