#pragma once
// Reading what a service answered: the text of a failed request, and a body taken as JSON. Every
// client of a service (the providers, the platform's account) words its failures this way.
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace kestrune::http {

inline constexpr int kBodyJsonDepth = 128;  // levels a JSON body may nest
inline constexpr std::size_t kErrorBodyChars = 600;

// "HTTP <status>: " and the first 600 characters of the body (empty when the body is not text).
std::string http_status_text(long status, std::string_view body, bool body_readable);

// The outcome of a request: the response when its status is below 400; otherwise "HTTP ..." as
// above, or "сеть: " and the client's description when no answer came.
Result<Response> http_error_text(Result<Response> outcome);

// The whole body as one JSON value followed only by white space, nesting at most 128 levels;
// "Failed to read JSON: " and the reader's description otherwise.
Result<json::Json> read_json_body(const Response& response);

}  // namespace kestrune::http
