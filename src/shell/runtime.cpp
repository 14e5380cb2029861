#include "shell/runtime.hpp"

#include <fmt/format.h>

namespace kestrune::shell {
namespace {

// Quotes a message the way a debug print of a string does: quotes, backslashes and control
// characters escaped, everything else as it is.
std::string quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

std::string job_panicked_text(std::uint64_t id, const std::optional<std::string>& message) {
  if (!message) return fmt::format("task {} panicked", id);
  return fmt::format("task {} panicked with message {}", id, quote(*message));
}

std::string job_cancelled_text(std::uint64_t id) { return fmt::format("task {} was cancelled", id); }

Runtime::Runtime(unsigned async_workers)
    // Both pools start threads when work comes and let idle ones end: a desktop program that waits
    // for its user keeps no worker per core alive.
    : async_(1, async_workers, std::chrono::seconds(10)), blocking_(0, 512, std::chrono::seconds(10)) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn_numbered(std::function<void()> task, ThreadPool::Drop dropped) {
  async_.post(ThreadPool::Item{[task = std::move(task)] {
                                 try {
                                   task();
                                 } catch (...) {
                                   // A task's own fault ends the task; the program goes on.
                                 }
                               },
                               std::move(dropped)});
}

std::uint64_t Runtime::spawn(std::function<void()> task, ThreadPool::Drop dropped) {
  std::uint64_t id = next_id();
  spawn_numbered(std::move(task), std::move(dropped));
  return id;
}

std::uint64_t Runtime::spawn_blocking_detached(std::function<void()> job) {
  std::uint64_t id = next_id();
  blocking_.post(ThreadPool::Item{[job = std::move(job)] {
                                    try {
                                      job();
                                    } catch (...) {
                                    }
                                  },
                                  nullptr});
  return id;
}

void Runtime::shutdown() {
  async_.shutdown();
  blocking_.shutdown();
}

}  // namespace kestrune::shell
