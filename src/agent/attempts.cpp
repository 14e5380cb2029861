/*
 * Runs the request loop for one agent step. Each pass may compact the context first, then sends
 * one provider request and drains its event channel, and sorts any failure text into a retry or an
 * end. run_request_attempts drives the loop. request_once streams deltas while polling the stop
 * and redirect flags. end_branch turns every unrecovered outcome into events, session messages and
 * an AttemptsOutcome. Shared state lives in RunVariables (window, flags, session, events) and
 * StepVariables (raw estimate, threshold, max_tokens and the once-per-step markers), and the
 * classifiers are pure tests on the masked error text.
 */
#include "agent/attempts.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "agent/compaction.hpp"
#include "agent/turn_input.hpp"
#include "platform/blank.hpp"
#include "platform/secrets.hpp"
#include "platform/text.hpp"
#include "ulvo/account.hpp"

namespace kestrune::agent {
namespace {

// Error texts with this prefix carry the provider's JSON body after it, which is_empty_completion
// strips before parsing.
constexpr std::string_view kProviderErrorPrefix = "ошибка провайдера: ";

// These are matched as substrings of the lower-cased error, so every entry must stay lower case;
// "Prompt Is Too Long" matches "prompt is too long".
constexpr std::array<std::string_view, 10> kOverflowPhrases = {
    "context_length_exceeded", "maximum context length",
    "context window exceeded", "exceeds the context window",
    "context length exceeded", "prompt is too long",
    "prompt too long",         "input is too long",
    "too many input tokens",   "exceeds n_ctx"};

bool blank(std::string_view text) {
  return text::is_blank(text);
}

// Accepts the code at the top level, {"code":"empty_completion"}, or nested,
// {"error":{"code":"empty_completion"}}; a non-object value or a non-string code gives false.
bool code_is_empty_completion(const json::Json& v) {
  if (!v.is_object()) return false;
  if (auto code = v.find("code"); code != v.end() && code->is_string() && *code == "empty_completion")
    return true;
  if (auto error = v.find("error"); error != v.end() && error->is_object()) {
    if (auto code = error->find("code");
        code != error->end() && code->is_string() && *code == "empty_completion") {
      return true;
    }
  }
  return false;
}

// reply is set only by a Final event, and otherwise error holds the reason. from_platform comes
// from the Error event and decides in end_branch whether a 401 signs the user out.
struct RequestResult {
  std::optional<provider::ProviderReply> reply;
  std::string error;
  bool from_platform = false;
};

// One request, received the way every caller of the chat client receives it.
RequestResult request_once(RunVariables& run, StepVariables& step, StepStream& stream) {
  // The sender goes into the request and this loop keeps the receiver, while the shared cancel
  // flag lets the loop ask a running request to stop.
  auto [tx, rx] = platform::make_channel<provider::ProviderEvent>();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  run.deps.start_request(provider::ProviderRequest{run.provider, step.request_messages, run.tool_definitions,
                                                   step.max_tokens, cancel, std::move(tx)});
  RequestResult result;
  for (;;) {
    // The flags are checked before every receive, so a stop or redirect is seen within one 50 ms
    // wait; stop wins when both are set.
    if (run.flags.stop.load()) {
      cancel->store(true);
      result.error = provider::kStopped;
      break;
    }
    if (run.flags.redirect.load()) {
      cancel->store(true);
      result.error = provider::kRedirected;
      break;
    }
    // A timeout loops back to recheck the flags. A closed channel with no Final or Error means the
    // sender ended silently, reported as kNoAnswer.
    auto got = rx.recv_for(std::chrono::milliseconds(50));
    if (got.status == platform::RecvStatus::Timeout) continue;
    if (got.status == platform::RecvStatus::Closed) {
      result.error = provider::kNoAnswer;
      break;
    }
    auto& event = *got.value;
    // Deltas reach the stream as they arrive, so a later failure can follow text the user already
    // saw; run_request_attempts reads stream.streamed for that.
    if (std::holds_alternative<provider::TextDelta>(event) ||
        std::holds_alternative<provider::ReasoningDelta>(event)) {
      handle_stream_delta(stream, std::move(event));
    } else if (auto* f = std::get_if<provider::Final>(&event)) {
      result.reply = std::move(f->reply);
      break;
    } else if (auto* e = std::get_if<provider::Error>(&event)) {
      // Retry and error records keep this text: masked here, whichever client made it.
      result.error = secrets::mask(std::move(e->text));
      result.from_platform = e->from_platform;
      break;
    }
  }
  // Dropping the receiver makes a request that still runs fail its next send and end by itself.
  rx.close();
  return result;
}

// The platform rejected its token: the user is signed out, the stored credential included.
void forget_platform_token(state::AppState& state) {
  ulvo::forget_ulvo_token(state.account, ulvo::default_account_hooks());
}

// If stop is set or no redirect is pending, the run ends: the partial text is reported and kept,
// and an error event follows unless stopped. If only a redirect is pending, the flag is cleared,
// queued user messages are delivered and Redirect is returned, or Fail if delivery fails.
AttemptsOutcome end_branch(RunVariables& run, StepVariables& step, const StepStream& stream,
                           const std::string& message, bool from_platform) {
  AttemptsOutcome out;
  const bool stopped = run.flags.stop.load();
  if (stopped || !run.flags.redirect.load()) {
    emit_event(run.events, "assistant",
               assistant_payload(step.step, stream.text, stream.reasoning, 0, stopped ? "stopped" : "error",
                                 std::nullopt, false, step_ms(run, step)));
    if (!blank(stream.text)) run.session.messages.push_back(assistant_message(stream.text, {}));
    if (!stopped) emit_event(run.events, "error", {{"message", message}});
    // Only a 401 that the platform's own address gave signs the user out; another server's 401 says
    // nothing about the platform's token.
    if (run.provider_kind == "ulvo" && message.size() >= 8 && message.starts_with("HTTP 401") &&
        from_platform) {
      // The token is forgotten only while one is stored, so a 401 after sign-out changes nothing.
      bool stored =
          run.state.account.token.read([](const std::optional<std::string>& t) { return t.has_value(); });
      if (stored) forget_platform_token(run.state);
    }
    out.kind = AttemptsOutcome::Kind::End;
    out.end_reason = stopped ? "stopped" : "error";
    return out;
  }
  // Clearing the redirect here keeps the next step's requests from being cancelled at once.
  run.flags.redirect.exchange(false);
  emit_event(run.events, "assistant",
             assistant_payload(step.step, stream.text, stream.reasoning, 0, "redirect", std::nullopt, false,
                               step_ms(run, step)));
  if (!blank(stream.text)) run.session.messages.push_back(assistant_message(stream.text, {}));
  if (auto delivered = deliver_queued_messages(run.state, run.events, run.session, run.workspace.root);
      !delivered) {
    out.kind = AttemptsOutcome::Kind::Fail;
    out.failure = delivered.error();
    return out;
  }
  emit_event(run.events, "redirected", {{"text", kRedirectDone}});
  out.kind = AttemptsOutcome::Kind::Redirect;
  return out;
}

}  // namespace

std::string empty_retry_notice(std::uint64_t limit) {
  return "модель вернула пустой ответ, увеличиваю лимит генерации до " + std::to_string(limit) + " токенов";
}

// Two shapes are parsed: "ошибка провайдера: {json}" and "HTTP 400: {json}", where the search for
// ": " starts after "HTTP " to skip the status. Any other text, or JSON that fails strict parsing,
// is not an empty completion.
bool is_empty_completion(std::string_view error) {
  std::string_view rest;
  if (error.starts_with(kProviderErrorPrefix)) {
    rest = error.substr(kProviderErrorPrefix.size());
  } else if (error.starts_with("HTTP ")) {
    auto sep = error.find(": ", 5);
    if (sep == std::string_view::npos) return false;
    rest = error.substr(sep + 2);
  } else {
    return false;
  }
  auto doc = json::parse_strict(rest);
  return doc && code_is_empty_completion(doc->value);
}

bool is_context_overflow(std::string_view error) {
  std::string lower(error);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::any_of(kOverflowPhrases.begin(), kOverflowPhrases.end(),
                     [&](std::string_view p) { return lower.find(p) != std::string::npos; });
}

bool is_transient(std::string_view error) {
  return error.starts_with("HTTP 5") || error.starts_with("HTTP 429") || error.starts_with("сеть:");
}

// With an estimate of 9000 and a window of 32000, s = 9000 and the result is min(6000, 32000) =
// 6000. An estimate of 5000 gives context::kMinWindow. Capping at the old window first keeps the
// result from growing it.
std::uint64_t shrunken_window(std::uint64_t raw, std::uint64_t factor, std::uint64_t window) {
  std::uint64_t s = std::min(context::scaled_estimate(raw, factor), window);
  if (s < 6144) return context::kMinWindow;
  return std::min(2 * s / 3, window);
}

// The guard returns 0 when the estimate fills the window, instead of letting the unsigned
// subtraction wrap.
std::uint64_t answer_room(std::uint64_t raw, std::uint64_t factor, std::uint64_t window) {
  std::uint64_t used = context::scaled_estimate(raw, factor);
  return window > used ? window - used : 0;
}

// The delay grows linearly: n = 1 waits two units and n = 2 waits four.
std::chrono::milliseconds retry_delay(std::uint32_t n, std::chrono::milliseconds unit) {
  return 2 * n * unit;
}

AttemptsOutcome run_request_attempts(RunVariables& run, StepVariables& step) {
  for (;;) {
    // 1. Compaction when the request is over its budget, or when an overflow forces it.
    if (step.force || step.raw > context::compaction_budget(step.threshold, run.factor)) {
      // force is cleared before compacting, so later passes compact only while the budget is still
      // exceeded.
      step.force = false;
      auto compacted = compact_step_context(run, step);
      // A failed save fails the whole run. Any other compaction failure ends the step through
      // end_branch with an empty stream, since no request was made.
      if (!compacted && compacted.error().save_failed) {
        AttemptsOutcome out;
        out.kind = AttemptsOutcome::Kind::Fail;
        out.failure = compacted.error().text;
        return out;
      }
      if (!compacted) {
        StepStream nothing;
        nothing.context = &run.events.writer;
        return end_branch(run, step, nothing, compacted.error().text, false);
      }
    }

    // 2.–4. The request.
    StepStream stream;
    stream.context = &run.events.writer;
    RequestResult result;
    // Rechecking the flags here means a stop during back-off or compaction sends no request.
    if (run.flags.stop.load())
      result.error = provider::kStopped;
    else if (run.flags.redirect.load())
      result.error = provider::kRedirected;
    else
      result = request_once(run, step, stream);
    if (result.reply) {
      AttemptsOutcome out;
      out.kind = AttemptsOutcome::Kind::Answer;
      out.reply = std::move(*result.reply);
      return out;
    }
    const std::string& e = result.error;
    // A flag set during the failed request turns each recovery below into end_branch.
    auto flagged = [&] { return run.flags.stop.load() || run.flags.redirect.load(); };

    // 5a. An empty answer: once per step, with a larger output limit, at once.
    if (is_empty_completion(e)) {
      if (flagged()) return end_branch(run, step, stream, e, result.from_platform);
      // With room 20000 the limit is 8192, and with room 5000 it is 5000. Room 4000 is below
      // kEmptyRetryMinRoom, so the step ends with kEmptyAnswer, as it does once the retry is used
      // or text was streamed.
      std::uint64_t room = answer_room(step.raw, run.factor, run.window);
      std::uint64_t limit = std::min(room, kEmptyRetryMaxTokens);
      if (step.empty_retry_used || room < kEmptyRetryMinRoom || !blank(stream.text)) {
        return end_branch(run, step, stream, kEmptyAnswer, result.from_platform);
      }
      emit_event(run.events, "retry",
                 {{"attempt", 1}, {"message", empty_retry_notice(limit)}, {"reset_reasoning", true}});
      step.max_tokens = limit;
      step.empty_retry_used = true;
      continue;
    }

    // 5b. The context overflowed: a smaller window for the rest of the run and one forced compaction.
    if (is_context_overflow(e)) {
      // An overflow is retried once per step and only when nothing was streamed. The smaller
      // window stays in run for later steps, max_tokens returns to the default, and force compacts
      // on the next pass regardless of budget.
      if (step.forced_compaction_used || stream.streamed || flagged()) {
        return end_branch(run, step, stream, e, result.from_platform);
      }
      run.window = shrunken_window(step.raw, run.factor, run.window);
      step.threshold = context::compaction_threshold(run.window);
      step.max_tokens.reset();
      step.forced_compaction_used = true;
      step.force = true;
      continue;
    }

    // 5c. Transient failures, twice per step, only while nothing has been shown.
    if (step.retry_count <= 1 && !stream.streamed && is_transient(e) && !flagged()) {
      ++step.retry_count;
      emit_event(run.events, "retry", {{"attempt", step.retry_count}, {"message", e}});
      run.deps.clock.sleep(retry_delay(step.retry_count, run.deps.clock.retry_unit), run.flags.stop);
      continue;
    }

    // Everything else ends the step here, including kStopped, kRedirected, kNoAnswer and failures
    // after streamed text.
    return end_branch(run, step, stream, e, result.from_platform);
  }
}

}  // namespace kestrune::agent
