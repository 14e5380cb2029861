#include "app/background_job.hpp"

#include <fmt/format.h>

#include <system_error>
#include <thread>

#include "shell/guarded.hpp"

namespace kestrune::app {

void spawn_background_job(BackgroundJob& job, std::function<void()> work) {
  {
    std::lock_guard lock(job.mutex);
    if (job.running) {
      job.again = true;
      return;
    }
    job.running = true;
  }
  auto body = [&job, work = std::move(work)] {
    for (;;) {
      work();
      std::lock_guard lock(job.mutex);
      if (!job.again) {
        job.running = false;
        return;
      }
      job.again = false;
    }
  };
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    {
      std::lock_guard lock(job.mutex);
      job.running = false;
    }
    throw shell::InternalFault(fmt::format("failed to spawn thread: {}", e.what()));
  }
}

}  // namespace kestrune::app
