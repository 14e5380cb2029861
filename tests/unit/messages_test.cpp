// The shapes of the conversation's messages and what the run does with each streamed piece.
#include <gtest/gtest.h>

#include "agent/messages.hpp"
#include "platform/channel.hpp"
#include "test_support.hpp"

namespace kestrune::agent {
namespace {

using namespace std::chrono_literals;

// Each case gives the message text and its tool calls, and the exact dump expected; the key order
// in these strings is the order json::dump writes them in.
TEST(ChatMessages, AssistantMessageShapes) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<ToolCall> calls;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"no calls: no tool_calls key", "Готово.", {}, R"({"content":"Готово.","role":"assistant"})"},
      {"two calls and no text",
       "",
       {{"call_1", "read", R"({"path":"a"})"}, {"call_2", "list", ""}},
       R"({"content":"","role":"assistant","tool_calls":[)"
       R"({"function":{"arguments":"{\"path\":\"a\"}","name":"read"},"id":"call_1","type":"function"},)"
       R"({"function":{"arguments":"","name":"list"},"id":"call_2","type":"function"}]})"},
  };
  // The case name is printed with a failing comparison, so a broken shape is easy to spot.
  for (const auto& c : cases) EXPECT_EQ(json::dump(assistant_message(c.content, c.calls)), c.json) << c.name;
}

// Each append adds one message with role "tool" that carries the call's id and its result text, in
// the order of the calls.
TEST(ChatMessages, ToolResultsAreAppendedInOrder) {
  session::Session s;
  append_tool_result(s, "call_1", "ОШИБКА: нет файла");
  append_tool_result(s, "call_2", "вызов отменён пользователем");
  ASSERT_EQ(s.messages.size(), 2u);
  EXPECT_EQ(json::dump(s.messages[0]), R"({"content":"ОШИБКА: нет файла","role":"tool","tool_call_id":"call_1"})");
  EXPECT_EQ(s.messages[1]["tool_call_id"], "call_2");
}

// Every text or reasoning piece is added to the step and passed to the writer's callback, but
// nothing is written to the session's log file.
TEST(ChatMessages, EveryPieceMarksTheStepAndReachesThePageButNotTheLog) {
  testing::TempDir dir;
  std::vector<json::Json> seen;
  session::SessionEventWriter writer{dir / "s.jsonl", "s", [&](const json::Json& e, const std::string&) { seen.push_back(e); }};
  StepStream step;
  step.context = &writer;
  // An empty text piece leaves the text unchanged yet still sets streamed.
  handle_stream_delta(step, provider::TextDelta{""});
  EXPECT_TRUE(step.streamed) << "an empty piece counts";
  handle_stream_delta(step, provider::ReasoningDelta{"думаю"});
  handle_stream_delta(step, provider::TextDelta{"Ответ"});
  handle_stream_delta(step, provider::Final{});  // not a piece: ignored
  EXPECT_EQ(step.text, "Ответ");
  EXPECT_EQ(step.reasoning, "думаю");
  // Three events: the empty text, the reasoning, then "Ответ"; Final adds none.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0]["kind"], "text_delta");
  EXPECT_EQ(seen[0]["text"], "");
  EXPECT_EQ(seen[1]["kind"], "reasoning_delta");
  EXPECT_EQ(seen[2]["text"], "Ответ");
  EXPECT_FALSE(std::filesystem::exists(dir / "s.jsonl")) << "pieces are never logged";
}

TEST(Channel, SendFailsOnceTheReceiverIsGoneAndCloseIsSeenAfterTheLastSender) {
  auto [tx, rx] = platform::make_channel<int>();
  EXPECT_TRUE(tx.send(1));
  // A copied sender shares the channel, so it stays open until both senders are gone.
  auto copy = tx;
  EXPECT_EQ(rx.recv_for(0ms).value, 1);
  // An empty queue with live senders gives Timeout, not Closed.
  EXPECT_EQ(rx.recv_for(10ms).status, platform::RecvStatus::Timeout);
  EXPECT_TRUE(copy.send(2));
  tx = {};
  copy = {};
  auto queued = rx.recv_for(0ms);
  EXPECT_EQ(queued.value, 2) << "what was sent before the senders left is still delivered";
  // With both senders reset and the queue drained, Closed comes instead of waiting the full
  // second.
  EXPECT_EQ(rx.recv_for(1s).status, platform::RecvStatus::Closed);

  auto [tx2, rx2] = platform::make_channel<int>();
  // Once the receiver closes, send returns false.
  rx2.close();
  EXPECT_FALSE(tx2.send(3));
}

}  // namespace
}  // namespace kestrune::agent
