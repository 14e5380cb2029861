#pragma once
// Command bodies register themselves by name from the file that holds them; the dispatcher's table
// of names, kinds and arguments stays in one place.
#include <string_view>
#include <vector>

#include "app/read_args.hpp"
#include "shell/app.hpp"

namespace kestrune::app {

// Answers the call (or hands the answer to work it starts). The arguments the dispatcher's table
// declares come read, in `read`, and are no longer in the call; the plain ones are read from the call.
using Body = void (*)(shell::App&, shell::CommandCall&, const ReadArgs& read);

bool register_command(std::string_view name, Body body);
// The registered body, or null.
Body registered_body(std::string_view name);
// The names of every registered body, sorted.
std::vector<std::string_view> registered_names();

}  // namespace kestrune::app

#define KESTRUNE_CONCAT_INNER(a, b) a##b
#define KESTRUNE_CONCAT(a, b) KESTRUNE_CONCAT_INNER(a, b)
// KESTRUNE_COMMAND("session_new", cmd_session_new);
#define KESTRUNE_COMMAND(name, body)                                          \
  [[maybe_unused]] static const bool KESTRUNE_CONCAT(registered_, __LINE__) = \
      ::kestrune::app::register_command(name, body)
