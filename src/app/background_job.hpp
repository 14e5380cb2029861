#pragma once
// A background job that never runs twice at once: a start while it runs makes the running one go
// once more at its end, so that it sees whatever changed meanwhile.
#include <functional>
#include <mutex>

#include "platform/result.hpp"

namespace kestrune::app {

struct BackgroundJob {
  std::mutex mutex;
  bool running = false;
  bool again = false;
};

// Runs `work` on a detached thread, or marks the running one to go again. `work` must not throw.
// Fails with the reason when no thread can be started; the job is then not running, and the next
// start tries again.
Status spawn_background_job(BackgroundJob& job, std::function<void()> work);

}  // namespace kestrune::app
