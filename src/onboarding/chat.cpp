#include "onboarding/chat.hpp"

#include <chrono>

#include "config/addresses.hpp"
#include "platform/http.hpp"
#include "platform/text.hpp"

namespace kestrune::onboarding {

namespace {
constexpr const char* kNotEnabled = "Помощник знакомства ещё не включён на ULVO. Можно выбрать навыки вручную.";
constexpr const char* kNoAnswer = "Не удалось получить ответ ULVO. Повторите или выберите навыки вручную.";
constexpr const char* kBadReply = "Некорректный ответ помощника";
// An assistant's reply is a short JSON document; anything far larger is not one.
constexpr std::size_t kMaxReplyBytes = 8u << 20;
}  // namespace

std::string chat_request_body(const config::Profile& profile, const std::string& message, const json::Json& history) {
  json::Json body = json::Json::object();  // keys in byte order
  body["history"] = history.is_array() ? history : json::Json::array();
  body["message"] = message;
  body["profile"] = {{"about", profile.about}, {"domain", profile.domain}, {"name", profile.name}};
  return json::dump(body);
}

Result<json::Json> onboarding_chat_task(const std::string& token, const config::Profile& profile,
                                        const std::string& message, const json::Json& history) {
  http::Request request;
  request.method = "POST";
  request.url = config::platform_api_base() + "/kestrune/onboarding";
  request.agent.connect_timeout = std::chrono::seconds(30);
  request.agent.total_timeout = std::chrono::seconds(90);
  request.agent.read_timeout = std::chrono::milliseconds(0);
  request.agent.max_redirects = 5;
  request.agent.use_proxy = false;
  request.headers.push_back({"Content-Type", "application/json"});
  // The client never carries Authorization to another origin, redirects included.
  if (!text::trim(token).empty()) request.headers.push_back({"Authorization", "Bearer " + token});
  request.body = chat_request_body(profile, message, history);

  auto response = http::fetch(request, kMaxReplyBytes);
  if (!response) return fail(kNoAnswer);
  if (response->head.status == 404) return fail(kNotEnabled);
  if (response->head.status >= 400) return fail(kNoAnswer);
  // A reply cut off after its head is a bad reply; one that ran out of time is no answer.
  if (response->body_error) return fail(response->body_timed_out ? kNoAnswer : kBadReply);
  if (response->truncated) return fail(kBadReply);
  auto doc = json::parse_strict(response->body);
  if (!doc) return fail(kBadReply);
  return std::move(doc->value);
}

}  // namespace kestrune::onboarding
