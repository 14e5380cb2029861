#pragma once
// A pool of worker threads fed from one queue. Threads are started on demand up to `max_threads`;
// beyond `min_threads`, a thread that stays idle for `idle` ends.
//
// A pool in use keeps one idle worker ready whenever it can (up to `max_threads`): a worker that takes
// the last idle place starts another. So when no new thread can be started for a while (a script has
// spent the user's process limit), the next item still finds a worker, and a request such as the one
// that stops that script is served. An item that finds no idle worker and no thread to start waits
// in the queue for the next worker that frees; starting one is tried again at every post and every
// item's end. Only an item that no worker at all can ever take (the pool has none) is dropped, with
// the reason.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace kestrune::shell {

class ThreadPool {
 public:
  using Work = std::function<void()>;
  // Called with an empty text for an item still queued at shutdown, with the reason for one that
  // could get no thread at all.
  using Drop = std::function<void(const std::string& why)>;
  struct Item {
    Work work;
    Drop drop;
  };

  ThreadPool(std::size_t min_threads, std::size_t max_threads,
             std::chrono::milliseconds idle = std::chrono::seconds(10));
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // False when the item was dropped: the pool is shutting down, or it has no worker and none can be
  // started.
  bool post(Item item);
  // Stops taking work, drops what is queued, and waits for the running items to end.
  void shutdown();

 private:
  // Whether a thread was started; on failure `last_failure_` says why.
  bool start_thread_locked();
  // Starts workers while fewer are idle than `wanted`; stops at the first failure.
  void top_up_locked(std::size_t wanted);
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
  // Started and not yet waiting: counted as idle when deciding whether to start another.
  std::size_t starting_ = 0;
  bool stopping_ = false;
  std::string last_failure_;
};

}  // namespace kestrune::shell
