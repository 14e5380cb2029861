// A permission question of a run: registered before it is shown, answered from another thread,
// refused by the stop flag or by the time limit, and gone once the run stops waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/tool_calls.hpp"
#include "config/config.hpp"
#include "permission/channel.hpp"
#include "permission/requests.hpp"
#include "permission/rules.hpp"
#include "state/app_state.hpp"
#include "test_support.hpp"

namespace kestrune::agent {
namespace {

using json::Json;
using permission::PermissionAnswer;
using namespace std::chrono_literals;

// Fixture around ask_permission, with a real AppState built from the default config (the config
// path names no file), a stop flag the waiting run watches, and seen_ collecting each event the
// sink receives.
class PermissionAsk : public ::testing::Test {
 protected:
  // Asks with a sink that runs `on_ask` when permission_ask is emitted; gives the answer.
  PermissionAnswer ask(const std::string& request, std::function<void()> on_ask = {},
                       PermissionWait wait = {10ms, 600000ms}) {
    // The sink records every event and, on permission_ask, runs on_ask inside the emit; an answer
    // sent from there can only find its request because the request is registered before the
    // question is shown.
    EventContext events{session::SessionEventWriter{dir_ / "s1.jsonl", "s1", [&, on_ask](const Json& e, const std::string&) {
                                                      seen_.push_back(e);
                                                      if (e["kind"] == "permission_ask" && on_ask) on_ask();
                                                    }}};
    // PermissionWait is {slice, limit}: the run waits one slice at a time, checking the stop flag
    // between slices, and refuses once the limit has passed; the default limit of 600000 ms is ten
    // minutes.
    return ask_permission(state_, "s1", request, stop_,
                          PermissionQuestion{events, "call_1", "delete", {{"path", "a"}}}, wait);
  }
  // An answer is matched to a pending request by both the session and the request id.
  Status answer(const std::string& session, const std::string& request, PermissionAnswer a) {
    return permission::answer_permission(state_, session, request, a);
  }
  // Counts the registered requests under the table's own access, so the tests can see that a
  // finished ask leaves none behind.
  std::size_t pending() {
    return state_.permission_requests.with([](auto& t) { return t.size(); });
  }

  testing::TempDir dir_;
  state::AppState state_{"/nonexistent/config.json", config::default_config()};
  std::atomic<bool> stop_{false};
  std::vector<Json> seen_;
};

// For each kind of answer: the answer sent during the emit becomes the result, exactly one event
// is shown carrying the request id, call id, tool and arguments from PermissionQuestion, and no
// request remains afterwards.
TEST_F(PermissionAsk, AnAnswerIsTheResultAndTheQuestionIsShownFirst) {
  for (auto a : {PermissionAnswer::Once, PermissionAnswer::Always, PermissionAnswer::Reject}) {
    seen_.clear();
    Status sent;
    EXPECT_EQ(ask("r1", [&] { sent = answer("s1", "r1", a); }), a);
    EXPECT_TRUE(sent.has_value());
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0]["kind"], "permission_ask");
    EXPECT_EQ(seen_[0]["id"], "r1");
    EXPECT_EQ(seen_[0]["call_id"], "call_1");
    EXPECT_EQ(seen_[0]["tool"], "delete");
    EXPECT_EQ(seen_[0]["args"], Json({{"path", "a"}}));
    EXPECT_EQ(pending(), 0u);
  }
}

// Both sends are accepted while the question is still pending, but only the first, Once, becomes
// the result.
TEST_F(PermissionAsk, TwoAnswersBothSucceedAndTheFirstCounts) {
  Status first, second;
  auto result = ask("r2", [&] {
    first = answer("s1", "r2", PermissionAnswer::Once);
    second = answer("s1", "r2", PermissionAnswer::Reject);
  });
  EXPECT_EQ(result, PermissionAnswer::Once);
  EXPECT_TRUE(first.has_value());
  EXPECT_TRUE(second.has_value());
}

// A wrong session or a wrong request id finds nothing; the limit of 0 ms then ends the unanswered
// wait as Reject after its first slice.
TEST_F(PermissionAsk, AnswersForAnotherSessionOrRequestAreUnknown) {
  Status other_session, other_request;
  auto result = ask(
      "r3",
      [&] {
        other_session = answer("s2", "r3", PermissionAnswer::Once);
        other_request = answer("s1", "r4", PermissionAnswer::Once);
      },
      PermissionWait{10ms, 0ms});
  EXPECT_EQ(result, PermissionAnswer::Reject);
  ASSERT_FALSE(other_session.has_value());
  EXPECT_EQ(other_session.error(), "нет такого запроса");
  ASSERT_FALSE(other_request.has_value());
  EXPECT_EQ(other_request.error(), "нет такого запроса");
}

TEST_F(PermissionAsk, NobodyAnswersRefusesAfterTheLimitAndTheRequestIsGone) {
  auto started = std::chrono::steady_clock::now();
  // Counted in slices: 40 ms > 30 ms after the fourth slice.
  EXPECT_EQ(ask("r5", {}, PermissionWait{10ms, 30ms}), PermissionAnswer::Reject);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 40ms);
  EXPECT_EQ(pending(), 0u);
  // Once the limit has passed the request is removed, so a late answer is told there is no such
  // request.
  auto late = answer("s1", "r5", PermissionAnswer::Once);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), "нет такого запроса");
}

// The stop flag is set from another thread after 50 ms; with 20 ms slices and a ten-minute limit,
// the wait must end as Reject within a slice of the stop, well under 2 s.
TEST_F(PermissionAsk, AStopWhileWaitingRefusesWithinASlice) {
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop_.store(true);
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ask("r6", {}, PermissionWait{20ms, 600000ms}), PermissionAnswer::Reject);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(pending(), 0u);
}

// Before close, send queues an answer that receive_for takes once, after which it gives nullopt;
// after close, send fails with the channel's own text.
TEST(AnswerChannel, SendingAfterTheRunStoppedListeningFails) {
  permission::AnswerChannel channel;
  ASSERT_TRUE(channel.send(PermissionAnswer::Always).has_value());
  EXPECT_EQ(channel.receive_for(0ms), PermissionAnswer::Always);
  EXPECT_EQ(channel.receive_for(0ms), std::nullopt);
  channel.close();
  auto sent = channel.send(PermissionAnswer::Once);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), "sending on a closed channel");
}

// remember_always is keyed by session and tool: remembering the same pair twice still allows it,
// while another session or another tool stays not allowed.
TEST(AlwaysAllowed, RememberedPerSessionOnly) {
  state::AppState state("/nonexistent/config.json", config::default_config());
  EXPECT_FALSE(permission::session_allows_tool(state, "A", "python"));
  permission::remember_always(state, "A", "python");
  permission::remember_always(state, "A", "python");
  EXPECT_TRUE(permission::session_allows_tool(state, "A", "python"));
  EXPECT_FALSE(permission::session_allows_tool(state, "B", "python"));
  EXPECT_FALSE(permission::session_allows_tool(state, "A", "delete"));
}

// The lookup is exact and case-sensitive: "Delete" and a name with no rule both give nullopt.
TEST(PermissionRuleOf, ExactLookup) {
  std::map<std::string, config::PermissionRule> rules{{"delete", config::PermissionRule::Ask},
                                                      {"read", config::PermissionRule::Allow}};
  EXPECT_EQ(permission::permission_rule_of(rules, "delete"), config::PermissionRule::Ask);
  EXPECT_EQ(permission::permission_rule_of(rules, "read"), config::PermissionRule::Allow);
  EXPECT_EQ(permission::permission_rule_of(rules, "Delete"), std::nullopt);
  EXPECT_EQ(permission::permission_rule_of(rules, "python"), std::nullopt);
}

}  // namespace
}  // namespace kestrune::agent
