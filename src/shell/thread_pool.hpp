#pragma once
// A pool of worker threads fed from one queue. Threads are started on demand up to `max_threads`;
// beyond `min_threads`, a thread that stays idle for `idle` ends.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace kestrune::shell {

class ThreadPool {
 public:
  using Work = std::function<void()>;
  // `drop` is called instead of `work` for items still queued at shutdown.
  struct Item {
    Work work;
    Work drop;
  };

  ThreadPool(std::size_t min_threads, std::size_t max_threads,
             std::chrono::milliseconds idle = std::chrono::seconds(10));
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // False once the pool is shutting down (the item is dropped then).
  bool post(Item item);
  // Stops taking work, drops what is queued, and waits for the running items to end.
  void shutdown();

 private:
  void start_thread_locked();
  void worker();

  std::size_t min_threads_;
  std::size_t max_threads_;
  std::chrono::milliseconds idle_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  std::condition_variable done_cv_;
  std::size_t live_ = 0;
  std::size_t idle_count_ = 0;
  bool stopping_ = false;
};

}  // namespace kestrune::shell
