/*
 * Runs the web_search tool. web_search_execute checks the platform credential, trims and measures
 * the query, and clamps the limit. post_search then sends one JSON POST to the platform's /search
 * endpoint and buffers the reply under a size cap. The reply is parsed strictly, and its "results"
 * array is filtered through collect_search_results and format_search_result. The kept entries,
 * with count and query, are dumped and passed through secrets::mask; the tool is registered during
 * static initialization.
 */
#include "tools/search/web_search.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "config/addresses.hpp"
#include "platform/secrets.hpp"
#include "platform/text.hpp"
#include "tools/mod/args.hpp"

namespace kestrune::tools::search {

using json::Json;

const char* const kWebSearchDescription =
    "Search the public internet through ULVO. Use for current facts and when the user asks to search or "
    "Google "
    "something. Returns source titles, URLs, snippets and dates when available. Use short search terms and "
    "cite "
    "relevant URLs.";

namespace {

constexpr const char* kNoCredential = "Войдите в ULVO или настройте ключ ULVO для веб-поиска.";
constexpr const char* kBadLength = "Длина поискового запроса должна быть от 1 до 400 символов.";
constexpr const char* kNoAnswer = "Не удалось связаться с поиском ULVO.";
constexpr const char* kBadReply = "ULVO вернул некорректный ответ поиска.";
constexpr const char* kNoResults = "В ответе ULVO отсутствуют результаты поиска.";
// Counted in Unicode scalar values, not bytes: a 400-letter Cyrillic query is about 800 UTF-8
// bytes and still passes.
constexpr std::size_t kMaxQueryChars = 400;
constexpr std::uint64_t kDefaultLimit = 5;
constexpr std::uint64_t kMaxLimit = 20;
// 64 << 20 is 67,108,864 bytes, the most on_body will buffer.
constexpr std::size_t kReplyCap = 64u << 20;

// Turns a status of 400 or above into the model's failure text; an unlisted one such as 500 gets
// the generic form with its number.
std::string status_text(long status) {
  switch (status) {
    case 401:
      return "ULVO отклонил вход. Войдите в ULVO снова или проверьте ключ.";
    case 403:
      return "ULVO запретил веб-поиск для этой учётной записи.";
    case 429:
      return "ULVO ограничил частоту запросов. Попробуйте позже.";
    case 502:
    case 503:
    case 504:
      return "Поиск ULVO временно недоступен.";
    default:
      return fmt::format("Веб-поиск ULVO вернул HTTP {}.", status);
  }
}

// The reply's body when it came whole with a status below 400; the tool's failure text otherwise.
// The body of an error status is not read.
Result<std::string> post_search(const std::string& credential, const std::string& body) {
  http::Request request;
  request.method = "POST";
  request.url = config::platform_api_base() + "/search";
  request.headers = {{"Authorization", "Bearer " + credential},
                     {"Accept", "application/json"},
                     {"Content-Type", "application/json"}};
  request.body = body;
  request.agent = search_agent();
  long status = 0;
  std::string reply;
  bool over_cap = false;
  http::Handler handler;
  handler.on_head = [&](const http::Head& head) {
    status = head.status;
    return status < 400;
  };
  handler.on_body = [&](std::string_view piece) {
    // The sum is checked before appending, so reply never exceeds kReplyCap; an oversized reply
    // becomes kBadReply below, never a truncated body.
    if (reply.size() + piece.size() > kReplyCap) {
      over_cap = true;
      return false;
    }
    reply.append(piece);
    return true;
  };
  http::Outcome outcome = http::send(request, handler);
  if (!outcome.head_seen) return fail(kNoAnswer);
  // The status is judged before over_cap and the ending, so an error status is reported by its own
  // text rather than as kBadReply.
  if (status >= 400) return fail(status_text(status));
  if (over_cap || outcome.ending != http::Ending::Complete) return fail(kBadReply);
  return reply;
}

}  // namespace

http::Agent search_agent() {
  http::Agent agent;
  agent.connect_timeout = std::chrono::seconds(5);
  agent.total_timeout = std::chrono::seconds(40);
  agent.read_timeout = std::chrono::seconds(40);
  // With no redirects followed, the request carrying the bearer header is sent only to the
  // configured address.
  agent.max_redirects = 0;
  agent.use_proxy = false;
  return agent;
}

Json web_search_schema() {
  // These bounds repeat kMaxQueryChars, kDefaultLimit and kMaxLimit; changing one side needs the
  // other.
  return {{"type", "object"},
          {"properties",
           {{"query", {{"type", "string"}, {"minLength", 1}, {"maxLength", 400}}},
            {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 20}, {"default", 5}}}}},
          {"required", Json::array({"query"})}};
}

std::optional<Json> format_search_result(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto url = entry.find("url");
  if (url == entry.end() || !url->is_string()) return std::nullopt;
  const std::string& address = url->get_ref<const std::string&>();
  if (!address.starts_with("https://") && !address.starts_with("http://")) return std::nullopt;
  auto text_of = [&](const char* key) -> std::string {
    auto it = entry.find(key);
    // A missing or non-string title or snippet becomes "", so every kept entry has all four keys.
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto date = entry.find("date");
  return Json{{"title", text_of("title")},
              {"url", address},
              {"snippet", text_of("snippet")},
              {"date", date == entry.end() ? Json(nullptr) : *date}};
}

Json collect_search_results(const Json& entries, std::uint64_t limit) {
  Json out = Json::array();
  for (const Json& entry : entries) {
    // The limit counts kept entries: with limit 5 and two bad URLs among the first seven, all
    // seven are examined.
    if (out.size() >= limit) break;
    if (auto result = format_search_result(entry)) out.push_back(std::move(*result));
  }
  return out;
}

std::string search_result_text(const Json& answer) {
  return json::dump(answer);
}

Result<std::string> web_search_execute(const ToolContext& context, const ToolArgs& read) {
  const Json& args = read.plain();
  const auto& credential = context.platform_credential;
  // A credential of only white space counts as missing.
  if (!credential || text::trim(*credential).empty()) return fail(kNoCredential);
  // Trimming happens before counting, so a query of spaces becomes empty and fails kBadLength.
  std::string query = text::trim(TRY(arg_str(args, "query")));
  std::size_t chars = text::scalar_count(query);
  if (chars == 0 || chars > kMaxQueryChars) return fail(kBadLength);
  std::uint64_t limit = arg_int(args, "limit").value_or(kDefaultLimit);
  // A limit of 0 becomes 1 and 50 becomes 20; the clamped value is both sent and used to cut the
  // results.
  limit = std::clamp<std::uint64_t>(limit, 1, kMaxLimit);

  std::string body = TRY(post_search(*credential, json::dump(Json{{"limit", limit}, {"query", query}})));
  auto doc = json::parse_strict(body, {.depth_budget = 129});
  if (!doc) return fail(kBadReply);
  const Json& reply = doc->value;
  // find is only called on an object; any other reply shape falls to kNoResults.
  auto results = reply.is_object() ? reply.find("results") : reply.end();
  if (!reply.is_object() || results == reply.end() || !results->is_array()) return fail(kNoResults);

  Json kept = collect_search_results(*results, limit);
  // The count is read before kept is moved into the answer.
  std::size_t count = kept.size();
  // The results are the platform's words: none of them carries the token it was sent.
  return secrets::mask(search_result_text(Json{{"count", count}, {"query", query}, {"results", std::move(kept)}}));
}

namespace {
[[maybe_unused]] const bool registered =
    register_tool({"web_search", kWebSearchDescription, web_search_schema, web_search_execute});
}  // namespace

}  // namespace kestrune::tools::search
