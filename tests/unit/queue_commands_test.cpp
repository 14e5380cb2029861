// The queue operations behind queue_remove and queue_redirect, on a run table of their own.
#include <gtest/gtest.h>

#include "app/commands_queue.hpp"

namespace kestrune::app {
namespace {

// Builds a queue entry whose text is "text " plus the id, so a test can tell entries apart by id
// and by text.
state::QueueItem item(std::string id) {
  return state::QueueItem{id, "text " + id, {}, "agent", false};
}

// Reduces a queue to its ids in order, so one comparison checks both which entries remain and in
// what order.
std::vector<std::string> ids(const std::vector<state::QueueItem>& q) {
  std::vector<std::string> out;
  for (const auto& i : q) out.push_back(i.id);
  return out;
}

// Removing "a" from ["a","b","a","c"] drops both copies and leaves ["b","c"]; another session's
// queue that also holds "a" is untouched.
TEST(QueueRemove, TakesEveryMessageWithTheIdAndKeepsTheOrder) {
  state::RunTable t;
  t.queues["s"] = {item("a"), item("b"), item("a"), item("c")};
  t.queues["other"] = {item("a")};
  EXPECT_TRUE(remove_queued_message(t, "s", "a"));
  EXPECT_EQ(ids(t.queues["s"]), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(ids(t.queues["other"]), (std::vector<std::string>{"a"}));
}

TEST(QueueRemove, UnknownIdOrSessionChangesNothing) {
  state::RunTable t;
  t.queues["s"] = {item("only")};
  EXPECT_TRUE(remove_queued_message(t, "s", "only"));
  EXPECT_TRUE(t.queues["s"].empty());
  // The id is already gone, so a second removal finds nothing and returns false.
  EXPECT_FALSE(remove_queued_message(t, "s", "only"));
  EXPECT_FALSE(remove_queued_message(t, "nobody", "only"));
  // Asking about an unknown session must not create an empty queue for it in the map.
  EXPECT_FALSE(t.queues.contains("nobody"));
}

// Redirecting "3" in ["1","2","3"] gives ["3","1","2"]: the entry moves first with steer set, the
// rest keep their order, and only this session's run gets redirect, not stop.
TEST(QueueRedirect, MovesTheMessageFirstWithSteerAndRaisesTheRunFlag) {
  state::RunTable t;
  t.queues["s"] = {item("1"), item("2"), item("3")};
  t.runs["s"] = std::make_shared<state::RunFlags>();
  t.runs["other"] = std::make_shared<state::RunFlags>();
  EXPECT_TRUE(redirect_queued_message(t, "s", "3"));
  EXPECT_EQ(ids(t.queues["s"]), (std::vector<std::string>{"3", "1", "2"}));
  EXPECT_TRUE(t.queues["s"][0].steer);
  EXPECT_FALSE(t.queues["s"][1].steer);
  EXPECT_TRUE(t.runs["s"]->redirect.load());
  EXPECT_FALSE(t.runs["s"]->stop.load());
  EXPECT_FALSE(t.runs["other"]->redirect.load());
}

// With two "d" entries only the first, text "text d", moves; the second stays last with steer
// unset.
TEST(QueueRedirect, OnlyTheFirstOfEqualIdsMoves) {
  state::RunTable t;
  t.queues["s"] = {item("x"), item("d"), item("d")};
  t.queues["s"][2].text = "second d";
  EXPECT_TRUE(redirect_queued_message(t, "s", "d"));
  EXPECT_EQ(ids(t.queues["s"]), (std::vector<std::string>{"d", "x", "d"}));
  EXPECT_EQ(t.queues["s"][0].text, "text d");
  EXPECT_FALSE(t.queues["s"][2].steer);
}

TEST(QueueRedirect, WithoutARunStillReordersAndWithoutTheIdDoesNothing) {
  state::RunTable t;
  t.queues["s"] = {item("1"), item("2")};
  // Without a run entry, redirect still reorders and returns true, and adds no run.
  EXPECT_TRUE(redirect_queued_message(t, "s", "2"));
  EXPECT_EQ(ids(t.queues["s"]), (std::vector<std::string>{"2", "1"}));
  EXPECT_TRUE(t.runs.empty());

  t.runs["s"] = std::make_shared<state::RunFlags>();
  // A missing id or session returns false and leaves the existing run's redirect flag down.
  EXPECT_FALSE(redirect_queued_message(t, "s", "nope"));
  EXPECT_FALSE(redirect_queued_message(t, "nobody", "1"));
  EXPECT_FALSE(t.runs["s"]->redirect.load());
  EXPECT_EQ(ids(t.queues["s"]), (std::vector<std::string>{"2", "1"}));
}

}  // namespace
}  // namespace kestrune::app
