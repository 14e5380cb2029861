/*
 * Tests the time helpers: local_at renders a millisecond Unix time through a strftime-like pattern
 * with extra millisecond fields, in the zone that TZ names, and now_unix_ms reads the system
 * clock. Each local-time case sets TZ for its own scope and calls tzset, so the C library rereads
 * the zone before formatting.
 */
#include "platform/time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>

#include "test_support.hpp"

namespace kestrune::timefmt {
namespace {

using kestrune::testing::ScopedEnv;

// Local time follows TZ; fixed zones keep the expected texts independent of the machine.
class LocalTime : public ::testing::Test {
 protected:
  // TearDown runs after the test body, once its ScopedEnv has put the old TZ back. Calling tzset
  // here makes the library pick up that restored value, so later tests do not keep the fixed zone.
  void TearDown() override { ::tzset(); }
};

TEST_F(LocalTime, FormatsPatternsWithMilliseconds) {
  // "UTC0" is POSIX TZ syntax for a zone with offset zero, so the expected texts are plain UTC.
  ScopedEnv tz("TZ", "UTC0");
  ::tzset();
  // Negative times floor to the earlier second: -1001 ms is second -2 plus 999 ms, giving
  // 23:59:58.999. In these expectations "%.3f" brings its own dot and "%3f" does not.
  const std::vector<std::tuple<std::int64_t, std::string, std::string>> cases = {
      {0, "%Y-%m-%d %H:%M:%S%.3f", "1970-01-01 00:00:00.000"},
      {1234, "%H:%M:%S.%3f", "00:00:01.234"},
      {1700000000123, "%Y-%m-%dT%H:%M:%S%.3f", "2023-11-14T22:13:20.123"},
      {-1, "%Y-%m-%d %H:%M:%S%.3f", "1969-12-31 23:59:59.999"},
      {-1000, "%H:%M:%S%.3f", "23:59:59.000"},
      {-1001, "%H:%M:%S%.3f", "23:59:58.999"},
      {59999, "%M:%S %3f ms", "00:59 999 ms"},
      {0, "100%% at %H", "100% at 00"},
      {0, "", ""},
  };
  for (const auto& [ms, pattern, text] : cases)
    EXPECT_EQ(local_at(ms, pattern), text) << ms << " " << pattern;
}

// In POSIX TZ syntax the sign is reversed, so "MSK-3" is three hours east of UTC. Time 0 therefore
// shows 03:00, and 22 hours later it is 01:00 on day 02.
TEST_F(LocalTime, UsesTheLocalZone) {
  ScopedEnv tz("TZ", "MSK-3");
  ::tzset();
  EXPECT_EQ(local_at(0, "%H:%M"), "03:00");
  EXPECT_EQ(local_at(22 * 3600 * 1000LL, "%d %H"), "02 01");
}

// The two system_clock readings are cut to whole milliseconds, so a result equal to either bound
// still passes.
TEST(UnixMs, FollowsTheSystemClock) {
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  auto now = now_unix_ms();
  auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  EXPECT_GE(now, static_cast<std::uint64_t>(before));
  EXPECT_LE(now, static_cast<std::uint64_t>(after));
}

}  // namespace
}  // namespace kestrune::timefmt
