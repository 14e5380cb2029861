/*
 * Passes permission answers to one waiting run through a mutex-guarded queue; send wakes waiters,
 * and close makes later sends fail and drops what was queued.
 */
#include "permission/channel.hpp"

namespace kestrune::permission {

Status AnswerChannel::send(PermissionAnswer answer) {
  std::lock_guard lock(mutex_);
  if (closed_) return fail(kClosedChannel);
  answers_.push_back(answer);
  cv_.notify_all();
  return {};
}

std::optional<PermissionAnswer> AnswerChannel::receive_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // close sends no notification, so a waiter that finds nothing returns only at the timeout.
  cv_.wait_for(lock, timeout, [&] { return !answers_.empty(); });
  if (answers_.empty()) return std::nullopt;
  auto a = answers_.front();
  answers_.pop_front();
  return a;
}

void AnswerChannel::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  answers_.clear();
}

}  // namespace kestrune::permission
