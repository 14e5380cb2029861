#pragma once
// Keeping requests inside the model's context window without a tokenizer: the window of the run's
// model (configured, cached for five minutes, or asked of the provider), an estimate from the byte
// length of the request's JSON, a factor learned from the prompt token counts the provider reports,
// and the threshold below the window at which the context is due for compaction.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace kestrune::context {

inline constexpr std::uint64_t kMinWindow = 4096;
inline constexpr std::uint64_t kMaxWindow = 4000000;
inline constexpr std::uint64_t kDefaultWindow = 32768;
inline constexpr std::uint64_t kEstimateOverhead = 16;  // added by callers to make the raw estimate
inline constexpr std::uint64_t kMaxFactor = 400;

// Σ ⌈L / 3⌉ + 8 over every message and tool definition, L the byte length of its compact JSON.
std::uint64_t estimate_tokens(const std::vector<json::Json>& messages, const std::vector<json::Json>& tools);

// W − min(max(⌊W/8⌋, 1024), 8192), or 0 when that is negative.
std::uint64_t compaction_threshold(std::uint64_t window);
// ⌈raw × k / 100⌉.
std::uint64_t scaled_estimate(std::uint64_t raw, std::uint64_t factor);
// ⌊T × 100 / k⌋: a request whose raw estimate exceeds it is due for compaction.
std::uint64_t compaction_budget(std::uint64_t threshold, std::uint64_t factor);
// The factor after an answer: raised (never lowered) towards the provider's prompt_tokens / raw, at
// most 400; unchanged without a usable prompt_tokens or with a raw estimate of 0.
std::uint64_t update_factor(std::uint64_t factor, const std::optional<json::Json>& usage, std::uint64_t raw);

// Where the window comes from when it is not configured. Each source may fail; every failure falls
// through to the next and finally to 32768.
struct WindowSources {
  // The provider's model list: GET base + "/models" with the key, within the time-out.
  std::function<Result<json::Json>(const std::string& api_key, const std::string& base,
                                   std::chrono::milliseconds timeout)>
      fetch_models;
  // The platform's model catalog (asked only for the platform's own address).
  std::function<std::optional<json::Json>(const std::string& base)> fetch_ulvo_chat_models;
  // The monotonic clock of the cache.
  std::function<std::chrono::steady_clock::time_point()> now;
};

// The sources the program uses.
WindowSources default_window_sources();

// The run's window W, always between 4096 and 4000000. Never fails.
std::uint64_t resolve_context_window(const config::Provider& provider, const WindowSources& sources);
std::uint64_t resolve_context_window(const config::Provider& provider);

// Empties the process-wide cache (tests).
void clear_model_window_cache();

}  // namespace kestrune::context
