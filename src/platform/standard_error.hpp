#pragma once
// Standard error as the program's own: what reaches it (a library that writes there itself, such as
// the regular-expression library's checks) never holds the program, and the descriptor the launcher
// handed over is left as it was.
//
// A pipe nobody reads fills up, and a write to it would then wait for ever; so would a socket whose
// reader is away. O_NONBLOCK on the inherited descriptor is no way out: that flag belongs to the open
// file description, which the launching script and its other commands share (`./start.sh 2>&1 | tee
// log`), and it stays after the program ends, so their later writes fail half-way.
namespace kestrune::platform {

// At start, before any thread: a pipe or FIFO is opened again through /proc, which gives a description
// of the program's own, written without waiting; anything else that could fill up (a socket, a pipe
// that cannot be opened again) is put behind a pipe of the program's own, whose reader thread hands
// the lines on without waiting (a socket) or on a thread of its own (a pipe): what the reader does not
// take in time is dropped. A terminal or a file is left as it is.
void own_standard_error();

// At the end: the lines still on their way to a reader that is there are handed on, within a short
// while. Does nothing when standard error is written directly.
void settle_standard_error();

}  // namespace kestrune::platform
