/*
 * Keeps at most one thread per job. The mutex-guarded flags decide whether a start launches a
 * thread or only asks the running loop for another pass.
 */
#include "app/background_job.hpp"

#include "platform/thread_start.hpp"

namespace kestrune::app {

Status spawn_background_job(BackgroundJob& job, std::function<void()> work) {
  {
    std::lock_guard lock(job.mutex);
    if (job.running) {
      job.again = true;
      return {};
    }
    job.running = true;
  }
  auto body = [&job, work = std::move(work)] {
    for (;;) {
      work();
      std::lock_guard lock(job.mutex);
      // `again` is checked and `running` cleared under one lock, so a start cannot slip between
      // them unseen.
      if (!job.again) {
        job.running = false;
        return;
      }
      job.again = false;
    }
  };
  auto started = threads::start_detached(std::move(body));
  if (!started) {
    std::lock_guard lock(job.mutex);
    job.running = false;
    job.again = false;
    return fail(started.error());
  }
  return {};
}

}  // namespace kestrune::app
