#pragma once
// What every provider request shares: the base address, the HTTP agent, the bearer header, the texts
// of failed requests, reading JSON bodies; the model list of a provider with the context windows of
// its models, and the platform's model catalog.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "config/provider_presets.hpp"
#include "platform/http.hpp"
#include "platform/http_answer.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace kestrune::provider {

inline constexpr std::uint64_t kMinContextWindow = 4096;
inline constexpr std::uint64_t kMaxContextWindow = 4000000;

// The base address's normal form and the reading of answers live below the providers, where the
// configuration and the platform's account take them too.
using config::normalize_base_url;
using http::http_error_text;
using http::http_status_text;
using http::kBodyJsonDepth;
using http::kErrorBodyChars;
using http::read_json_body;

// Connect 15 s, read 300 s (the longest wait for further bytes), no limit on the whole exchange.
http::Agent provider_http_agent();

// Sets Authorization "Bearer KEY" with the trimmed key, unless the trimmed key is empty.
void bearer_header(http::Request& request, std::string_view key);

// GET <base>/models with the bearer header and a limit on the whole request.
Result<json::Json> fetch_models(std::string_view key, std::string_view base, std::chrono::milliseconds timeout);

// The platform's model catalog (GET <site>/api/v1/models/chat, 2 s, no credentials); asked only
// when `base` is exactly the platform API base. Every failure gives none.
std::optional<json::Json> fetch_ulvo_chat_models(std::string_view base);

// The smallest valid window (4096..4000000, a plain non-negative integer) among the record's
// context-window keys.
std::optional<std::uint64_t> probe_context_window(const json::Json& record);

// The window of a model in the platform's catalog: its record's keys, else its `context_label`
// ("128K", "1.5M", "32768").
std::optional<std::uint64_t> model_context_window(const json::Json& catalog, std::string_view model_id);

struct ModelEntry {
  std::string id;
  std::optional<std::uint64_t> context_window;
  bool operator==(const ModelEntry&) const = default;
};

// An element of a model list with a text "id"; its window from its own record.
std::optional<ModelEntry> model_entry(const json::Json& element);

// The body of the command list_models: the provider's models sorted by id, with their windows.
Result<std::vector<ModelEntry>> list_models(const config::Provider& provider);

// [{"id":..., "context_window":... or null}, ...] in this key order.
json::Ordered model_entries_value(const std::vector<ModelEntry>& entries);

// The value at a JSON pointer ("/choices/0"), or null when there is none. Array steps take decimal
// indexes without leading zeros; object steps take keys.
const json::Json* json_at(const json::Json& value, std::string_view pointer);

}  // namespace kestrune::provider
