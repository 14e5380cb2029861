#pragma once
#include "shell/app.hpp"

namespace kestrune::app {

// Looks at the connected folders every second, on the blocking pool, and tells every page the new
// status as soon as one goes away or comes back: the page then says it, and reads the waiting files
// anew (whether one replaces a file there) before the user accepts anything. The main thread only
// keeps the time; it never waits on a disk. Only while folders are connected: with none the watch
// ends, and the program is not woken; called again once folders are connected (at start and whenever
// the configured folders change), it starts again. Calling it while it watches changes nothing.
void watch_project_folders(shell::App& app);

}  // namespace kestrune::app
