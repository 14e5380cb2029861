/*
 * Gives provider requests their shared HTTP setup and builds a provider's model list. list_models
 * normalizes the base address and fetches <base>/models through fetch_models. It turns each
 * element of the answer's data array into a ModelEntry via model_entry and probe_context_window.
 * Only when some entry still lacks a window does it ask the platform catalog through
 * fetch_ulvo_chat_models and fill the gaps with model_context_window. The ids are then masked and
 * stably sorted; json_at is the JSON-pointer lookup the window probes use to reach nested keys.
 */
#include "provider/connection.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "config/addresses.hpp"
#include "platform/fs.hpp"
#include "platform/secrets.hpp"
#include "platform/text.hpp"

namespace kestrune::provider {
namespace {

// Both bounds are inclusive: 4096 and 4000000 pass, 4095 does not.
bool valid_window(std::uint64_t v) { return v >= kMinContextWindow && v <= kMaxContextWindow; }

// A decimal number as a floating-point reader takes it: an optional sign, digits with an optional
// point and exponent, or the words inf, infinity and nan. Nothing else may follow.
std::optional<double> parse_decimal(std::string_view s) {
  bool negative = false;
  // The sign is taken off by hand because from_chars never accepts a leading '+'; the value is
  // negated at the end.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A second sign, as in "+-5", is refused here; without this check from_chars would read "-5"
  // after the stripped '+'.
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // The whole text must be consumed: "12x" fails instead of giving 12.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return negative ? -v : v;
}

}  // namespace

const json::Json* json_at(const json::Json& value, std::string_view pointer) {
  const json::Json* cur = &value;
  // An empty pointer names the whole value; any other pointer must start with '/', or nothing is
  // found.
  if (pointer.empty()) return cur;
  if (pointer[0] != '/') return nullptr;
  pointer.remove_prefix(1);
  while (true) {
    auto slash = pointer.find('/');
    // With npos, substr takes the rest of the pointer, so the last token needs no trailing slash.
    std::string_view raw = pointer.substr(0, slash);
    std::string token;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // Unescapes "~0" to '~' and "~1" to '/' in one left-to-right pass, so "~01" gives "~1" and
      // not "/"; a '~' before any other character is kept as it is.
      if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
        token += raw[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        token += raw[i];
      }
    }
    if (cur->is_object()) {
      auto it = cur->find(token);
      if (it == cur->end()) return nullptr;
      cur = &*it;
    } else if (cur->is_array()) {
      // Array steps must be plain decimals: "" and "01" are refused, while "0" and "10" pass.
      // from_chars also refuses a sign, and the index must be below size, so "/choices/0" on an
      // empty array finds nothing.
      if (token.empty() || (token.size() > 1 && token[0] == '0')) return nullptr;
      std::size_t index = 0;
      auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
      if (ec != std::errc() || end != token.data() + token.size() || index >= cur->size()) return nullptr;
      cur = &(*cur)[index];
    } else {
      // Scalars have no children, so any further step fails.
      return nullptr;
    }
    if (slash == std::string_view::npos) return cur;
    // Drops the token just used and its slash, then walks on from the value reached.
    pointer.remove_prefix(slash + 1);
  }
}

http::Agent provider_http_agent() {
  http::Agent agent;
  agent.connect_timeout = std::chrono::seconds(15);
  agent.read_timeout = std::chrono::seconds(300);
  // Zero is the "no limit" on the whole exchange; fetch_models and fetch_ulvo_chat_models set
  // their own limits on the copy they take.
  agent.total_timeout = std::chrono::milliseconds(0);
  return agent;
}

void bearer_header(http::Request& request, std::string_view key) {
  std::string trimmed = text::trim(key);
  // A key of only white space adds no header, so the request goes out without credentials.
  if (trimmed.empty()) return;
  request.headers.push_back({"Authorization", "Bearer " + trimmed});
}

Result<json::Json> fetch_models(std::string_view key, std::string_view base, std::chrono::milliseconds timeout) {
  http::Request request;
  request.method = "GET";
  request.url = std::string(base) + "/models";
  request.agent = provider_http_agent();
  request.agent.total_timeout = timeout;
  bearer_header(request, key);
  // A failed fetch or an error status comes back from http_error_text as the failure text and ends
  // this call; only a good answer reaches the JSON reading.
  auto response = TRY(http_error_text(http::fetch(request)));
  return read_json_body(response);
}

std::optional<json::Json> fetch_ulvo_chat_models(std::string_view base) {
  // This is an exact string comparison with the platform API base, so only a base equal to it (as
  // list_models passes after normalizing) reaches the catalog.
  if (base != config::platform_api_base()) return std::nullopt;
  http::Request request;
  request.method = "GET";
  request.url = config::platform_site() + "/api/v1/models/chat";
  request.agent = provider_http_agent();
  request.agent.total_timeout = std::chrono::seconds(2);
  // The catalog only fills missing windows, so every failure, of HTTP or of JSON, gives nullopt
  // instead of failing the model list.
  auto response = http_error_text(http::fetch(request));
  if (!response) return std::nullopt;
  auto value = read_json_body(*response);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::optional<std::uint64_t> probe_context_window(const json::Json& record) {
  static constexpr const char* kKeys[] = {"/meta/n_ctx",      "/limit/context", "/limit/input",
                                          "/context_length",  "/context_window", "/max_model_len",
                                          "/max_input_tokens", "/top_provider/context_length"};
  std::optional<std::uint64_t> best;
  for (const char* key : kKeys) {
    const json::Json* v = json_at(record, key);
    // Integers written with a sign, a fraction or an exponent are not read as unsigned.
    if (!v || !v->is_number_unsigned()) continue;
    auto n = v->get<std::uint64_t>();
    if (!valid_window(n)) continue;
    // Keeps the smallest valid value, not the first: context_length 200000 with max_input_tokens
    // 128000 gives 128000. Out-of-range values such as 0 never take part.
    if (!best || n < *best) best = n;
  }
  return best;
}

std::optional<std::uint64_t> model_context_window(const json::Json& catalog, std::string_view model_id) {
  if (!catalog.is_object()) return std::nullopt;
  auto models = catalog.find("models");
  if (models == catalog.end() || !models->is_array()) return std::nullopt;
  const json::Json* found = nullptr;
  for (const auto& m : *models) {
    if (!m.is_object()) continue;
    auto id = m.find("id");
    // The first object whose string id matches exactly is used; later records with the same id are
    // never looked at.
    if (id != m.end() && id->is_string() && id->get_ref<const std::string&>() == model_id) {
      found = &m;
      break;
    }
  }
  if (!found) return std::nullopt;
  // Numeric keys on the record come before its label.
  if (auto w = probe_context_window(*found)) return w;
  auto label_it = found->find("context_label");
  if (label_it == found->end() || !label_it->is_string()) return std::nullopt;
  std::string label = text::trim(label_it->get_ref<const std::string&>());
  if (label.empty()) return std::nullopt;
  double multiplier = 1;
  // Only the upper-case suffixes scale: "128K" gives 128 * 1000 = 128000 and "1.5M" gives 1500000,
  // while "128k" keeps its 'k', fails parse_decimal and gives no window.
  if (label.back() == 'M') {
    multiplier = 1000000;
    label.pop_back();
  } else if (label.back() == 'K') {
    multiplier = 1000;
    label.pop_back();
  }
  auto number = parse_decimal(label);
  if (!number) return std::nullopt;
  // Rounding after scaling turns fractional labels into whole tokens. The range check uses the
  // same bounds as valid_window, so "4K" (4000) is refused. "inf" parses to infinity and is
  // dropped by the finiteness test.
  double scaled = std::round(*number * multiplier);
  if (!std::isfinite(scaled) || scaled < static_cast<double>(kMinContextWindow) ||
      scaled > static_cast<double>(kMaxContextWindow)) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(scaled);
}

std::optional<ModelEntry> model_entry(const json::Json& element) {
  if (!element.is_object()) return std::nullopt;
  auto id = element.find("id");
  if (id == element.end() || !id->is_string()) return std::nullopt;
  // The window may be empty here; list_models then tries the catalog for it.
  return ModelEntry{id->get<std::string>(), probe_context_window(element)};
}

Result<std::vector<ModelEntry>> list_models(const config::Provider& provider) {
  std::string base = normalize_base_url(provider.base_url);
  // A fetch failure ends list_models, but an answer that is not an object or has no data array
  // just gives an empty list.
  json::Json answer = TRY(fetch_models(provider.api_key, base, std::chrono::seconds(15)));
  std::vector<ModelEntry> entries;
  if (answer.is_object()) {
    auto data = answer.find("data");
    if (data != answer.end() && data->is_array()) {
      for (const auto& element : *data) {
        if (auto e = model_entry(element)) entries.push_back(std::move(*e));
      }
    }
  }
  bool missing = std::any_of(entries.begin(), entries.end(), [](const ModelEntry& e) { return !e.context_window; });
  // The catalog is asked at most once, and only when at least one entry has no window; entries
  // that already have one keep it.
  if (missing) {
    if (auto catalog = fetch_ulvo_chat_models(base)) {
      for (auto& e : entries) {
        if (!e.context_window) e.context_window = model_context_window(*catalog, e.id);
      }
    }
  }
  // The ids are the server's words too; one that repeats the key is not shown as it is.
  for (auto& e : entries) e.id = secrets::mask(std::move(e.id));
  // Sorting comes after masking, so the order follows the ids as shown; stable_sort keeps equal
  // ids in the server's order.
  std::stable_sort(entries.begin(), entries.end(), [](const ModelEntry& a, const ModelEntry& b) { return a.id < b.id; });
  return entries;
}

json::Ordered model_entries_value(const std::vector<ModelEntry>& entries) {
  json::Ordered out = json::Ordered::array();
  for (const auto& e : entries) {
    json::Ordered item = json::Ordered::object();
    item["id"] = e.id;
    // A missing window is written as null, so every item has both keys.
    item["context_window"] = e.context_window ? json::Ordered(*e.context_window) : json::Ordered(nullptr);
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace kestrune::provider
