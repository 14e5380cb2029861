#include "shell/thread_pool.hpp"

#include "platform/thread_start.hpp"

namespace kestrune::shell {

ThreadPool::ThreadPool(std::size_t min_threads, std::size_t max_threads, std::chrono::milliseconds idle)
    : min_threads_(min_threads), max_threads_(max_threads < 1 ? 1 : max_threads), idle_(idle) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < min_threads_; ++i) {
    if (!start_thread_locked()) break;  // the first post tries again
  }
}

ThreadPool::~ThreadPool() {
  shutdown();
}

namespace {
thread_local const ThreadPool* current_pool = nullptr;
}

// Threads are detached: one that ends after an idle spell must not linger unjoined.
bool ThreadPool::start_thread_locked() {
  auto started = threads::start_detached([this] {
    current_pool = this;
    worker();
  });
  if (!started) {
    last_failure_ = started.error();
    return false;
  }
  ++live_;
  ++starting_;
  return true;
}

void ThreadPool::top_up_locked(std::size_t wanted) {
  while (idle_count_ + starting_ < wanted && live_ < max_threads_ && !stopping_) {
    if (!start_thread_locked()) return;
  }
}

bool ThreadPool::post(Item item) {
  std::string refused;
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      queue_.push_back(std::move(item));
      top_up_locked(queue_.size());
      if (live_ > 0) {
        cv_.notify_one();
        return true;
      }
      // No worker at all, and none could be started: nothing would ever take it.
      item = std::move(queue_.back());
      queue_.pop_back();
      refused = last_failure_;
    }
  }
  if (item.drop) item.drop(refused);
  return false;
}

void ThreadPool::worker() {
  std::unique_lock lock(mutex_);
  --starting_;
  for (;;) {
    ++idle_count_;
    bool timed_out = false;
    while (queue_.empty() && !stopping_) {
      if (live_ > min_threads_) {
        // The last idle worker stays: it is the one kept ready.
        if (cv_.wait_for(lock, idle_) == std::cv_status::timeout && queue_.empty() && idle_count_ > 1) {
          timed_out = true;
          break;
        }
      } else {
        cv_.wait(lock);
      }
    }
    --idle_count_;
    if (stopping_ || timed_out) {
      --live_;
      done_cv_.notify_all();
      return;
    }
    Item item = std::move(queue_.front());
    queue_.pop_front();
    // One worker ready for what comes next, and one for each item still waiting.
    top_up_locked(queue_.size() + 1);
    lock.unlock();
    item.work();
    item = {};
    lock.lock();
  }
}

void ThreadPool::shutdown() {
  std::deque<Item> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
    cv_.notify_all();
  }
  for (auto& item : dropped) {
    if (item.drop) item.drop("");
  }
  std::unique_lock lock(mutex_);
  std::size_t self = current_pool == this ? 1 : 0;
  done_cv_.wait(lock, [&] { return live_ <= self; });
}

}  // namespace kestrune::shell
