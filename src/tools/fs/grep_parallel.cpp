#include "tools/fs/grep_parallel.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>

#include "tools/fs/support.hpp"

namespace kestrune::tools::fs {

bool Files::next(WalkItem& item) {
  while (!m_.stopped() && walk(item)) {
    // Unlike glob, the file name is tried whatever the pattern holds: kept as the tool always did.
    if (include_ && !include_->matches(item.raw) && !include_->matches(file_name_of(item.raw))) continue;
    return true;
  }
  return false;
}

ParallelSearch::~ParallelSearch() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  work_cv_.notify_all();
  for (auto& t : workers_) t.join();
}

void ParallelSearch::run(Files& files, Collector& collector, FileSearch& own, std::size_t inline_files) {
  WalkItem item;
  auto started = std::chrono::steady_clock::now();
  for (std::size_t n = 0; n < inline_files; ++n) {
    if (n > 0 && std::chrono::steady_clock::now() - started > std::chrono::milliseconds(2)) break;
    if (!files.next(item)) return;
    FileResult result;
    own.run(item, result);
    if (!collector.take(result, item)) return;
  }
  const std::size_t window = slots_.size();
  std::unique_lock lock(mu_);
  for (;;) {
    // A stopped run takes nothing more; the destructor stops the workers, whose files end at once.
    if (m_.stopped()) return;
    // Walk ahead while the window has room; the oldest slot is looked at after every file.
    if (!walk_done_ && pushed_ - taken_ < window) {
      lock.unlock();
      bool more = files.next(item);
      if (more) {
        // The slot at `pushed_` is free: no worker reaches it before `pushed_` counts it.
        Slot& slot = slots_[pushed_ % window];
        slot.item = std::move(item);
        slot.result = FileResult{};
        slot.done = false;
      }
      lock.lock();
      if (more) {
        ++pushed_;
        if (workers_.size() < threads_ && workers_.size() < pushed_ - started_) spawn();
        work_cv_.notify_one();
      } else {
        walk_done_ = true;
        work_cv_.notify_all();
      }
    }
    if (taken_ == pushed_) {
      if (walk_done_) return;
      continue;
    }
    Slot& oldest = slots_[taken_ % window];
    if (!oldest.done) {
      if (!walk_done_ && pushed_ - taken_ < window) continue;  // walk on meanwhile
      if (started_ == taken_) {
        // No worker has it (none could be started, or all are busy): search it here.
        ++started_;
        lock.unlock();
        try {
          own.run(oldest.item, oldest.result);
        } catch (...) {
          oldest.result.exception = std::current_exception();
        }
        lock.lock();
        oldest.done = true;
      } else {
        done_cv_.wait(lock, [&] { return oldest.done; });
      }
    }
    FileResult result = std::move(oldest.result);
    ++taken_;
    lock.unlock();
    // The slot's item stays as it is meanwhile: only this thread hands slots new files.
    bool go_on = collector.take(result, oldest.item);
    lock.lock();
    if (!go_on) return;  // the destructor stops the workers
  }
}

void ParallelSearch::search(std::optional<FileSearch>& searcher, Slot& slot) {
  try {
    if (!searcher) searcher.emplace(m_, nullptr);
    searcher->run(slot.item, slot.result);
  } catch (...) {
    slot.result.exception = std::current_exception();
  }
}

void ParallelSearch::spawn() {
  try {
    workers_.emplace_back([this] { work(); });
  } catch (...) {
    // No more threads (the user's process limit, no memory for a stack): the workers there are, and the
    // walking thread, search what is left over.
    threads_ = workers_.size();
  }
}

void ParallelSearch::work() {
  std::optional<FileSearch> searcher;
  std::unique_lock lock(mu_);
  for (;;) {
    work_cv_.wait(lock, [&] { return stop_ || started_ < pushed_ || walk_done_; });
    if (stop_) return;
    if (started_ == pushed_) return;  // the walk is done and every file is taken
    std::size_t k = started_++;
    Slot& slot = slots_[k % slots_.size()];
    lock.unlock();
    search(searcher, slot);
    lock.lock();
    slot.done = true;
    if (k == taken_) done_cv_.notify_one();
  }
}

}  // namespace kestrune::tools::fs
