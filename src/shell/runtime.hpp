#pragma once
// The task runtime: async workers that run command tasks, and a blocking pool for their bodies.
// Tasks and jobs share one process-wide numbering counted from 1; a job that fails reports itself
// by that number ("task 7 panicked with message \"...\"").
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/result.hpp"
#include "shell/thread_pool.hpp"

namespace kestrune::shell {

// The text of a failed job: " panicked with message \"M\"", " panicked" without a message, or
// " was cancelled" for a job dropped before it ran.
std::string job_panicked_text(std::uint64_t id, const std::optional<std::string>& message);
std::string job_cancelled_text(std::uint64_t id);

class Runtime {
 public:
  explicit Runtime(unsigned async_workers = std::max(4u, std::thread::hardware_concurrency()));
  ~Runtime();

  // Starts a task on an async worker and gives its number. A task that throws is contained. `dropped`
  // runs instead when the task never runs: with an empty text at shutdown, with the reason when no
  // worker could be had.
  std::uint64_t spawn(std::function<void()> task, ThreadPool::Drop dropped = nullptr);

  // Runs `job` on the blocking pool; `then` runs on an async worker with the job's value, or with the
  // runtime's failure text when the job threw or was dropped. Nothing waits while the job runs.
  template <class T>
  std::uint64_t spawn_blocking(std::function<T()> job, std::function<void(Result<T>)> then) {
    auto state = std::make_shared<std::function<void(Result<T>)>>(std::move(then));
    std::uint64_t id = next_id();
    auto finish = [this, state](Result<T> r) {
      auto cont = std::make_shared<std::function<void(Result<T>)>>(std::move(*state));
      if (!*cont) return;
      auto value = std::make_shared<Result<T>>(std::move(r));
      // With no async worker to be had, the continuation still hears why, here.
      spawn_numbered([cont, value] { (*cont)(std::move(*value)); },
                     [cont](const std::string& why) {
                       if (!why.empty()) (*cont)(fail(why));
                     });
    };
    blocking_.post(ThreadPool::Item{
        [job = std::move(job), finish, id] {
          std::optional<Result<T>> out;
          try {
            out.emplace(job());
          } catch (const std::exception& e) {
            out.emplace(fail(job_panicked_text(id, std::string(e.what()))));
          } catch (...) {
            out.emplace(fail(job_panicked_text(id, std::nullopt)));
          }
          finish(std::move(*out));
        },
        [finish, id](const std::string& why) { finish(fail(why.empty() ? job_cancelled_text(id) : why)); }});
    return id;
  }

  // A job whose result nobody reads (status broadcasts, toasts).
  std::uint64_t spawn_blocking_detached(std::function<void()> job);

  // Drops queued work and waits for running work to end.
  void shutdown();

  std::uint64_t next_id() { return ++sequence_; }

 private:
  void spawn_numbered(std::function<void()> task, ThreadPool::Drop dropped = nullptr);

  std::atomic<std::uint64_t> sequence_{0};
  ThreadPool async_;
  ThreadPool blocking_;
};

}  // namespace kestrune::shell
