#include "tools/fs/walk_parallel.hpp"

#include <sched.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/beneath.hpp"

namespace kestrune::tools::fs {
namespace {

// The folder `rel` ("a/b/") below the open root, no link followed on the way or at its end.
DIR* open_below(int root, std::string_view rel) {
  return walk_dir_of(kestrune::fs::open_dir_beneath(root, rel.substr(0, rel.size() - 1), false).release());
}

}  // namespace

std::size_t usable_cores() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

ParallelWalk::OpenDir::~OpenDir() {
  if (dir != nullptr) ::closedir(dir);
}

ParallelWalk::ParallelWalk(const session::WorkspaceContext& context, const WalkTuning& tuning)
    : roots_(walk_roots(context)), tuning_(tuning) {
  tuning_.ahead = std::max<std::size_t>(tuning_.ahead, 1);
  tuning_.chunk = std::max<std::size_t>(tuning_.chunk, 1);
  if (tuning_.threads > 0 && tuning_.files_per_folder > 0) one_.emplace(context);
}

const std::shared_ptr<ParallelWalk::Folder>& ParallelWalk::deep_mark() {
  static const auto mark = std::make_shared<Folder>();
  return mark;
}

void ParallelWalk::note_closed(const Folder& folder) {
  if (folder.open_error == 0) return;
  const WalkRoot& root = roots_[folder.root];
  if (!is_denied(folder.open_error)) {
    if (folder.rel.empty()) gaps_.note_gone(root.path, folder.open_error);
    return;
  }
  std::string abs = folder.abs;
  abs.pop_back();
  std::string_view raw = folder.rel;
  if (!raw.empty()) raw.remove_suffix(1);
  gaps_.note_closed(root.prefix, raw, abs);
}

void ParallelWalk::take_over_walk() {
  WorkspaceWalk& one = *one_;
  gaps_ = one.gaps_;
  next_root_ = one.next_root_;
  std::shared_ptr<OpenDir> root_dir;
  for (std::size_t depth = 0; depth < one.stack_.size(); ++depth) {
    WorkspaceWalk::Level& level = one.stack_[depth];
    auto folder = std::make_shared<Folder>();
    folder->dir = std::make_shared<OpenDir>();
    folder->dir->dir = std::exchange(level.dir, nullptr);
    // Every folder below the root is opened from the root, as a thread opens it.
    if (!root_dir) root_dir = folder->dir;
    folder->root_dir = root_dir;
    folder->rel = std::move(level.rel);
    folder->abs = std::move(level.abs);
    folder->depth = depth;
    folder->root = next_root_ - 1;
    folder->state = State::Listed;
    folder->opened = true;  // the rest of its entries are listed from where the walk stands in it
    path_.push_back(std::move(folder));
  }
  one.stack_.clear();
  one_.reset();
  std::lock_guard lock(mu_);
  sparse_ = true;
}

ParallelWalk::~ParallelWalk() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  work_cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void ParallelWalk::list(Folder& folder) {
  folder.entries.clear();
  folder.next = 0;
  if (!folder.opened) {
    DIR* dir = nullptr;
    if (folder.root_dir) {
      dir = open_below(::dirfd(folder.root_dir->dir), folder.rel);
    } else {
      dir = walk_open_root(roots_[folder.root].path);
    }
    if (dir == nullptr && (errno == EMFILE || errno == ENFILE) && folder.by_worker) {
      // Out of descriptors, maybe because of the folders held open ahead: the caller tries again when it
      // gets there, as the walk on one thread would.
      folder.retry = true;
      return;
    }
    folder.opened = true;
    if (dir == nullptr) {
      folder.open_error = errno;  // skipped, as the walk on one thread does; the caller notes why
      return;
    }
    folder.dir = std::make_shared<OpenDir>();
    folder.dir->dir = dir;
    // Every folder below a root is opened from it.
    if (!folder.root_dir) folder.root_dir = folder.dir;
  }
  DIR* dir = folder.dir->dir;
  for (std::size_t n = 0; n < tuning_.chunk; ++n) {
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      // The end, or an error that ends it (a root stays open for the folders below it).
      folder.dir.reset();
      return;
    }
    if (left_out_of_walk(roots_[folder.root].prefix, folder.rel, entry->d_name)) continue;
    unsigned char kind = walk_entry_kind(dir, entry);
    if (kind == DT_REG) {
      folder.entries.push_back({entry->d_name, nullptr});
    } else if (kind == DT_DIR) {
      // The subfolder lies at depth + 1: one at the depth limit is not opened, only marked for the
      // caller to say.
      if (folder.depth + 1 >= kWalkDepth) {
        if (!is_pruned_name(entry->d_name)) folder.entries.push_back({entry->d_name, deep_mark()});
        continue;
      }
      if (is_pruned_name(entry->d_name)) continue;
      auto sub = std::make_shared<Folder>();
      sub->root_dir = folder.root_dir;
      sub->rel = folder.rel + entry->d_name + "/";
      sub->abs = folder.abs + entry->d_name + "/";
      sub->depth = folder.depth + 1;
      sub->root = folder.root;
      folder.entries.push_back({entry->d_name, std::move(sub)});
    }
  }
}

void ParallelWalk::offer(Folder& folder) {
  // With no thread (one core, or none could be started, or the folders are not small enough for them
  // yet) the caller lists every folder as it reaches it: a list of them would only grow.
  if (tuning_.threads == 0 || !sparse_) return;
  std::size_t offered = 0;
  for (std::size_t k = folder.entries.size(); k > 0; --k) {
    const auto& sub = folder.entries[k - 1].folder;
    if (sub == nullptr || sub == deep_mark()) continue;
    work_.push_back(sub);
    ++offered;
  }
  if (offered == 0) return;
  if (idle_ > 0) {
    if (offered == 1) {
      work_cv_.notify_one();
    } else {
      work_cv_.notify_all();
    }
  }
  maybe_spawn();
}

void ParallelWalk::note_listing(const Folder& folder, bool new_folder) {
  if (sparse_ || tuning_.threads == 0) return;
  for (const auto& entry : folder.entries) seen_files_ += entry.folder == nullptr;
  seen_folders_ += new_folder;
  if (seen_folders_ < std::max<std::size_t>(tuning_.inline_folders, 1)) return;
  sparse_ = tuning_.files_per_folder == 0 || seen_files_ < seen_folders_ * tuning_.files_per_folder;
  seen_folders_ = seen_files_ = 0;
  if (!sparse_) return;
  // The folders the caller has yet to reach, nearest on top: those of the deepest folder on its path
  // last; `folder` is offered by the caller right after.
  for (const auto& on_path : path_) {
    if (on_path.get() == &folder) continue;
    for (std::size_t k = on_path->entries.size(); k > on_path->next; --k) {
      const auto& sub = on_path->entries[k - 1].folder;
      if (sub != nullptr && sub != deep_mark()) work_.push_back(sub);
    }
  }
}

void ParallelWalk::maybe_spawn() {
  if (stop_ || !sparse_ || idle_ > 0 || work_.empty() || threads_.size() >= tuning_.threads) return;
  try {
    threads_.emplace_back([this] { work(); });
  } catch (...) {
    // No more threads (the user's process limit, no memory for a stack): the threads there are, and
    // the caller, list what is left.
    tuning_.threads = threads_.size();
  }
}

void ParallelWalk::reach(const std::shared_ptr<Folder>& folder) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (folder->state == State::Listed) {
      take_over(*folder);
      return;
    }
    if (folder->state == State::Waiting) break;
    // A thread lists it: list the nearest folder still waiting meanwhile, as a thread would, rather
    // than wait idle.
    if (std::shared_ptr<Folder> other = claim_nearest()) {
      list_ahead(lock, *other);
      continue;
    }
    waiting_ = true;
    listed_cv_.wait(lock);
    waiting_ = false;
  }
  folder->state = State::Listing;
  maybe_spawn();
  lock.unlock();
  list(*folder);
  lock.lock();
  folder->state = State::Listed;
  note_listing(*folder, true);
  offer(*folder);
}

void ParallelWalk::take_over(Folder& folder) {
  if (!folder.by_worker) return;
  folder.by_worker = false;
  bool bound = ahead_ == tuning_.ahead || (folder.held && held_ == kHeldOpen);
  --ahead_;
  if (folder.held) --held_;
  folder.held = false;
  // A thread held back by a bound may go on.
  if (bound && idle_ > 0 && !work_.empty()) work_cv_.notify_one();
}

std::shared_ptr<ParallelWalk::Folder> ParallelWalk::claim_nearest() {
  if (ahead_ >= tuning_.ahead || held_ >= kHeldOpen) return nullptr;
  // Those the caller reached meanwhile are passed over.
  while (!work_.empty()) {
    std::shared_ptr<Folder> folder = work_.back().lock();
    work_.pop_back();
    if (folder != nullptr && folder->state == State::Waiting) {
      folder->state = State::Listing;
      folder->by_worker = true;
      ++ahead_;
      return folder;
    }
  }
  return nullptr;
}

void ParallelWalk::list_ahead(std::unique_lock<std::mutex>& lock, Folder& folder) {
  lock.unlock();
  try {
    list(folder);
  } catch (...) {
    // Out of memory, say: the caller lists it again from the start and meets the failure itself.
    folder.opened = false;
    folder.dir.reset();
    folder.entries.clear();
    folder.retry = true;
  }
  lock.lock();
  if (folder.retry) {
    // Left to the caller, which lists it when it gets there.
    folder.retry = false;
    folder.by_worker = false;
    folder.state = State::Waiting;
    --ahead_;
  } else {
    folder.state = State::Listed;
    if (folder.dir != nullptr) {
      folder.held = true;
      ++held_;
    }
    offer(folder);
  }
  if (waiting_) listed_cv_.notify_all();
}

void ParallelWalk::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    std::shared_ptr<Folder> folder;
    while (!stop_ && (folder = claim_nearest()) == nullptr) {
      ++idle_;
      work_cv_.wait(lock);
      --idle_;
    }
    if (stop_) return;
    list_ahead(lock, *folder);
  }
}

bool ParallelWalk::next(WalkItem& item) {
  if (one_) {
    if (!one_->next(item)) return false;
    ++files_since_;
    const std::size_t opened = one_->folders_opened() - decided_at_;
    if (opened >= std::max<std::size_t>(tuning_.inline_folders, 1)) {
      const bool small = files_since_ < opened * tuning_.files_per_folder;
      decided_at_ += opened;
      files_since_ = 0;
      if (small) take_over_walk();
    }
    return true;
  }
  for (;;) {
    if (path_.empty()) {
      if (next_root_ >= roots_.size()) return false;
      const WalkRoot& root = roots_[next_root_];
      auto folder = std::make_shared<Folder>();
      folder->abs = root.path;
      if (folder->abs.empty() || folder->abs.back() != '/') folder->abs += '/';
      folder->root = next_root_++;
      reach(folder);
      note_closed(*folder);
      path_.push_back(std::move(folder));
      continue;
    }
    Folder& folder = *path_.back();
    if (folder.next == folder.entries.size()) {
      if (folder.dir == nullptr) {
        path_.pop_back();
        continue;
      }
      // The next entries of a large folder; its subfolders go to the threads like any others.
      list(folder);
      std::lock_guard lock(mu_);
      note_listing(folder, false);
      offer(folder);
      continue;
    }
    Entry& entry = folder.entries[folder.next++];
    if (entry.folder != nullptr) {
      if (entry.folder == deep_mark()) {
        std::string raw = folder.rel;
        raw += entry.name;
        gaps_.note_deep(roots_[folder.root].prefix, raw);
        continue;
      }
      std::shared_ptr<Folder> sub = std::move(entry.folder);
      reach(sub);
      note_closed(*sub);
      path_.push_back(std::move(sub));
      continue;
    }
    std::string raw = folder.rel;
    raw += entry.name;
    item.display = walk_display(roots_[folder.root].prefix, raw);
    item.raw.assign(roots_[folder.root].prefix);
    item.raw += raw;
    item.path = folder.abs;
    item.path += entry.name;
    return true;
  }
}

}  // namespace kestrune::tools::fs
