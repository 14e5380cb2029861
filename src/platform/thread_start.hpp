#pragma once
// Starting a thread without ending the program when none can be had.
//
// A thread counts against the user's process limit (RLIMIT_NPROC counts threads too) and against the
// memory the system will map. A script that forks until that limit is spent leaves the program no
// thread to start; the standard library then throws from std::thread's constructor, and a throw
// nobody catches ends the program. Every thread of ours starts through here instead, and a start that
// fails is a value that names the cause.
#include <cstddef>
#include <functional>
#include <string>
#include <thread>

#include "platform/result.hpp"

namespace kestrune::threads {

// Why a thread could not be started, for the user: the cause and what to do.
std::string thread_start_error(int err);
// The same for a process (the keeper, a helper program) that could not be started.
std::string process_start_error(int err);
// The cause alone, for a text that names what could not be started: said as above when the process
// limit or memory ran out, the system's text otherwise.
std::string start_failure_cause(int err);
// The text of a failed process start (posix_spawn's error): the cause said as above when the process
// limit or memory ran out, the system's text otherwise.
std::string spawn_error_text(int err);

// Starts `body` on a detached thread; a `stack` of 0 takes the system's default size. `body` must not
// throw. When the thread cannot be started, `body` is dropped unrun and the failure says why.
Status start_detached(std::function<void()> body, std::size_t stack = 0);

// Starts `body` on a thread the caller joins.
Result<std::thread> start_joinable(std::function<void()> body);

}  // namespace kestrune::threads
