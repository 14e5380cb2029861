/*
 * Formats a Unix time in milliseconds as local time through a small pattern interpreter. The two
 * millisecond directives are expanded here, and every other "%" with its next character goes to
 * strftime alone, against one broken-down local time.
 */
#include "platform/time.hpp"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

namespace kestrune::timefmt {

std::string local_at(std::int64_t unix_ms, const std::string& pattern) {
  // The division rounds toward minus infinity, so millis stays in 0–999. For -1 ms, secs is -1 and
  // millis is 999, rather than secs 0 and millis -1.
  std::int64_t secs = unix_ms >= 0 ? unix_ms / 1000 : (unix_ms - 999) / 1000;
  int millis = static_cast<int>(unix_ms - secs * 1000);
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // A "%" that is the pattern's last character is copied as it stands.
    if (pattern[i] != '%' || i + 1 >= pattern.size()) {
      out += pattern[i];
      continue;
    }
    if (pattern.compare(i, 3, "%3f") == 0) {
      out += fmt::format("{:03d}", millis);
      i += 2;
      continue;
    }
    if (pattern.compare(i, 4, "%.3f") == 0) {
      out += fmt::format(".{:03d}", millis);
      i += 3;
      continue;
    }
    char directive[3] = {'%', pattern[i + 1], 0};
    char buf[128];
    // A result longer than the 128-byte buffer makes strftime return 0, so that directive adds
    // nothing.
    std::size_t n = std::strftime(buf, sizeof buf, directive, &tm);
    out.append(buf, n);
    ++i;
  }
  return out;
}

std::uint64_t now_unix_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string local_now(const std::string& pattern) {
  return local_at(static_cast<std::int64_t>(now_unix_ms()), pattern);
}

}  // namespace kestrune::timefmt
