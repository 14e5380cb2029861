#pragma once
// Files that a tool call's process was writing when the program died.
//
// A process that a tool call runs in a sandbox (a python script) writes the prepared files of the
// out folder itself, in place and at its own pace, so a file it was writing when the program died is
// cut short, while looking like any other prepared file. The keeper ends such a process with the
// program; what it wrote must not then be offered for review as if whole.
//
// So the call holds a marker in the sandbox for as long as its process may write: a file
// ".kestrune-call-" and 16 hexadecimal digits in the sandbox root (beside out and run), empty and
// locked by the program (flock), made before the process starts and removed once it has ended. A marker that
// nobody holds a lock on belongs to a call the program never saw to its end: every regular file of the out
// folder whose status changed at or after the marker was made is that call's, and is moved into the
// workspace's trash (nothing is deleted, and a file the user accepted has long left the sandbox), then the
// marker goes. The lock, not a process number, tells a live call from a dead one: the system drops it with
// the program, and another instance of the program working on the same workspace keeps its own.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/beneath.hpp"
#include "platform/result.hpp"
#include "session/workspace_context.hpp"

namespace kestrune::session {

class CallMarker {
 public:
  CallMarker() = default;
  CallMarker(CallMarker&& other) noexcept;
  CallMarker& operator=(CallMarker&& other) noexcept;
  CallMarker(const CallMarker&) = delete;
  CallMarker& operator=(const CallMarker&) = delete;
  // Removes the marker while still holding its lock, so nobody takes it for a dead call's.
  ~CallMarker();
  // Lets the marker go as a crash would: left in place and unlocked, so the next recovery takes the
  // call's files for a dead call's (its processes were killed from outside).
  void abandon();

 private:
  friend Result<CallMarker> mark_call_running(const WorkspaceContext& context);
  int fd_ = -1;
  fs::Fd dir_;        // the sandbox, reached without a link
  std::string name_;  // the marker's name in it
};

// Makes and locks the marker of a call that is about to run a process in the context's sandbox.
// Fails with the system's text when it cannot be made; a file system without locks gives no marker.
Result<CallMarker> mark_call_running(const WorkspaceContext& context);

// Moves the files of the context's dead calls into the trash and removes their markers; gives the
// moved files' paths below the out folder. Never fails: a file that cannot be moved stays where it is.
// The listing of prepared files calls it first, and so does every run as it starts, before any tool
// of the run can write into the sandbox again. Only a plain file with one link is a marker: anything
// else under a marker's name (a link, a FIFO, a device, a hard link) is never opened in a way that
// could block, is passed over and left in place, and the application log says so.
std::vector<std::string> recover_unfinished_calls(const WorkspaceContext& context);

}  // namespace kestrune::session
