#pragma once
// The channel on which one permission answer travels from the page to the run that waits for it.
// Unbounded: every answer sent is kept in order, so when two arrive before the run looks, the first
// one counts.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "permission/answer.hpp"
#include "platform/result.hpp"

namespace kestrune::permission {

inline constexpr const char* kClosedChannel = "sending on a closed channel";

struct AnswerChannel {
  // Fails with "sending on a closed channel" once the waiting run has gone. Never blocks.
  Status send(PermissionAnswer answer);
  // Waits up to `timeout` for an answer; gives the oldest one not yet received.
  std::optional<PermissionAnswer> receive_for(std::chrono::milliseconds timeout);
  // The run stops listening; later sends fail.
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<PermissionAnswer> answers_;
  bool closed_ = false;
};

}  // namespace kestrune::permission
