#pragma once
// Finding and ending the processes of a keeper that is gone.
//
// The keeper (src/keeper) ends its child's whole tree in every case but one: when it is itself killed
// outright (SIGKILL from a script it runs, or from outside). Its tree then goes to init and would run
// on. So every process started under a keeper carries a marker in its environment, inherited by
// everything it starts:
//
//   KESTRUNE_KEEPER=<program pid>.<program start time>.<program session>.<keeper number>
//
// the start time being the program's, in clock ticks since boot (/proc/PID/stat), so that a program
// number taken over by another process is told apart. When the program sees one of its keepers end
// without the keeper's report that the tree is gone, it sweeps that keeper's marker; at start it sweeps
// the markers of program instances that are no longer alive (a crash of both the program and a keeper).
//
// A keeper also notes every process that becomes its child: the one it started and every orphan of the
// tree, which it inherits as the tree's subreaper. Each is noted by number and start time, so that a
// number taken over by another process is told apart, both in a record file of its own
// (keeper_record_path) and on its socket to the program, which keeps its own copy: a script can change
// or delete the file, not the program's copy. The file serves the next start when the program died too;
// the keeper removes it once it has ended the tree, the program once it has swept it.
//
// A sweep is one pass over /proc per round: processes of our user whose environment holds a matching
// marker or that the keeper noted are killed with SIGKILL, and so are their descendants, every process
// of our user in a session that holds a process of the tree (other than the program's own session,
// which the keeper starts in) and in a process group that one leads; sessions and groups found are kept
// over the rounds. A browser rewrites its environment area with its title, or makes its processes
// unreadable; they stay its descendants and in the session it opened. A process that empties its
// environment and opens a session of its own is found through its parent while that one lives, and
// through the keeper's notes once it is orphaned. Rounds go on until a pass finds nothing alive to kill.
//
// What the keeper ends is what scripts leave behind by accident. It does not hold back a script that
// works against it: one without the marker that is orphaned outside every session and group of the
// tree between two looks of the keeper (at most a quarter of a second apart) just before the keeper is
// killed, or after the keeper is killed and before the program's first pass, is out of reach; so is a
// process of another user.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace kestrune::process {

inline constexpr std::string_view kKeeperMarkerName = "KESTRUNE_KEEPER";

// "<pid>.<start time>" of this program instance.
const std::string& instance_id();
// A new keeper's marker value, unique within this instance.
std::string next_keeper_marker();

// The file in which the keeper of `marker` notes its children: in a folder of ours under the user's
// runtime folder, created here; none when there is no such folder.
std::optional<std::filesystem::path> keeper_record_path(std::string_view marker);

// What a sweep ends.
struct SweepTargets {
  // The processes whose marker this accepts.
  std::function<bool(std::string_view marker)> marked;
  // The processes recorded by a keeper: number and start time.
  std::set<std::pair<long, unsigned long long>> recorded;
  // The sessions the programs run in, besides our own: never the tree's.
  std::set<long> program_sessions;
};

// Kills every target process (with what the sessions and groups they lead hold) in rounds until none
// is left alive or `limit` has passed; gives how many processes were sent SIGKILL. Never the program
// itself.
std::size_t sweep(const SweepTargets& targets, std::chrono::milliseconds limit = std::chrono::seconds(5));

// The sweep of one keeper's marker, its record file and what it told the program it noted (`noted`:
// number and start time); the record file goes after it.
std::size_t sweep_keeper(const std::string& marker,
                         const std::set<std::pair<long, unsigned long long>>& noted = {});

// The sweep at start: the processes left by program instances that are no longer alive, by their
// markers and their keepers' records (which go after it).
std::size_t sweep_dead_instances();

}  // namespace kestrune::process
