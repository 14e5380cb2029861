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
// A sweep is one pass over /proc per round: processes of our user whose environment holds a matching
// marker are killed with SIGKILL, and so are their descendants, every process of our user in a session
// that holds such a process (other than the program's own session, which the keeper starts in) and in
// a process group that such a process leads. A browser rewrites its environment area with its title,
// or makes its processes unreadable; they stay its descendants and in the session it opened. Rounds go
// on until a pass finds nothing alive to kill. A process that clears its environment, leaves the
// session of every marked process and is orphaned before the sweep is out of reach; so is one of
// another user.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace kestrune::process {

inline constexpr std::string_view kKeeperMarkerName = "KESTRUNE_KEEPER";

// "<pid>.<start time>" of this program instance.
const std::string& instance_id();
// A new keeper's marker value, unique within this instance.
std::string next_keeper_marker();

// Kills every process that carries a marker accepted by `ours` (with what the sessions and groups
// they lead hold) in rounds until none is left alive or `limit` has passed; gives how many processes
// were sent SIGKILL. Never the program itself.
std::size_t sweep_marked(const std::function<bool(std::string_view marker)>& ours,
                         std::chrono::milliseconds limit = std::chrono::seconds(5));

// The sweep of one keeper's marker.
std::size_t sweep_keeper(const std::string& marker);

// The sweep at start: the processes left by program instances that are no longer alive.
std::size_t sweep_dead_instances();

}  // namespace kestrune::process
