#include "permission/channel.hpp"

namespace kestrune::permission {

Status AnswerChannel::send(PermissionAnswer answer) {
  std::lock_guard lock(mutex_);
  if (closed_) return fail(kClosedChannel);
  answer_ = answer;
  cv_.notify_all();
  return {};
}

std::optional<PermissionAnswer> AnswerChannel::receive_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, timeout, [&] { return answer_.has_value(); });
  auto a = answer_;
  answer_.reset();
  return a;
}

void AnswerChannel::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

}  // namespace kestrune::permission
