#include "shell/thread_pool.hpp"

namespace kestrune::shell {

ThreadPool::ThreadPool(std::size_t min_threads, std::size_t max_threads, std::chrono::milliseconds idle)
    : min_threads_(min_threads), max_threads_(max_threads < 1 ? 1 : max_threads), idle_(idle) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < min_threads_; ++i) start_thread_locked();
}

ThreadPool::~ThreadPool() { shutdown(); }

namespace {
thread_local const ThreadPool* current_pool = nullptr;
}

// Threads are detached: one that ends after an idle spell must not linger unjoined.
void ThreadPool::start_thread_locked() {
  ++live_;
  std::thread([this] {
    current_pool = this;
    worker();
  }).detach();
}

bool ThreadPool::post(Item item) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      queue_.push_back(std::move(item));
      if (idle_count_ < queue_.size() && live_ < max_threads_) start_thread_locked();
      cv_.notify_one();
      return true;
    }
  }
  if (item.drop) item.drop();
  return false;
}

void ThreadPool::worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_count_;
    bool timed_out = false;
    while (queue_.empty() && !stopping_) {
      if (live_ > min_threads_) {
        if (cv_.wait_for(lock, idle_) == std::cv_status::timeout && queue_.empty()) {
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
    if (item.drop) item.drop();
  }
  std::unique_lock lock(mutex_);
  std::size_t self = current_pool == this ? 1 : 0;
  done_cv_.wait(lock, [&] { return live_ <= self; });
}

}  // namespace kestrune::shell
