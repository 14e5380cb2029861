/*
 * Estimates prompt size in tokens from serialized JSON length and decides when a conversation is
 * near its model's context window. A percent factor, raised by update_factor from reported
 * prompt_tokens, corrects the raw estimate. resolve_context_window takes the window from the
 * provider's configured map, then from a process-wide cache keyed by normalized base address and
 * model, then from the provider's model listings. Cache entries are shared across threads under
 * one mutex and expire after 300 seconds.
 */
#include "context/estimate.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "platform/text.hpp"
#include "provider/connection.hpp"

namespace kestrune::context {
namespace {

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) {
  return a / b + (a % b != 0 ? 1 : 0);
}

bool valid_window(std::uint64_t w) {
  return w >= kMinWindow && w <= kMaxWindow;
}

// About three bytes of JSON per token, rounded up, plus 8 per item; a 30-byte dump counts 10 + 8 =
// 18.
std::uint64_t item_tokens(const json::Json& value) {
  return ceil_div(json::dump(value).size(), 3) + 8;
}

struct CacheEntry {
  std::chrono::steady_clock::time_point stored;
  std::uint64_t window = 0;
};

std::mutex& cache_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::pair<std::string, std::string>, CacheEntry>& model_window_cache() {
  static std::map<std::pair<std::string, std::string>, CacheEntry> cache;
  return cache;
}

std::uint64_t age_seconds(std::chrono::steady_clock::time_point now,
                          std::chrono::steady_clock::time_point then) {
  if (now <= then) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - then).count());
}

constexpr std::uint64_t kCacheSeconds = 300;

// An injected clock lets callers control cache expiry; without it the steady clock is used.
std::chrono::steady_clock::time_point now_of(const WindowSources& sources) {
  return sources.now ? sources.now() : std::chrono::steady_clock::now();
}

}  // namespace

std::uint64_t estimate_tokens(const std::vector<json::Json>& messages, const std::vector<json::Json>& tools) {
  std::uint64_t sum = 0;
  for (const auto& m : messages) sum += item_tokens(m);
  for (const auto& t : tools) sum += item_tokens(t);
  return sum;
}

std::uint64_t compaction_threshold(std::uint64_t window) {
  // The margin is an eighth of the window, kept between 1024 and 8192: 32000 gives 28000, 4000
  // gives 2976 and 200000 gives 191808.
  std::uint64_t margin = std::min<std::uint64_t>(std::max<std::uint64_t>(window / 8, 1024), 8192);
  return window > margin ? window - margin : 0;
}

std::uint64_t scaled_estimate(std::uint64_t raw, std::uint64_t factor) {
  // `factor` is a percentage: raw 1000 at factor 130 gives 1300.
  return ceil_div(raw * factor, 100);
}

std::uint64_t compaction_budget(std::uint64_t threshold, std::uint64_t factor) {
  // The inverse of scaled_estimate, as a raw-token limit: threshold 28000 at factor 140 gives
  // 20000. A zero factor leaves the threshold unchanged.
  return factor == 0 ? threshold : threshold * 100 / factor;
}

std::uint64_t update_factor(std::uint64_t factor, const std::optional<json::Json>& usage, std::uint64_t raw) {
  if (!usage || !usage->is_object() || raw == 0) return factor;
  auto it = usage->find("prompt_tokens");
  if (it == usage->end() || !it->is_number_integer()) return factor;
  // Zero or negative counts are ignored, so the unsigned read below never sees a negative value.
  if (it->is_number_unsigned() ? it->get<std::uint64_t>() == 0 : it->get<std::int64_t>() <= 0) return factor;
  std::uint64_t p = std::min<std::uint64_t>(it->get<std::uint64_t>(), 10000000);
  std::uint64_t candidate = std::min<std::uint64_t>(ceil_div(p * 100, raw), kMaxFactor);
  // The factor only grows: raw 1000 with 1250 reported tokens gives 125, kept only if above the
  // current factor.
  return std::max(factor, candidate);
}

std::uint64_t resolve_context_window(const config::Provider& provider, const WindowSources& sources) {
  const std::string model = text::trim(provider.model);
  // A configured window outside the accepted range is ignored, so lookup continues.
  if (auto it = provider.context_windows.find(model);
      it != provider.context_windows.end() && valid_window(it->second)) {
    return it->second;
  }
  const std::string base = kestrune::provider::normalize_base_url(provider.base_url);
  if (base.empty() || model.empty()) return kDefaultWindow;
  const auto key = std::make_pair(base, model);

  {
    std::lock_guard lock(cache_mutex());
    auto& cache = model_window_cache();
    if (auto it = cache.find(key);
        it != cache.end() && age_seconds(now_of(sources), it->second.stored) < kCacheSeconds) {
      return it->second.window;
    }
  }

  // No lock is held while the provider is asked.
  std::optional<std::uint64_t> window;
  if (sources.fetch_models) {
    if (auto list = sources.fetch_models(provider.api_key, base, std::chrono::seconds(2));
        list && list->is_object()) {
      auto data = list->find("data");
      if (data != list->end() && data->is_array()) {
        for (const auto& element : *data) {
          if (element.is_object() && element.contains("id") && element["id"].is_string() &&
              element["id"] == model) {
            window = kestrune::provider::probe_context_window(element);
            break;
          }
        }
      }
    }
  }
  if (!window && sources.fetch_ulvo_chat_models) {
    if (auto catalog = sources.fetch_ulvo_chat_models(base))
      window = kestrune::provider::model_context_window(*catalog, model);
  }
  // The default is cached as well, so a provider that did not answer is not asked again for 300
  // seconds.
  std::uint64_t w = window.value_or(kDefaultWindow);

  std::lock_guard lock(cache_mutex());
  auto& cache = model_window_cache();
  auto now = now_of(sources);
  // Expired entries are pruned on every store. Callers that missed together may each fetch, and
  // the last one to store wins.
  std::erase_if(cache,
                [&](const auto& entry) { return age_seconds(now, entry.second.stored) >= kCacheSeconds; });
  cache[key] = CacheEntry{now, w};
  return w;
}

std::uint64_t resolve_context_window(const config::Provider& provider) {
  return resolve_context_window(provider, default_window_sources());
}

void clear_model_window_cache() {
  std::lock_guard lock(cache_mutex());
  model_window_cache().clear();
}

}  // namespace kestrune::context
