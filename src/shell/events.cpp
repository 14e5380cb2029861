/*
 * Fans out framed events ("event: NAME\ndata: JSON\n\n") from any emitting thread to
 * per-subscriber queues. emit_frame and close_all take the hub lock before each subscriber's lock,
 * while readers in next take only their own subscription's lock. A subscription made after
 * close_all starts closed and is never registered.
 */
#include "shell/events.hpp"

#include <algorithm>

#include "platform/allocator.hpp"

namespace kestrune::shell {

std::optional<std::string> EventHub::Subscription::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate covers spurious wakeups; the wait ends early only for a frame or a close.
  cv_.wait_for(lock, timeout, [&] { return !frames_.empty() || closed_; });
  // Frames queued before a close are still delivered. With two frames queued at close, next
  // returns both and then none.
  if (frames_.empty()) return std::nullopt;
  std::string f = std::move(frames_.front());
  frames_.pop_front();
  return f;
}

bool EventHub::Subscription::closed() {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::string EventHub::frame_head(const std::string& name) {
  // The same prefix frame writes, so frame_head plus the JSON plus "\n\n" equals frame's result.
  return "event: " + name + "\ndata: ";
}

std::string EventHub::frame(const std::string& name, const std::string& data_json) {
  std::string f;
  // 16 covers the fixed text: "event: " (7), "\ndata: " (7) and "\n\n" (2).
  f.reserve(name.size() + data_json.size() + 16);
  platform::populate(f.data(), f.capacity());
  f += "event: ";
  f += name;
  f += "\ndata: ";
  f += data_json;
  f += "\n\n";
  return f;
}

std::shared_ptr<EventHub::Subscription> EventHub::subscribe() {
  auto sub = std::make_shared<Subscription>();
  std::lock_guard lock(mutex_);
  // After close_all, a new subscription is returned already closed and is not added, so no frame
  // ever reaches it.
  if (closed_) sub->closed_ = true;
  else subs_.push_back(sub);
  return sub;
}

void EventHub::unsubscribe(const std::shared_ptr<Subscription>& sub) {
  std::lock_guard lock(mutex_);
  // Removing a subscription that is not listed changes nothing.
  subs_.erase(std::remove(subs_.begin(), subs_.end(), sub), subs_.end());
}

void EventHub::emit(const std::string& name, const json::Json& payload) { emit_text(name, json::dump(payload)); }

void EventHub::emit_text(const std::string& name, const std::string& payload_json) {
  emit_frame(frame(name, payload_json));
}

void EventHub::emit_frame(std::string f) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < subs_.size(); ++i) {
    auto& s = subs_[i];
    std::lock_guard sl(s->mutex_);
    // A page that stopped reading without leaving is cut off rather than buffered without end.
    if (s->frames_.size() >= kMaxQueued) {
      s->closed_ = true;
    } else if (i + 1 == subs_.size()) {
      s->frames_.push_back(std::move(f));  // the last one takes the frame itself
    } else {
      s->frames_.push_back(f);
    }
    s->cv_.notify_one();
  }
}

void EventHub::close_all() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (auto& s : subs_) {
    std::lock_guard sl(s->mutex_);
    s->closed_ = true;
    s->cv_.notify_all();
  }
  // Clearing the list makes later emits reach no one.
  subs_.clear();
}

}  // namespace kestrune::shell
