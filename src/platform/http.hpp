#pragma once
// The blocking HTTP client (libcurl) for requests to model providers and the maker's platform.
//
// One transfer per call, on the calling thread. The body reaches the caller piece by piece as it
// arrives, so a streamed answer is never held whole. Time-outs: connecting, a read time-out that
// ends the transfer when no byte has moved for that long (checked about once a second), and an
// optional limit on the whole exchange. TLS peers are verified against the system's certificates. The proxy
// is taken explicitly from ALL_PROXY, HTTPS_PROXY or HTTP_PROXY (each also in lower case, first found wins),
// with NO_PROXY honoured; libcurl's own reading of the environment is switched off.
//
// Redirects (http and https only) are followed up to Agent::max_redirects. A header named
// Authorization is never carried to another scheme, host or port: libcurl drops it there, and the
// tests pin that.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace kestrune::http {

struct Header {
  std::string name;
  std::string value;
};

struct Agent {
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds read_timeout{300'000};  // longest wait for further bytes; 0: none
  std::chrono::milliseconds total_timeout{0};       // the whole exchange; 0: none
  int max_redirects = 5;                            // 0: a 3xx answer is the answer
  bool use_proxy = true;                            // false: always connect directly
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;
  Agent agent;
  // Checked while the transfer runs (at least once a second); set, it ends the transfer as Cancelled.
  const std::atomic<bool>* cancel = nullptr;
};

// The status line and headers of the answer that carries the body (the last one after redirects).
struct Head {
  long status = 0;
  std::vector<Header> headers;
  std::string url;  // the address that gave this answer
  // The first header of that name, compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

enum class Ending {
  Complete,   // the whole body arrived
  Failed,     // connection, time-out, TLS or protocol failure: see Outcome::error
  Cancelled,  // Request::cancel was set
  Stopped,    // a handler asked to stop
};

struct Outcome {
  Ending ending = Ending::Complete;
  std::string error;  // the client's description when Failed
  bool head_seen = false;
  bool connect_failed = false;  // Failed because no connection could be made (nothing listens there)
  bool timed_out = false;  // Failed because a time-out ran out (the whole request's or the read time-out)
};

struct Handler {
  // Called once, before the first byte of the body (or at the end when there is none). False stops.
  std::function<bool(const Head&)> on_head;
  // Called for every piece of the body in arrival order. False stops.
  std::function<bool(std::string_view)> on_body;
};

Outcome send(const Request& request, const Handler& handler);

// A whole answer held in memory, at most `body_cap` bytes of it.
struct Response {
  Head head;
  std::string body;
  bool truncated = false;  // the body was longer than the cap; `body` holds its first bytes
  // The body could not be read to its end (the connection failed after the head).
  std::optional<std::string> body_error;
  // The body failed because a time-out ran out, not because the connection was cut.
  bool body_timed_out = false;
};

inline constexpr std::size_t kDefaultBodyCap = 64u << 20;

// Fails with the client's description only when no answer arrived at all.
Result<Response> fetch(const Request& request, std::size_t body_cap = kDefaultBodyCap);

// The proxy the client uses, from the environment; none when no variable names one.
std::optional<std::string> proxy_from_env();

// Scheme, host (lower case) and port (the scheme's default when none is written) of an absolute
// http or https address; none for anything else.
struct Origin {
  std::string scheme;
  std::string host;
  long port = 0;
  bool operator==(const Origin&) const = default;
};
std::optional<Origin> origin_of(std::string_view url);

}  // namespace kestrune::http
