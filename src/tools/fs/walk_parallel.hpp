#pragma once
// The workspace walk with its folders listed on several threads: the same files under the same names,
// in the same order, as WorkspaceWalk gives them (walk.hpp). A tree of many small folders costs the
// walk on one thread a few system calls a folder, one after another; here the folders that the walk
// is about to reach are listed ahead, the nearest first, while the caller takes the files in order.
//
// Each folder is listed by one thread from its first entry on, in the order the file system gives, and
// the caller goes through the listings depth first, so the order is that of the walk on one thread. A
// folder the caller reaches before any thread has listed it is listed by the caller, and while it waits
// for one that a thread lists, it lists the nearest folder still waiting itself. The threads list
// at most `ahead` folders that the caller has not reached yet, and at most `chunk` entries of a folder
// at a time (the caller lists the rest as it goes), which bounds the memory; once the walk is given up,
// the threads stop after the folder in hand. Threads start only once the walk turns out to be one of
// many small folders (WalkTuning), and a thread that cannot be started (no process left under the
// user's limit) leaves its part to the threads there are, the caller at least.
//
// A folder below its root is opened from the root by its path with no link followed on the way
// (openat2's RESOLVE_NO_SYMLINKS, or one openat with O_NOFOLLOW a part where the kernel has none): what
// the walk on one thread gets by opening each folder from its parent, O_NOFOLLOW, without holding the
// parents open for the threads. So a thread holds only the folder it lists, and a folder stays open
// after a thread's part of its listing only while fewer than kHeldOpen are.
#include <dirent.h>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "session/workspace_context.hpp"
#include "tools/fs/walk.hpp"

namespace kestrune::tools::fs {

// Threads help only where the walk is mostly opening folders: many folders of few files each. A tree of
// folders of many files is walked as fast on the caller's thread, and threads there would only cost
// (starting them, listing ahead what an early stop never reaches). So the caller walks alone at first,
// as the walk on one thread does (WorkspaceWalk, at its cost), and looks at each `inline_folders`
// folders it opened: once they held fewer than `files_per_folder` files each on average, the walk goes
// on from where it stands with threads, for the rest of the walk. With `files_per_folder` 0 threads
// may start once the caller has listed `inline_folders` folders, whatever they hold.
struct WalkTuning {
  std::size_t threads = 4;            // threads that list folders besides the caller's
  std::size_t ahead = 256;            // folders listed ahead of the caller, at most
  std::size_t chunk = 1024;           // entries of a folder listed at a time
  std::size_t inline_folders = 32;    // folders the caller lists before it decides on threads, each time
  std::size_t files_per_folder = 8;   // the mean below which threads start; 0: whatever the folders hold
};

// The cores this process may run on (its affinity), at least 1.
std::size_t usable_cores();

class ParallelWalk {
 public:
  ParallelWalk(const session::WorkspaceContext& context, const WalkTuning& tuning);
  ~ParallelWalk();
  ParallelWalk(const ParallelWalk&) = delete;
  ParallelWalk& operator=(const ParallelWalk&) = delete;

  // The next file, filling `item`; false at the end.
  bool next(WalkItem& item);

  // What the walk has passed over so far (WorkspaceWalk::gaps), in the order the caller met it.
  const WalkGaps& gaps() const { return one_ ? one_->gaps() : gaps_; }

 private:
  // Folders that threads leave open with entries still to list, at most: past it they wait.
  static constexpr std::size_t kHeldOpen = 32;

  // An open folder, closed with its last user: a root is held by every folder below it.
  struct OpenDir {
    DIR* dir = nullptr;
    ~OpenDir();
  };
  struct Folder;
  struct Entry {
    std::string name;
    std::shared_ptr<Folder> folder;  // a subfolder to enter; none for a file
  };
  enum class State { Waiting, Listing, Listed };
  struct Folder {
    std::shared_ptr<OpenDir> root_dir;  // the open root it is opened from; none for a root itself
    std::string rel;                    // raw path below the root, "" or ending in "/"
    std::string abs;                    // raw absolute path, ending in "/"
    std::size_t depth = 0;              // the root is 0
    std::size_t root = 0;               // index of its root, for the display prefix
    State state = State::Waiting;       // guarded by the walk's lock
    bool by_worker = false;             // listed ahead of the caller: counted in `ahead_` until reached
    bool held = false;                  // left open by a thread: counted in `held_` until reached
    bool retry = false;                 // a thread could not list it (no descriptor left, no memory)
    int open_error = 0;                 // why it could not be opened, if it could not
    // Filled by the one thread that lists it, then read by the caller alone.
    bool opened = false;           // its listing has begun (or it could not be opened)
    std::shared_ptr<OpenDir> dir;  // open while entries are left to list
    std::vector<Entry> entries;
    std::size_t next = 0;  // the caller's place in `entries`
  };

  // Lists up to `chunk` more entries of `folder`, opening it first if need be. Called without the
  // lock, by the one thread that holds the folder.
  void list(Folder& folder);
  // Under the lock: a folder listed by a thread is the caller's now.
  void take_over(Folder& folder);
  // Under the lock: the nearest folder still waiting, marked as listed ahead, unless a bound is reached.
  std::shared_ptr<Folder> claim_nearest();
  // Lists a folder claim_nearest gave, with the lock let go meanwhile.
  void list_ahead(std::unique_lock<std::mutex>& lock, Folder& folder);
  // Under the lock: hands the subfolders just listed to the threads, nearest on top.
  void offer(Folder& folder);
  // The caller's part: `folder` listed, by a thread or here.
  void reach(const std::shared_ptr<Folder>& folder);
  // Under the lock, on the caller's thread, after the caller listed (part of) `folder`: counts what it
  // held, and once the folders listed turn out to be small, lets threads start and hands them the
  // folders the caller has yet to reach (but `folder`'s own, which offer hands over next).
  void note_listing(const Folder& folder, bool new_folder);
  // Under the lock: one more thread when threads are allowed, there is work and none is idle.
  void maybe_spawn();
  // Goes on from where the walk on one thread stands, its open folders becoming the caller's path,
  // with threads allowed.
  void take_over_walk();
  void work();

  std::vector<WalkRoot> roots_;
  std::size_t next_root_ = 0;
  WalkTuning tuning_;

  // The walk on this thread alone, until the folders turn out small; then none.
  std::optional<WorkspaceWalk> one_;
  std::size_t decided_at_ = 0;    // folders `one_` had opened when it was last looked at
  std::size_t files_since_ = 0;   // files it gave since

  std::vector<std::shared_ptr<Folder>> path_;  // the caller's folders, the root first
  WalkGaps gaps_;                              // once `one_` is gone

  // The entry of a subfolder at the depth limit, which is not opened: one mark shared by all, so that
  // such a folder is said in the walk's order at no cost to the others.
  static const std::shared_ptr<Folder>& deep_mark();
  // Notes what the caller passes over as it reaches `folder`.
  void note_closed(const Folder& folder);

  std::mutex mu_;
  std::condition_variable work_cv_, listed_cv_;
  std::vector<std::weak_ptr<Folder>> work_;  // folders to list, the nearest last
  std::vector<std::thread> threads_;
  std::size_t ahead_ = 0;          // folders listed ahead of the caller and not reached yet
  std::size_t held_ = 0;           // of those, folders left open with entries still to list
  bool sparse_ = false;             // the folders are small: threads may start
  std::size_t seen_folders_ = 0;    // folders the caller listed since it last decided on threads
  std::size_t seen_files_ = 0;      // files in them
  std::size_t idle_ = 0;           // threads waiting for work
  bool waiting_ = false;           // the caller waits for a folder a thread is listing
  bool stop_ = false;
};

}  // namespace kestrune::tools::fs
