#pragma once
// The walk of the files to search, and their search on several threads.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "session/workspace_context.hpp"
#include "tools/fs/glob.hpp"
#include "tools/fs/grep_file_search.hpp"
#include "tools/fs/grep_result.hpp"
#include "tools/fs/walk.hpp"
#include "tools/fs/walk_parallel.hpp"

namespace kestrune::tools::fs {

// The walk of the files that the include filter keeps: on this thread alone, or with its folders listed
// on several (the same files in the same order).
class Files {
 public:
  Files(const session::WorkspaceContext& workspace, const std::optional<GlobMatcher>& include,
        const Matchers& m, const std::optional<WalkTuning>& parallel = std::nullopt)
      : include_(include), m_(m) {
    if (parallel) {
      parallel_.emplace(workspace, *parallel);
    } else {
      walk_.emplace(workspace);
    }
  }

  // False at the end of the walk, and once the run is stopped.
  bool next(WalkItem& item);

  // What the walk has passed over so far.
  const WalkGaps& gaps() const { return parallel_ ? parallel_->gaps() : walk_->gaps(); }

 private:
  bool walk(WalkItem& item) { return parallel_ ? parallel_->next(item) : walk_->next(item); }

  std::optional<WorkspaceWalk> walk_;
  std::optional<ParallelWalk> parallel_;
  const std::optional<GlobMatcher>& include_;
  const Matchers& m_;
};

// Files are read and searched on several threads, and their lines still come out in the walk's order.
// The first files are searched on this thread alone; then this thread walks, hands each file a slot in a
// ring, and takes the finished slots in order; the workers take the slots in order too. The walk runs at most
// `window` files ahead of the oldest slot not yet taken, and once the search has ended the workers stop after
// the file in hand, so that past the limit little more is read than the files already in hand.
class ParallelSearch {
 public:
  ParallelSearch(const Matchers& m, std::size_t threads, std::size_t window)
      : m_(m), threads_(threads), slots_(std::max<std::size_t>(window, 1)) {}

  ~ParallelSearch();
  ParallelSearch(const ParallelSearch&) = delete;
  ParallelSearch& operator=(const ParallelSearch&) = delete;

  void run(Files& files, Collector& collector, FileSearch& own, std::size_t inline_files);

 private:
  struct Slot {
    WalkItem item;
    FileResult result;
    bool done = false;
  };

  // `searcher` is made on first use, on the thread that uses it.
  void search(std::optional<FileSearch>& searcher, Slot& slot);

  // Called with the lock held.
  void spawn();

  void work();

  const Matchers& m_;
  std::size_t threads_;
  std::vector<Slot> slots_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::condition_variable work_cv_, done_cv_;
  std::size_t pushed_ = 0;   // files handed a slot
  std::size_t started_ = 0;  // files whose search has begun
  std::size_t taken_ = 0;    // files whose lines are in the result
  bool walk_done_ = false;
  bool stop_ = false;
};

}  // namespace kestrune::tools::fs
