#pragma once
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "shell/app.hpp"
#include "state/app_state.hpp"

namespace kestrune::state {

inline constexpr const char* kVersion = KESTRUNE_VERSION;

// The snapshot of the application the page follows, numbered in `seq` in the order snapshots are
// begun (1, 2, …, per run of the program). Fails only when a path in it is not UTF-8.
Result<json::Json> build_status(AppState& state);
// Builds and emits "status" on the blocking pool; returns at once.
void broadcast_status(shell::App& app);
// Builds and emits "status" on the calling thread, in order with every other snapshot.
void emit_status(shell::App& app);

}  // namespace kestrune::state
