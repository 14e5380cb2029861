#pragma once
// A fake OpenAI-style model provider (and the platform's model catalog) on 127.0.0.1, speaking the
// real wire format, for unit tests, end-to-end tests and benchmarks.
//
//   fakes::ChatServer server;                         // listens on 127.0.0.1, a free port
//   server.push_chat(fakes::text_reply("Привет"));   // answers the next POST /v1/chat/completions
//   provider.base_url = server.base_url();            // "http://127.0.0.1:PORT/v1"
//   ... run the client ...
//   auto reqs = server.requests_to("/v1/chat/completions");
//   EXPECT_EQ(reqs[0].header("Authorization"), "Bearer key");
//
// Script: every route ("METHOD PATH") has a queue of replies, one popped per request, and a
// default used when the queue is empty (404 with an error object when none is set). The chat route
// is POST /v1/chat/completions; GET /v1/models lists models; GET /api/v1/models/chat is the
// platform's catalog (the server plays the platform site too, so KESTRUNE_PLATFORM_URL =
// base_url() and KESTRUNE_PLATFORM_SITE = url() point both at it).
//
// A Reply is written exactly as scripted: its pieces in order (re-cut into `chunk_size` bytes when
// that is not 0), `delay` before each piece, and with `drop` the connection is cut after the last
// piece without ending the chunked body. Everything is sent with chunked transfer encoding and
// TCP_NODELAY, so a 1-byte piece leaves as its own chunk.
//
// With `content_length` set, the body goes out with that Content-Length instead of chunked (pieces
// that add up to less, with `drop`, make a cut download). With `hold` set, the reply waits before
// piece `hold_before` until the test releases the hold (or the server stops).
//
// Every request is recorded (method, path, headers, body) before it is answered.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/json.hpp"

namespace kestrune::fakes {

// Keeps a reply waiting at one of its pieces until released.
class Hold {
 public:
  // Waits until a reply has arrived at the held piece.
  bool wait_reached(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  void release();

 private:
  friend class ChatServer;
  void wait_released();
  std::mutex mutex_;
  std::condition_variable cv_;
  bool reached_ = false;
  bool released_ = false;
};

struct Reply {
  int status = 200;
  std::string content_type = "text/event-stream";
  std::vector<std::pair<std::string, std::string>> headers;  // further headers (Location, ...)
  std::vector<std::string> pieces;                           // the body, in the pieces it is written in
  std::size_t chunk_size = 0;                                // 0: pieces as given; else re-cut
  std::chrono::milliseconds delay{0};                        // before each piece
  bool drop = false;                                         // cut the connection after the pieces
  std::optional<std::size_t> content_length;                 // sent sized instead of chunked
  std::shared_ptr<Hold> hold;                                // waits before piece `hold_before`
  std::size_t hold_before = 0;

  // The same reply re-cut into pieces of n bytes (0: the whole body in one piece).
  Reply cut(std::size_t n) const;
  Reply slow(std::chrono::milliseconds d) const;
  // The same reply waiting before piece `before` until `h` is released.
  Reply held(std::shared_ptr<Hold> h, std::size_t before = 0) const;
  std::string body() const;
};

// --- Wire-format builders -------------------------------------------------------------------

// "data: <compact JSON>\n\n"
std::string frame(const json::Json& chunk);
// "data: [DONE]\n\n"
std::string done_frame();
// ": keep-alive\n\n"
std::string comment_frame();
// A chat.completion.chunk with one choice: {"choices":[{"delta":D,"finish_reason":F|null,"index":0}],...}
json::Json delta_chunk(const json::Json& delta, std::optional<std::string> finish_reason = std::nullopt);
// The usage chunk some providers send last: "choices" empty, "usage" set.
json::Json usage_chunk(std::uint64_t prompt_tokens, std::uint64_t completion_tokens);

// A stream of these frames.
Reply stream(std::vector<std::string> frames);
// A plain answer: role chunk, the text in pieces of about 3 characters, finish "stop", a usage
// chunk with empty choices, [DONE].
Reply text_reply(const std::string& text, std::uint64_t prompt_tokens = 10);

struct ScriptedCall {
  std::string id;  // may be empty: the client then makes one
  std::string name;
  std::string arguments;  // sent in two pieces, split in the middle
};
// Optional text, then each call as id+name with the first half of its arguments and a second chunk
// with the rest, finish "tool_calls", usage, [DONE].
Reply tool_call_reply(const std::vector<ScriptedCall>& calls, const std::string& text = "");
// A whole (not streamed) JSON body.
Reply json_reply(const json::Json& body, int status = 200);
// An error answer: the status and a body.
Reply error_reply(int status, const std::string& body, const std::string& content_type = "application/json");
// A redirect to `location`.
Reply redirect_reply(int status, const std::string& location);

// --- The server ----------------------------------------------------------------------------

struct RecordedRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string, httplib::detail::ci> headers;
  std::string body;
  std::optional<std::string> header(const std::string& name) const;
  json::Json json() const;  // the body parsed; null when it is not JSON
};

inline constexpr const char* kChatPath = "/v1/chat/completions";
inline constexpr const char* kModelsPath = "/v1/models";
inline constexpr const char* kCatalogPath = "/api/v1/models/chat";

class ChatServer {
 public:
  // host: the address to listen on ("127.0.0.1"; tests of redirects to another host use two servers).
  explicit ChatServer(std::string host = "127.0.0.1");
  ~ChatServer();
  ChatServer(const ChatServer&) = delete;
  ChatServer& operator=(const ChatServer&) = delete;

  int port() const { return port_; }
  std::string url() const;       // http://127.0.0.1:PORT
  std::string base_url() const;  // url() + "/v1"

  void push(const std::string& method, const std::string& path, Reply reply);
  void set_default(const std::string& method, const std::string& path, Reply reply);
  void push_chat(Reply reply) { push("POST", kChatPath, std::move(reply)); }
  void set_chat_default(Reply reply) { set_default("POST", kChatPath, std::move(reply)); }
  // GET /v1/models answers {"data":[...], "object":"list"} built from these records.
  void set_models(const std::vector<json::Json>& records);
  // GET /api/v1/models/chat answers this catalog.
  void set_catalog(const json::Json& catalog);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(const std::string& path) const;
  // Waits until at least n requests have arrived.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  void clear_requests();

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  Reply next_reply(const std::string& key);

  std::string host_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::map<std::string, std::deque<Reply>> queues_;
  std::map<std::string, Reply> defaults_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::shared_ptr<Hold>> holds_;  // released when the server stops
  bool stopping_ = false;
};

}  // namespace kestrune::fakes
