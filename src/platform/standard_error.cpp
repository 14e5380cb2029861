#include "platform/standard_error.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "platform/thread_start.hpp"

namespace kestrune::platform {
namespace {

// How long the end waits for lines still on their way: a reader that takes nothing in this while is
// away, and what it did not take is lost as it would be while the program runs.
constexpr auto kSettlePatience = std::chrono::seconds(2);

// Standard error put behind a pipe of the program's own: the program's writes go into that pipe
// without waiting (what does not fit is dropped), and this thread hands them on to the descriptor the
// launcher gave. A socket is sent to without waiting, per call (MSG_DONTWAIT), so its shared flags stay
// as they are; a pipe is written on this thread alone, which may wait for its reader while the program
// goes on.
class Relay {
 public:
  Relay(int target, bool socket, int from) : target_(target), socket_(socket), from_(from) {}

  void run() {
    char buf[16384];
    for (;;) {
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      {
        std::lock_guard lock(mutex_);
        busy_ = true;
      }
      const ssize_t n = ::read(from_, buf, sizeof buf);
      if (n > 0) hand_on(buf, static_cast<std::size_t>(n));
      {
        std::lock_guard lock(mutex_);
        busy_ = false;
      }
      settled_.notify_all();
      // Every writer is gone: nothing more can come.
      if (n == 0) return;
    }
  }

  // Waits until what was written so far has been handed on, or the patience runs out.
  void settle() {
    std::unique_lock lock(mutex_);
    settled_.wait_for(lock, kSettlePatience, [this] {
      int waiting = 0;
      return !busy_ && ::ioctl(from_, FIONREAD, &waiting) == 0 && waiting == 0;
    });
  }

 private:
  void hand_on(const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n =
          socket_ ? ::send(target_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL) : ::write(target_, data, size);
      if (n < 0 && errno == EINTR) continue;
      // A reader that is away (EAGAIN) or gone: the rest is dropped.
      if (n <= 0) return;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
  }

  const int target_;
  const bool socket_;
  const int from_;
  std::mutex mutex_;
  std::condition_variable settled_;
  bool busy_ = false;
};

// Never destroyed: the thread may still run while the program's statics go.
Relay* relay = nullptr;

// A description of the program's own for the pipe or FIFO at standard error, written without
// waiting, in place of the inherited one. Fails when the pipe cannot be opened again (no reader at
// the moment, or a pipe of another user's, opened through /proc only by its owner).
bool reopen_pipe(const struct stat& inherited) {
  const int fd = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st;
  const bool same = ::fstat(fd, &st) == 0 && st.st_dev == inherited.st_dev && st.st_ino == inherited.st_ino;
  // dup2 leaves the new standard error without close-on-exec: the program's children write there too.
  const bool placed = same && ::dup2(fd, STDERR_FILENO) == STDERR_FILENO;
  ::close(fd);
  return placed;
}

void relay_through_own_pipe(bool socket) {
  const int target = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (target < 0) return;
  int own[2];
  // Both ends are the program's own descriptions: their flags concern nobody else.
  if (::pipe2(own, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(target);
    return;
  }
  auto* made = new Relay(target, socket, own[0]);
  if (!threads::start_detached([made] { made->run(); })) {
    // No thread to be had: standard error stays as it was given.
    delete made;
    ::close(own[0]);
    ::close(own[1]);
    ::close(target);
    return;
  }
  relay = made;
  ::dup2(own[1], STDERR_FILENO);
  ::close(own[1]);
  std::atexit(settle_standard_error);
}

}  // namespace

void own_standard_error() {
  struct stat st;
  if (::fstat(STDERR_FILENO, &st) != 0) return;
  // A terminal or a file never fills up the way a pipe does: left as it is.
  if (!S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode)) return;
  if (S_ISFIFO(st.st_mode) && reopen_pipe(st)) return;
  relay_through_own_pipe(S_ISSOCK(st.st_mode));
}

void settle_standard_error() {
  if (relay != nullptr) relay->settle();
}

}  // namespace kestrune::platform
