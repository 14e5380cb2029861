#pragma once
// One answer for one step: request attempts that may compact first, stream the answer in 50 ms
// slices while watching the stop and redirect flags, and recover from what can be recovered: an
// empty answer of the platform (once, with a larger output limit), a context overflow (a smaller
// window and one forced compaction) and transient HTTP and network failures (twice, after 2 s and
// 4 s). Whatever is left ends the step as "stopped", "error" or a redirect.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/messages.hpp"
#include "agent/run_variables.hpp"
#include "provider/chat_client.hpp"

namespace kestrune::agent {

inline constexpr const char* kEmptyAnswer =
    "Провайдер вернул пустой ответ. Нажмите «Продолжить» или выберите другую модель.";
inline constexpr const char* kRedirectDone = "Сообщение доставлено: запрос к модели перезапущен";
inline constexpr std::uint64_t kEmptyRetryMinRoom = 4097;
inline constexpr std::uint64_t kEmptyRetryMaxTokens = 8192;

// The retry notice after an empty answer, with the new output limit.
std::string empty_retry_notice(std::uint64_t limit);

// The provider's JSON after "ошибка провайдера: " (or after an HTTP failure's status and ": ") has
// the code "empty_completion", itself or in its `error` object.
bool is_empty_completion(std::string_view error);
// One of the overflow phrases occurs in the lower-cased text.
bool is_context_overflow(std::string_view error);
// "HTTP 5…", "HTTP 429…" or "сеть:…".
bool is_transient(std::string_view error);
// The window after an overflow: 4096 below 6144 estimated tokens, else two thirds of them, never above
// the old window.
std::uint64_t shrunken_window(std::uint64_t raw, std::uint64_t factor, std::uint64_t window);
// The room left in the window for the answer: W − ⌈raw × k / 100⌉, or 0.
std::uint64_t answer_room(std::uint64_t raw, std::uint64_t factor, std::uint64_t window);
// The back-off before retry `n` (1 or 2).
std::chrono::milliseconds retry_delay(std::uint32_t n, std::chrono::milliseconds unit);

struct AttemptsOutcome {
  enum class Kind {
    Answer,    // `reply` holds the answer
    Redirect,  // the step is over; the next one begins
    End,       // the run ends with `end_reason` ("stopped" or "error")
    Fail,      // the run fails with `failure` (a failed save)
  };
  Kind kind = Kind::End;
  provider::ProviderReply reply;
  std::string end_reason;
  std::string failure;
};

AttemptsOutcome run_request_attempts(RunVariables& run, StepVariables& step);

}  // namespace kestrune::agent
