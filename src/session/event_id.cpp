/*
 * Builds event ids from a per-process prefix (first-use milliseconds and process id, made once)
 * followed by a shared counter.
 */
#include "session/event_id.hpp"

#include <unistd.h>

#include <atomic>
#include <fmt/format.h>
#include <mutex>

#include "platform/time.hpp"

namespace kestrune::session {

std::uint64_t now_unix_ms() { return timefmt::now_unix_ms(); }

const std::string& event_id_prefix() {
  static std::once_flag once;
  static std::string prefix;
  std::call_once(once, [] { prefix = fmt::format("{}-{}", now_unix_ms(), ::getpid()); });
  return prefix;
}

std::string next_event_id() {
  static std::atomic<std::uint64_t> counter{0};
  const std::string& prefix = event_id_prefix();
  // Pre-incrementing makes the first id end in ":1", and the atomic counter gives concurrent
  // callers distinct numbers.
  return fmt::format("{}:{}", prefix, ++counter);
}

}  // namespace kestrune::session
