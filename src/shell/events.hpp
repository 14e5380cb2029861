#pragma once
// Back-end events to every page that listens. Each event is framed once and queued to all current
// subscribers under one lock, so every subscriber sees the same order, across all emitting threads.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"

namespace kestrune::shell {

class EventHub {
 public:
  class Subscription {
   public:
    // The next frame, or none after `timeout` or once the hub closed (then `closed()` is true).
    std::optional<std::string> next(std::chrono::milliseconds timeout);
    bool closed();

   private:
    friend class EventHub;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::string> frames_;
    bool closed_ = false;
  };

  std::shared_ptr<Subscription> subscribe();
  void unsubscribe(const std::shared_ptr<Subscription>& sub);

  // Events emitted while nobody listens are dropped.
  void emit(const std::string& name, const json::Json& payload);
  void emit_text(const std::string& name, const std::string& payload_json);
  // An event already written as its whole frame (frame_head, the JSON text, "\n\n"), queued as it is:
  // a long event is then never copied on its way to the page.
  void emit_frame(std::string frame);
  void close_all();

  static std::string frame(const std::string& name, const std::string& data_json);
  // What the frame of an event called `name` starts with.
  static std::string frame_head(const std::string& name);

 private:
  static constexpr std::size_t kMaxQueued = 65536;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Subscription>> subs_;
  bool closed_ = false;
};

}  // namespace kestrune::shell
