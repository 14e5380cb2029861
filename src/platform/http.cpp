/*
 * Sends HTTP requests through a libcurl loaded at run time and reports each answer to a caller's
 * Handler as one head (status, final URL, headers) followed by body pieces. send refuses header
 * lines that could split, sets up one easy transfer, and points curl's header, write and progress
 * callbacks at a Transfer on its stack. That Transfer collects the last answer's headers, hands
 * over the head before the first body byte, and watches for silence to enforce the read time-out.
 * The Outcome tells a complete answer from one the handler stopped, the caller cancelled, or that
 * failed or timed out. fetch builds on send to gather a whole answer in memory up to a byte cap.
 */
#include "platform/http.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "platform/curl_library.hpp"
#include "platform/secrets.hpp"
#include "platform/text.hpp"

namespace kestrune::http {
namespace {

// The loaded library; only called once curl_library() has given it.
const platform::CurlLibrary& api() { return *platform::curl_library(); }

// ASCII-only and locale-independent; origin_of uses it to lower the scheme and host.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Curl passes header lines with their line end, so the back also drops CR and LF: "Accept: x\r\n"
// becomes "Accept: x".
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// A header line must stay one line: a key or token holding CR, LF or another control character would
// smuggle further headers into the request.
bool header_safe(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char ch) {
    unsigned char c = static_cast<unsigned char>(ch);
    // Tab stays allowed because it is legal white space inside a value; DEL is refused like the
    // other control bytes.
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

// The first variable that is set and non-empty wins, so the order of `names` is the precedence,
// and an empty ALL_PROXY falls through to HTTPS_PROXY.
const char* env_any(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    const char* v = std::getenv(n);
    if (v && *v) return v;
  }
  return nullptr;
}

// State shared by the three callbacks of one send; curl gets its address as user data, so it must
// outlive easy_perform.
struct Transfer {
  CURL* curl = nullptr;
  const Request* request = nullptr;
  const Handler* handler = nullptr;
  Head head;
  std::vector<Header> incoming;  // headers of the answer being received
  bool head_seen = false;
  bool stopped = false;
  bool timed_out = false;
  // The read time-out: the moment a byte last moved either way.
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;

  // After redirects, curl's effective URL is the final address; returning false makes on_write
  // abort the transfer.
  bool deliver_head() {
    head_seen = true;
    long status = 0;
    api().easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    head.status = status;
    char* url = nullptr;
    api().easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url);
    head.url = url ? url : request->url;
    head.headers = std::move(incoming);
    incoming.clear();
    if (handler->on_head && !handler->on_head(head)) {
      stopped = true;
      return false;
    }
    return true;
  }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * count;
  t->last_activity = std::chrono::steady_clock::now();
  // Once the head is out, further header lines are a chunked body's trailers and are not kept.
  if (t->head_seen) return len;  // trailers of a chunked body
  std::string_view line(data, len);
  // For a 301 followed by a 200, the 301's headers are dropped here, so the head carries only the
  // final answer's.
  if (line.starts_with("HTTP/")) {
    // A new answer begins: an interim one, a proxy's CONNECT answer or a redirect came before it.
    t->incoming.clear();
    return len;
  }
  line = trim_ows(line);
  auto colon = line.find(':');
  // The blank line that ends the headers and any line without a colon add nothing.
  if (line.empty() || colon == std::string_view::npos) return len;
  t->incoming.push_back({std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
  return len;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * count;
  t->last_activity = std::chrono::steady_clock::now();
  // The head goes out lazily with the first body call. Curl aborts when the returned count differs
  // from `len`, so a refusal returns 1 for an empty call and 0 otherwise.
  if (!t->head_seen && !t->deliver_head()) return len == 0 ? 1 : 0;
  if (len == 0) return 0;
  if (t->handler->on_body && !t->handler->on_body(std::string_view(data, len))) {
    t->stopped = true;
    return 0;
  }
  return len;
}

// Called at least once a second, also while nothing arrives.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<Transfer*>(user);
  // A non-zero return aborts with CURLE_ABORTED_BY_CALLBACK, the same code a time-out gives; send
  // tells the two apart by timed_out.
  if (t->request->cancel && t->request->cancel->load()) return 1;
  auto now = std::chrono::steady_clock::now();
  if (down != t->last_down || up != t->last_up) {
    t->last_down = down;
    t->last_up = up;
    t->last_activity = now;
  }
  auto limit = t->request->agent.read_timeout;
  // A limit of zero turns the check off. With 30 s, a last byte at 10 s and a call at 41 s, the
  // transfer ends as timed out.
  if (limit.count() > 0 && now - t->last_activity > limit) {
    t->timed_out = true;
    return 1;
  }
  return 0;
}

// The libcurl functions come from the loaded library, so cleanup goes through api() as well.
struct CurlDeleter {
  void operator()(CURL* c) const { api().easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { api().slist_free_all(l); }
};

}  // namespace

// Matched case-insensitively; of a repeated header only the first value is given.
std::optional<std::string> Head::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (text::ascii_iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::optional<std::string> proxy_from_env() {
  const char* v = env_any({"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"});
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<Origin> origin_of(std::string_view url) {
  if (!platform::curl_library()) return std::nullopt;
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(api().url(), api().url_cleanup);
  if (!u) return std::nullopt;
  std::string text(url);
  if (api().url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* out = nullptr;
    if (api().url_get(u.get(), which, &out, flags) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    api().free(out);
    return s;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  Origin o;
  for (char c : *scheme) o.scheme += lower(c);
  if (o.scheme != "http" && o.scheme != "https") return std::nullopt;
  for (char c : *host) o.host += lower(c);
  o.port = std::strtol(port->c_str(), nullptr, 10);
  return o;
}

Outcome send(const Request& request, const Handler& handler) {
  Outcome outcome;
  if (std::string error; !platform::curl_library(&error)) {
    outcome.ending = Ending::Failed;
    outcome.error = error;
    return outcome;
  }
  for (const auto& h : request.headers) {
    // A colon in a name would move where the receiver splits name from value.
    if (h.name.empty() || !header_safe(h.name) || !header_safe(h.value) || h.name.find(':') != std::string::npos) {
      outcome.ending = Ending::Failed;
      // An unsafe name is not quoted back; "a header" stands in its place.
      outcome.error = "invalid header value for " + (header_safe(h.name) ? h.name : std::string("a header"));
      return outcome;
    }
  }
  std::unique_ptr<CURL, CurlDeleter> curl(api().easy_init());
  if (!curl) {
    outcome.ending = Ending::Failed;
    outcome.error = "could not create an HTTP transfer";
    return outcome;
  }
  CURL* c = curl.get();
  Transfer t;
  t.curl = c;
  t.request = &request;
  t.handler = &handler;
  char errbuf[CURL_ERROR_SIZE] = {0};

  api().easy_setopt(c, CURLOPT_URL, request.url.c_str());
  api().easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals, which it would otherwise raise for its time-outs.
  api().easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api().easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  api().easy_setopt(c, CURLOPT_USERAGENT, "kestrune/" KESTRUNE_VERSION);
  api().easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  api().easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.agent.connect_timeout.count()));
  if (request.agent.total_timeout.count() > 0) {
    api().easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.agent.total_timeout.count()));
  }
  // libcurl has no per-read time-out (its low-speed limit averages over seconds and would end a
  // stream that only trickles keep-alive bytes), so the progress callback watches for silence.
  if (request.agent.max_redirects > 0) {
    api().easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    api().easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(request.agent.max_redirects));
    api().easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  // Credentials stay with the host they were meant for.
  api().easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);

  auto proxy = request.agent.use_proxy ? proxy_from_env() : std::nullopt;
  // An empty string disables libcurl's own proxy lookup, so use_proxy false means a direct
  // connection.
  api().easy_setopt(c, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  // NO_PROXY is passed only when a proxy is actually set.
  if (const char* no_proxy = env_any({"NO_PROXY", "no_proxy"}); no_proxy && proxy) {
    api().easy_setopt(c, CURLOPT_NOPROXY, no_proxy);
  }

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  // Append can return the same head pointer it was given, so the holder releases before reset
  // rather than freeing the list it is about to keep.
  auto add_header = [&](const std::string& line) {
    curl_slist* next = api().slist_append(headers.get(), line.c_str());
    if (next) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  for (const auto& h : request.headers) {
    // The credential is given to secrets::remember before the header is sent.
    if (text::ascii_iequals(h.name, "Authorization")) secrets::remember(secrets::credential_of_authorization(h.value));
    add_header(h.name + ": " + h.value);
  }

  if (request.method == "GET") {
    api().easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    api().easy_setopt(c, CURLOPT_POST, 1L);
  } else {
    api().easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    // libcurl does not copy POSTFIELDS, so the body must stay alive through easy_perform, which
    // the caller's Request does.
    api().easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    api().easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    add_header("Expect:");  // no 100-continue round trip before large bodies
  } else if (request.method == "POST") {
    api().easy_setopt(c, CURLOPT_POSTFIELDS, "");
    api().easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  }
  if (headers) api().easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  api().easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  api().easy_setopt(c, CURLOPT_HEADERDATA, &t);
  api().easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  api().easy_setopt(c, CURLOPT_WRITEDATA, &t);
  api().easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  api().easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  api().easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

  CURLcode rc = api().easy_perform(c);
  // An answer without a body never calls on_write, so its head is delivered here.
  if (rc == CURLE_OK && !t.head_seen) t.deliver_head();  // an answer without a body
  outcome.head_seen = t.head_seen;
  // Checked first, because a handler's stop also ends in a curl error code.
  if (t.stopped) {
    outcome.ending = Ending::Stopped;
  } else if (rc == CURLE_OK) {
    outcome.ending = Ending::Complete;
  } else if (rc == CURLE_ABORTED_BY_CALLBACK && t.timed_out) {
    outcome.ending = Ending::Failed;
    outcome.timed_out = true;
    outcome.error =
        "no data received for " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(request.agent.read_timeout).count()) +
        " s (read time-out)";
  } else if (rc == CURLE_ABORTED_BY_CALLBACK) {
    outcome.ending = Ending::Cancelled;
  } else {
    outcome.ending = Ending::Failed;
    // The library's text may quote what the server sent (a redirect's address, a bad header line).
    outcome.error = secrets::mask(errbuf[0] ? std::string(errbuf) : std::string(api().easy_strerror(rc)));
    // These flags let callers tell an unreachable host and an overall time-out from other
    // failures.
    outcome.connect_failed = rc == CURLE_COULDNT_CONNECT;
    outcome.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
  }
  return outcome;
}

// With a cap of 10, 8 bytes held and a piece of 5, two bytes are appended, over_cap is set and the
// transfer stops.
Result<Response> fetch(const Request& request, std::size_t body_cap) {
  Response response;
  bool over_cap = false;
  Handler handler;
  handler.on_head = [&](const Head& head) {
    response.head = head;
    return true;
  };
  handler.on_body = [&](std::string_view piece) {
    if (response.body.size() + piece.size() > body_cap) {
      response.body.append(piece.substr(0, body_cap - response.body.size()));
      over_cap = true;
      return false;
    }
    response.body.append(piece);
    return true;
  };
  Outcome outcome = send(request, handler);
  // With no head the request failed outright; once a head arrived, a body failure is recorded in
  // the Response instead.
  if (!outcome.head_seen) {
    if (outcome.ending == Ending::Cancelled) return fail("the request was cancelled");
    return fail(outcome.error.empty() ? std::string("no answer") : outcome.error);
  }
  if (over_cap) {
    response.truncated = true;
  } else if (outcome.ending == Ending::Failed) {
    response.body_error = outcome.error;
    response.body_timed_out = outcome.timed_out;
  } else if (outcome.ending == Ending::Cancelled) {
    response.body_error = "the request was cancelled";
  }
  return response;
}

}  // namespace kestrune::http
