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
    EXPECT_EQ(r.error, "Нет такого сообщения в очереди");
    r = app.invoke(command, {{"id", nullptr}});
    EXPECT_EQ(r.error,
              "invalid args `id` for command `" + command + "`: invalid type: null, expected a string");
  }
  // Nothing new: a status the start-up's own jobs sent late (as a loaded machine may) shows the
  // same state as now (its number aside), and nothing else arrives.
  Json now = app.invoke("get_status").value;
  EXPECT_EQ(now["queue"], Json::array());
  now.erase("seq");
  for (const auto& f : events.wait_frames(1, 500)) {
    EXPECT_EQ(f.event, "status");
    Json sent = Json::parse(f.data, nullptr, false);
    sent.erase("seq");
    EXPECT_EQ(sent, now) << f.data;
  }
}

}  // namespace
}  // namespace kestrune::e2e
