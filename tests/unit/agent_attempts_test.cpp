// How one step obtains its answer: which failures are retried, recovered or final, and what the step
// reports, with the model request and the back-off clock replaced.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/attempts.hpp"
#include "config/config.hpp"
#include "test_support.hpp"

namespace kestrune::agent {
namespace {

using json::Json;
using kestrune::testing::TempDir;
namespace stdfs = std::filesystem;

// The code counts only inside a JSON object after a known prefix, at the top level or under
// "error"; a bare string, an object cut short, or the word alone gives false.
TEST(RetryDecisions, EmptyCompletion) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"(ошибка провайдера: {"code":"empty_completion"})", true},
      {R"(ошибка провайдера: {"error":{"code":"empty_completion","message":"x"}})", true},
      {R"(HTTP 502: {"error":{"code":"empty_completion"}})", true},
      {R"(HTTP 502: {"code":"empty_completion"})", true},
      {R"(ошибка провайдера: {"code":"other"})", false},
      {R"(ошибка провайдера: "empty_completion")", false},
      {R"(HTTP 502: {"error":{"code":"empty_completion"})", false},  // cut short: not JSON
      {"сеть: timeout", false},
      {"empty_completion", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_empty_completion(text), expected) << text;
}

// Matching ignores letter case. A 429 saying "too many requests" must not match the phrase "too
// many input tokens".
TEST(RetryDecisions, OverflowPhrasesInAnyLetterCase) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"(HTTP 400: {"error":{"message":"This model's maximum context length is 8192 tokens"}})", true},
      {"HTTP 400: CONTEXT_LENGTH_EXCEEDED", true},
      {"ошибка провайдера: {\"message\":\"Prompt is too long\"}", true},
      {"HTTP 500: request exceeds n_ctx", true},
      {"HTTP 400: Too Many Input Tokens", true},
      {"HTTP 400: bad request", false},
      {"HTTP 429: too many requests", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_context_overflow(text), expected) << text;
}

// The prefixes are matched exactly: a lowercase "http 500", a stream break and a 4xx status other
// than 429 are not transient.
TEST(RetryDecisions, TransientBeginnings) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"HTTP 500: x", true},         {"HTTP 503: ", true},
      {"HTTP 429: slow down", true}, {"сеть: Connection refused", true},
      {"HTTP 400: x", false},        {"HTTP 401: x", false},
      {"обрыв потока: x", false},    {"http 500: x", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_transient(text), expected) << text;
}

// Worked cases: 30000 gives 20000, two thirds of it; with 200 the size is capped at the 32768
// window, giving 21845; none of these results fall below 4096. answer_room is the window minus the
// raw count, 32768 − 1000 = 31768, and 0 once the count passes the window. The delay doubles the
// base for each attempt.
TEST(RetryDecisions, ShrunkenWindowAndRoom) {
  EXPECT_EQ(shrunken_window(6000, 100, 32768), 4096u);
  EXPECT_EQ(shrunken_window(30000, 100, 32768), 20000u);
  EXPECT_EQ(shrunken_window(30000, 200, 32768), 21845u);  // s capped at the window
  EXPECT_EQ(shrunken_window(100000, 100, 4096), 4096u);
  EXPECT_EQ(answer_room(1000, 100, 32768), 31768u);
  EXPECT_EQ(answer_room(40000, 100, 32768), 0u);
  EXPECT_EQ(retry_delay(1, std::chrono::milliseconds(1000)), std::chrono::milliseconds(2000));
  EXPECT_EQ(retry_delay(2, std::chrono::milliseconds(1000)), std::chrono::milliseconds(4000));
}

// One scripted request: what its thread would send, in order.
using Script = std::vector<provider::ProviderEvent>;

// The clock never moves and sleep only records its length. start_request takes the next script and
// sends its events at once; with hold_open_ the sender is kept, so the request stays open.
// requests_ records each request's max_tokens.
class Attempts : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(ws_);
    config::Config c = config::default_config();
    c.workspace = ws_.string();
    state_ = std::make_unique<state::AppState>(tmp_ / "config.json", c);
    session_.id = "s1";
    events_.writer.session = "s1";
    events_.writer.log_path = ws_ / "log.jsonl";
    events_.writer.sink = [this](const Json& e, const std::string&) {
      seen_.push_back(e);
      if (on_event_) on_event_(e);
    };
    RunDeps deps;
    deps.clock.now = [] { return std::chrono::steady_clock::time_point(); };
    deps.clock.sleep = [this](std::chrono::milliseconds d, const std::atomic<bool>&) { slept_.push_back(d); };
    deps.start_request = [this](provider::ProviderRequest r) {
      requests_.push_back(r.max_tokens);
      // A request with no script left sends nothing, which ends it without a final message unless
      // it is held open.
      Script script = scripts_.empty() ? Script{} : scripts_.front();
      if (!scripts_.empty()) scripts_.pop_front();
      for (auto& e : script) r.events.send(e);
      if (hold_open_) held_.push_back(r.events);  // the request goes on: no final message yet
    };
    run_ = std::make_unique<RunVariables>(*state_, events_, session_, flags_, deps);
    run_->workspace.root = ws_;
    run_->window = 32768;
    // 1000 raw tokens leave plenty of room in the 32768 window, so no case here runs short of room
    // unless it changes raw.
    step_.raw = 1000;
    step_.threshold = context::compaction_threshold(run_->window);
  }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& e : seen_) out.push_back(e["kind"]);
    return out;
  }
  static Script fail_with(std::string text) { return {provider::Error{std::move(text)}}; }
  static Script answer(std::string text) {
    provider::ProviderReply reply;
    reply.content = text;
    reply.finish_reason = "stop";
    return {provider::TextDelta{text}, provider::Final{reply}};
  }

  TempDir tmp_;
  stdfs::path ws_ = tmp_ / "ws";
  std::unique_ptr<state::AppState> state_;
  session::Session session_;
  EventContext events_;
  state::RunFlags flags_;
  std::vector<Json> seen_;
  std::deque<Script> scripts_;
  std::vector<std::optional<std::uint64_t>> requests_;
  std::vector<std::chrono::milliseconds> slept_;
  bool hold_open_ = false;
  std::vector<provider::EventSender> held_;
  std::function<void(const Json&)> on_event_;  // runs on the run's thread, after each event
  std::unique_ptr<RunVariables> run_;
  StepVariables step_;
};

// The waits come from retry_delay with a base of one second: 2 s after attempt 1 and 4 s after
// attempt 2. Each retry event carries its attempt number and the error text.
TEST_F(Attempts, TwoServerErrorsAreRetriedAfterTwoAndFourSeconds) {
  scripts_ = {fail_with("HTTP 500: a"), fail_with("HTTP 503: b"), answer("ok")};
  auto out = run_request_attempts(*run_, step_);
  ASSERT_EQ(out.kind, AttemptsOutcome::Kind::Answer);
  EXPECT_EQ(out.reply.content, "ok");
  EXPECT_EQ(slept_,
            (std::vector<std::chrono::milliseconds>{std::chrono::seconds(2), std::chrono::seconds(4)}));
  EXPECT_EQ(kinds(), (std::vector<std::string>{"retry", "retry", "text_delta"}));
  EXPECT_EQ(seen_[0]["attempt"], 1);
  EXPECT_EQ(seen_[0]["message"], "HTTP 500: a");
  EXPECT_EQ(seen_[1]["attempt"], 2);
}

// Failures of different kinds count toward one limit. The third ends the step with an assistant
// event marked "error" and carrying no usage, then an error event with the last text.
TEST_F(Attempts, AThirdServerErrorEndsTheRunWithItsText) {
  scripts_ = {fail_with("HTTP 500: a"), fail_with("сеть: reset"), fail_with("HTTP 502: c")};
  auto out = run_request_attempts(*run_, step_);
  ASSERT_EQ(out.kind, AttemptsOutcome::Kind::End);
  EXPECT_EQ(out.end_reason, "error");
  EXPECT_EQ(kinds(), (std::vector<std::string>{"retry", "retry", "assistant", "error"}));
  EXPECT_EQ(seen_[3]["message"], "HTTP 502: c");
  EXPECT_EQ(seen_[2]["finish"], "error");
  EXPECT_FALSE(seen_[2].contains("usage"));
}

// Once text has been streamed, a server error is final with no wait, and the partial text is saved
// as the assistant message.
TEST_F(Attempts, AFailureAfterStreamedTextIsNotRetriedAndKeepsTheText) {
  scripts_ = {{provider::TextDelta{"нач"}, provider::Error{"HTTP 500: x"}}};
  auto out = run_request_attempts(*run_, step_);
  ASSERT_EQ(out.kind, AttemptsOutcome::Kind::End);
  EXPECT_TRUE(slept_.empty());
  EXPECT_EQ(seen_[1]["text"], "нач");
  ASSERT_EQ(session_.messages.size(), 1u);
  EXPECT_EQ(session_.messages[0], Json({{"content", "нач"}, {"role", "assistant"}}));
}

// The first request leaves max_tokens unset and the repeat asks for 8192 without waiting; the
// retry event tells the reasoning shown so far to be reset. In a fresh step, an empty answer on
// the repeat as well ends the step.
TEST_F(Attempts, AnEmptyAnswerIsRetriedOnceWithALargerLimit) {
  const std::string empty = R"(ошибка провайдера: {"error":{"code":"empty_completion"}})";
  scripts_ = {{provider::ReasoningDelta{"думаю"}, provider::Error{empty}}, answer("ok")};
  auto out = run_request_attempts(*run_, step_);
  ASSERT_EQ(out.kind, AttemptsOutcome::Kind::Answer);
  EXPECT_TRUE(slept_.empty());
  ASSERT_EQ(requests_.size(), 2u);
  EXPECT_FALSE(requests_[0]);
  EXPECT_EQ(requests_[1], 8192u);
  EXPECT_EQ(seen_[1]["kind"], "retry");
  EXPECT_EQ(seen_[1]["reset_reasoning"], true);
  EXPECT_EQ(seen_[1]["message"], "модель вернула пустой ответ, увеличиваю лимит генерации до 8192 токенов");

  seen_.clear();
  StepVariables again;
  again.raw = 1000;
  again.threshold = step_.threshold;
  scripts_ = {fail_with(empty), fail_with(empty)};
  out = run_request_attempts(*run_, again);
  ASSERT_EQ(out.kind, AttemptsOutcome::Kind::End);
  EXPECT_EQ(seen_.back()["message"],
            "Провайдер вернул пустой ответ. Нажмите «Продолжить» или выберите другую модель.");
}

// Without room for the larger limit, the empty answer ends the step after a single request.
TEST_F(Attempts, AnEmptyAnswerWithoutRoomOrAfterTextIsFinal) {
  const std::string empty = R"(ошибка провайдера: {"code":"empty_completion"})";
  step_.raw = 32768 - 4096;  // room 4096 < 4097
  scripts_ = {fail_with(empty)};
  auto out = run_request_attempts(*run_, step_);
  ASSERT_EQ(out.kind, AttemptsOutcome::Kind::End);
  EXPECT_EQ(requests_.size(), 1u);
  EXPECT_EQ(seen_.back()["message"], std::string(kEmptyAnswer));
}

// The new window is 18000, two thirds of the 27000 raw tokens, not the number in the error text.
// Compaction adds one request between the failure and the repeat, and a second overflow on the
// repeat is final.
TEST_F(Attempts, AnOverflowShrinksTheWindowAndRepeatsOnce) {
  // The forced compaction summarises the message (one more request) before the repeat.
  session_.messages = {Json{{"role", "user"}, {"content", "задача"}}};
  step_.raw = 27000;
  scripts_ = {fail_with("HTTP 400: This model's maximum context length is 16000"), answer("сводка"), answer("ok")};
  auto out = run_request_attempts(*run_, step_);
  ASSERT_EQ(out.kind, AttemptsOutcome::Kind::Answer);
  EXPECT_EQ(out.reply.content, "ok");
  EXPECT_EQ(run_->window, 18000u);
  EXPECT_EQ(step_.threshold, context::compaction_threshold(18000));
  EXPECT_EQ(requests_.size(), 3u);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"context_compacting", "context_compacted", "text_delta"}));

  seen_.clear();
  session_.messages.push_back(Json{{"role", "user"}, {"content", "ещё"}});
  StepVariables again;
  again.raw = 15000;
  again.threshold = context::compaction_threshold(run_->window);
  scripts_ = {fail_with("HTTP 400: PROMPT IS TOO LONG"), answer("сводка"), fail_with("HTTP 400: prompt is too long")};
  out = run_request_attempts(*run_, again);
  ASSERT_EQ(out.kind, AttemptsOutcome::Kind::End);
  EXPECT_EQ(out.end_reason, "error");
  EXPECT_EQ(seen_.back()["message"], "HTTP 400: prompt is too long");
  EXPECT_EQ(run_->window, 10000u);  // two thirds of min(15000, 18000)
}

// The stop is set from the event sink while the request is still open, so the step must end by the
// flag alone; it keeps the partial text and adds no error event.
TEST_F(Attempts, AStopDuringTheRequestEndsStoppedWithoutAnError) {
  scripts_ = {{provider::TextDelta{"частич"}}};
  hold_open_ = true;
  // The user stops once the first words are on screen, while the request is still open.
  on_event_ = [this](const Json& e) {
    if (e["kind"] == "text_delta") flags_.stop = true;
  };
  auto out = run_request_attempts(*run_, step_);
  ASSERT_EQ(out.kind, AttemptsOutcome::Kind::End);
  EXPECT_EQ(out.end_reason, "stopped");
  EXPECT_EQ(kinds(), (std::vector<std::string>{"text_delta", "assistant"}));
  EXPECT_EQ(seen_.back()["finish"], "stopped");
  EXPECT_EQ(seen_.back()["text"], "частич");
}

// The queued entry is delivered as a user message after the partial assistant text, which gives
// two session messages, and the redirect flag is cleared.
TEST_F(Attempts, ARedirectDeliversTheQueueAndEndsTheStep) {
  state_->runs.with([](state::RunTable& t) { t.queues["s1"] = {{"q1", "вместо этого", {}, "agent", true}}; });
  scripts_ = {{provider::TextDelta{"так"}}};
  hold_open_ = true;
  on_event_ = [this](const Json& e) {
    if (e["kind"] == "text_delta") flags_.redirect = true;
  };
  auto out = run_request_attempts(*run_, step_);
  ASSERT_EQ(out.kind, AttemptsOutcome::Kind::Redirect);
  EXPECT_FALSE(flags_.redirect.load());
  EXPECT_EQ(kinds(), (std::vector<std::string>{"text_delta", "assistant", "user", "queue", "redirected"}));
  EXPECT_EQ(seen_[1]["finish"], "redirect");
  EXPECT_EQ(seen_[4]["text"], "Сообщение доставлено: запрос к модели перезапущен");
  ASSERT_EQ(session_.messages.size(), 2u);
  EXPECT_EQ(session_.messages[0]["content"], "так");
}

// An empty script lets the request end with no final message, which counts as an error.
TEST_F(Attempts, ARequestThatEndsWithoutAFinalMessage) {
  scripts_ = {Script{}};
  auto out = run_request_attempts(*run_, step_);
  ASSERT_EQ(out.kind, AttemptsOutcome::Kind::End);
  EXPECT_EQ(seen_.back()["message"], "сетевой запрос завершился без ответа");
}

// For the "ulvo" provider a 401 clears the account token only when the error's second field is
// true; a fresh step is used for the second request.
TEST_F(Attempts, APlatform401SignsOutOnlyWhenThePlatformSaidIt) {
  run_->provider_kind = "ulvo";
  state_->account.token.set(std::string("tok"));
  scripts_ = {{provider::Error{"HTTP 401: elsewhere", false}}};
  run_request_attempts(*run_, step_);
  EXPECT_TRUE(state_->account.token.copy());
  StepVariables again;
  scripts_ = {{provider::Error{"HTTP 401: {}", true}}};
  run_request_attempts(*run_, again);
  EXPECT_FALSE(state_->account.token.copy());
}

}  // namespace
}  // namespace kestrune::agent
