// The queue commands against the real program. Without a running agent nothing is ever queued, so
// what shows here is the refusal, which changes nothing and tells the page nothing new.
#include <gtest/gtest.h>

#include "e2e/harness.hpp"

namespace kestrune::e2e {
namespace {

TEST(Queue, UnknownMessageIsRefusedWithoutAStatusEvent) {
  Kestrune app;
  EventStream events(app);
  ASSERT_TRUE(events.wait_ready());
  for (const std::string& command : {"queue_remove", "queue_redirect"}) {
    SCOPED_TRACE(command);
    auto r = app.invoke(command, {{"id", "1700000000000-1"}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "нет такого сообщения в очереди");
    r = app.invoke(command, {{"id", nullptr}});
    EXPECT_EQ(r.error,
              "invalid args `id` for command `" + command + "`: invalid type: null, expected a string");
  }
  EXPECT_TRUE(events.wait_frames(1, 500).empty());
  EXPECT_EQ(app.invoke("get_status").value["queue"], Json::array());
}

}  // namespace
}  // namespace kestrune::e2e
