#include "shell/body_stream.hpp"

namespace kestrune::shell {

bool BodyStream::read(Sink sink) {
  std::unique_lock lock(mutex_);
  if (state_ != State::Waiting) return false;
  sink_ = std::move(sink);
  state_ = State::Asked;
  changed_.notify_all();
  changed_.wait(lock, [&] { return state_ == State::Done; });
  return whole_;
}

void BodyStream::drop() {
  std::lock_guard lock(mutex_);
  if (state_ != State::Waiting) return;
  state_ = State::Dropped;
  changed_.notify_all();
}

void BodyStream::serve(const Reader& reader) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return state_ != State::Waiting; });
  if (state_ == State::Dropped) {
    lock.unlock();
    reader([](const char*, std::size_t) { return true; });
    return;
  }
  Sink sink = std::move(sink_);
  lock.unlock();
  // A refused piece does not stop the reading: the rest is read and dropped, so the connection
  // stays in step for its next request.
  bool refused = false;
  bool came = reader([&](const char* data, std::size_t size) {
    if (!refused) refused = !sink(std::string_view(data, size));
    return true;
  });
  lock.lock();
  whole_ = came && !refused;
  state_ = State::Done;
  changed_.notify_all();
}

}  // namespace kestrune::shell
