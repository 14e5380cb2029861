#include "platform/http_answer.hpp"

#include "platform/fs.hpp"
#include "platform/secrets.hpp"
#include "platform/text.hpp"

namespace kestrune::http {
namespace {

// The valid prefix of a body cut at an arbitrary byte: a sequence split by the cut is dropped.
std::string_view whole_chars(std::string_view s) {
  std::size_t end = s.size();
  std::size_t back = 0;
  while (back < 4 && back < end && (static_cast<unsigned char>(s[end - 1 - back]) & 0xC0) == 0x80) ++back;
  if (back < end) {
    unsigned char lead = static_cast<unsigned char>(s[end - 1 - back]);
    std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (need > back + 1) return s.substr(0, end - 1 - back);
  }
  return s;
}

}  // namespace

std::string http_status_text(long status, std::string_view body, bool body_readable) {
  std::string out = "HTTP " + std::to_string(status) + ": ";
  // Masked before the cut, so no piece of a credential the server repeated survives it.
  if (body_readable && fs::valid_utf8(body)) out += text::take_chars(secrets::mask(std::string(body)), kErrorBodyChars);
  return out;
}

Result<Response> http_error_text(Result<Response> outcome) {
  if (!outcome) return fail("сеть: " + outcome.error());
  if (outcome->head.status >= 400) {
    // Only the beginning is shown, so a body cut by the cap still gives its first characters.
    std::string_view body = outcome->body;
    if (outcome->truncated) body = whole_chars(body);
    return fail(http_status_text(outcome->head.status, body, !outcome->body_error));
  }
  return outcome;
}

Result<json::Json> read_json_body(const Response& response) {
  if (response.body_error) return fail("Failed to read JSON: " + *response.body_error);
  if (response.truncated) return fail("Failed to read JSON: response body larger than " + std::to_string(response.body.size()) + " bytes");
  auto doc = TRY(json::read_json_text(response.body, {.depth_budget = kBodyJsonDepth + 1}));
  return std::move(doc.value);
}

}  // namespace kestrune::http
