#pragma once
// Command bodies: each reads its arguments from the call and answers it.
#include "shell/app.hpp"

namespace kestrune::app {

void cmd_get_status(shell::App& app, shell::CommandCall& call);

}  // namespace kestrune::app
