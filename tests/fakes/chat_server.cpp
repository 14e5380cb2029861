/*
 * A scripted loopback HTTP server for the tests. Tests queue Replies per "METHOD path" key or set
 * a default for a key. Each incoming request is recorded first, waking anyone waiting on the
 * request count, and then answered from that key's queue, else its default, else a 404 JSON error.
 * A reply's body pieces go out one per provider call, with either a fixed length or chunked
 * encoding. A Hold can stop the stream before a chosen piece until the test releases it. Helpers
 * build chat-completion stream frames in server-sent-event form.
 */
#include "fakes/chat_server.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

namespace kestrune::fakes {

// Joins the body and splits it again into n-byte pieces: 40000 bytes with n = 16384 gives pieces
// of 16384, 16384 and 7232. With n = 0 the body stays one piece, and an empty body gives no
// pieces. chunk_size is reset so that handle does not cut it a second time.
Reply Reply::cut(std::size_t n) const {
  Reply r = *this;
  r.pieces.clear();
  std::string all = body();
  if (n == 0) {
    if (!all.empty()) r.pieces.push_back(all);
  } else {
    for (std::size_t i = 0; i < all.size(); i += n) r.pieces.push_back(all.substr(i, n));
  }
  r.chunk_size = 0;
  return r;
}

Reply Reply::slow(std::chrono::milliseconds d) const {
  Reply r = *this;
  r.delay = d;
  return r;
}

// The stream pauses before piece index `before`, so 0 holds it before any byte is sent.
Reply Reply::held(std::shared_ptr<Hold> h, std::size_t before) const {
  Reply r = *this;
  r.hold = std::move(h);
  r.hold_before = before;
  return r;
}

std::string Reply::body() const {
  std::string all;
  for (const auto& p : pieces) all += p;
  return all;
}

// Returns true once a stream has reached the hold, or false if the timeout passes first.
bool Hold::wait_reached(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [this] { return reached_; });
}

void Hold::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  cv_.notify_all();
}

// Runs on the server's worker thread: it marks the hold reached, wakes wait_reached, then blocks
// until release(). If release() already happened, it passes straight through.
void Hold::wait_released() {
  std::unique_lock lock(mutex_);
  reached_ = true;
  cv_.notify_all();
  cv_.wait(lock, [this] { return released_; });
}

// One event: a data line closed by a blank line.
std::string frame(const json::Json& chunk) { return "data: " + json::dump(chunk) + "\n\n"; }
std::string done_frame() { return "data: [DONE]\n\n"; }
std::string comment_frame() { return ": keep-alive\n\n"; }

// finish_reason stays null unless one is given, as in every frame before the last delta.
json::Json delta_chunk(const json::Json& delta, std::optional<std::string> finish_reason) {
  json::Json choice = {{"index", 0}, {"delta", delta}, {"finish_reason", nullptr}};
  if (finish_reason) choice["finish_reason"] = *finish_reason;
  return {{"id", "chatcmpl-fake"},
          {"object", "chat.completion.chunk"},
          {"created", 1700000000},
          {"model", "fake-model"},
          {"choices", json::Json::array({choice})}};
}

// A chunk with no choices that carries only the token counts; total_tokens is their sum.
json::Json usage_chunk(std::uint64_t prompt_tokens, std::uint64_t completion_tokens) {
  return {{"id", "chatcmpl-fake"},
          {"object", "chat.completion.chunk"},
          {"choices", json::Json::array()},
          {"usage",
           {{"prompt_tokens", prompt_tokens},
            {"completion_tokens", completion_tokens},
            {"total_tokens", prompt_tokens + completion_tokens}}}};
}

Reply stream(std::vector<std::string> frames) {
  Reply r;
  r.pieces = std::move(frames);
  return r;
}

namespace {
// Pieces of about n characters, never splitting a UTF-8 sequence.
std::vector<std::string> split_chars(const std::string& s, std::size_t n) {
  // A byte starts a new character unless it matches 10xxxxxx, the UTF-8 continuation pattern. A
  // piece is closed only at such a lead byte, so "привет" with n = 3 splits into "при" and "вет"
  // (6 bytes each).
  std::vector<std::string> out;
  std::string cur;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool lead = (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
    if (lead && chars == n) {
      out.push_back(cur);
      cur.clear();
      chars = 0;
    }
    cur += s[i];
    if (lead) ++chars;
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}
}  // namespace

// The frame order is a role frame, the content in pieces of three characters, a stop frame, a
// usage frame, then [DONE]. completion_tokens counts the pieces: "Готово." has 7 characters, so it
// gives 3 pieces and 3 completion tokens.
Reply text_reply(const std::string& text, std::uint64_t prompt_tokens) {
  std::vector<std::string> frames;
  frames.push_back(frame(delta_chunk({{"role", "assistant"}, {"content", ""}})));
  auto parts = split_chars(text, 3);
  for (const auto& p : parts) frames.push_back(frame(delta_chunk({{"content", p}})));
  frames.push_back(frame(delta_chunk(json::Json::object(), "stop")));
  frames.push_back(frame(usage_chunk(prompt_tokens, parts.size())));
  frames.push_back(done_frame());
  return stream(std::move(frames));
}

// Each call's arguments are split across two frames. Only the first carries the type, the name and
// the id (the id only if one is set). The second carries just the index and the rest of the
// arguments, so a client must join them by index. For example, "{\"a\":1}" has 7 characters, so
// half = 3.
Reply tool_call_reply(const std::vector<ScriptedCall>& calls, const std::string& text) {
  std::vector<std::string> frames;
  frames.push_back(frame(delta_chunk({{"role", "assistant"}, {"content", text}})));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& c = calls[i];
    std::size_t half = c.arguments.size() / 2;
    json::Json first = {{"index", i}, {"type", "function"}, {"function", {{"name", c.name}, {"arguments", c.arguments.substr(0, half)}}}};
    if (!c.id.empty()) first["id"] = c.id;
    frames.push_back(frame(delta_chunk({{"tool_calls", json::Json::array({first})}})));
    json::Json second = {{"index", i}, {"function", {{"arguments", c.arguments.substr(half)}}}};
    frames.push_back(frame(delta_chunk({{"tool_calls", json::Json::array({second})}})));
  }
  frames.push_back(frame(delta_chunk(json::Json::object(), "tool_calls")));
  frames.push_back(frame(usage_chunk(10, 5)));
  frames.push_back(done_frame());
  return stream(std::move(frames));
}

Reply json_reply(const json::Json& body, int status) {
  Reply r;
  r.status = status;
  r.content_type = "application/json";
  r.pieces.push_back(json::dump(body));
  return r;
}

// An empty body adds no piece, so the response carries no body bytes.
Reply error_reply(int status, const std::string& body, const std::string& content_type) {
  Reply r;
  r.status = status;
  r.content_type = content_type;
  if (!body.empty()) r.pieces.push_back(body);
  return r;
}

Reply redirect_reply(int status, const std::string& location) {
  Reply r;
  r.status = status;
  r.content_type = "text/plain";
  r.headers.push_back({"Location", location});
  return r;
}

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

// A body that does not parse strictly gives null, not an error.
json::Json RecordedRequest::json() const {
  auto doc = json::parse_strict(body);
  return doc ? doc->value : json::Json(nullptr);
}

ChatServer::ChatServer(std::string host) : host_(std::move(host)) {
  // Each connection holds a worker for its life; the library's default of 8 starves slow streams.
  server_.new_task_queue = [] { return new httplib::ThreadPool(32); };
  server_.set_tcp_nodelay(true);
  // One request per connection, so every request opens its own connection.
  server_.set_keep_alive_max_count(1);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server_.Get(".*", handler);
  server_.Post(".*", handler);
  // Binding before the thread starts makes port_, and so url(), valid as soon as the constructor
  // returns.
  port_ = server_.bind_to_any_port(host_);
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() does nothing until the loop runs; a server destroyed before that would never end.
  // Bounded like every wait of the tests: a loop that never starts aborts with its reason.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1); !server_.is_running();) {
    if (std::chrono::steady_clock::now() > until) {
      std::fprintf(stderr, "the fake chat server did not start listening within 60 s\n");
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// stopping_ is set under the lock, so handle releases any hold that it registers later. Each hold
// already seen is released, so providers blocked in wait_released return. The notify ends any
// delay waits before stop() and join.
ChatServer::~ChatServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& hold : holds_) hold->release();
  }
  cv_.notify_all();
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string ChatServer::url() const { return "http://" + host_ + ":" + std::to_string(port_); }
std::string ChatServer::base_url() const { return url() + "/v1"; }

// Queued replies are served first in, first out, and each one only once.
void ChatServer::push(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard lock(mutex_);
  queues_[method + " " + path].push_back(std::move(reply));
}

// A default is copied for every request that finds its queue empty, so it never runs out.
void ChatServer::set_default(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard lock(mutex_);
  defaults_[method + " " + path] = std::move(reply);
}

void ChatServer::set_models(const std::vector<json::Json>& records) {
  set_default("GET", kModelsPath, json_reply({{"object", "list"}, {"data", records}}));
}

void ChatServer::set_catalog(const json::Json& catalog) { set_default("GET", kCatalogPath, json_reply(catalog)); }

std::vector<RecordedRequest> ChatServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> ChatServer::requests_to(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

// Counts requests to all paths together, not to one path.
bool ChatServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void ChatServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

Reply ChatServer::next_reply(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (auto q = queues_.find(key); q != queues_.end() && !q->second.empty()) {
    Reply r = std::move(q->second.front());
    q->second.pop_front();
    return r;
  }
  if (auto d = defaults_.find(key); d != defaults_.end()) return d->second;
  return error_reply(404, R"({"error":{"message":"no scripted reply for )" + key + R"(","type":"not_found"}})");
}

// The request is recorded and waiters are woken before the reply is chosen or held, so a test sees
// the request even while its answer is paused.
void ChatServer::handle(const httplib::Request& req, httplib::Response& res) {
  {
    std::lock_guard lock(mutex_);
    RecordedRequest rec{req.method, req.path, {}, req.body};
    for (const auto& [k, v] : req.headers) rec.headers.emplace(k, v);
    requests_.push_back(std::move(rec));
  }
  cv_.notify_all();

  Reply reply = next_reply(req.method + " " + req.path);
  // A positive chunk_size re-splits the body here, when the reply is served.
  if (reply.chunk_size > 0) reply = reply.cut(reply.chunk_size);
  res.status = reply.status;
  for (const auto& [k, v] : reply.headers) res.set_header(k, v);

  struct Progress {
    Reply reply;
    std::size_t next = 0;
  };
  // Shared, because the provider is called once per piece and `next` must carry over between
  // calls.
  auto progress = std::make_shared<Progress>(Progress{std::move(reply)});
  std::string content_type = progress->reply.content_type;
  // The hold is kept so that the destructor can release it. If the server is already stopping, it
  // is released at once so the provider never blocks.
  if (auto& hold = progress->reply.hold) {
    std::lock_guard lock(mutex_);
    if (stopping_) hold->release();
    holds_.push_back(hold);
  }
  // Fixed length: if the pieces add up to fewer bytes than content_length, the provider returns
  // false and the connection is cut. This is how a package is truncated: half the bytes with the
  // full length announced.
  if (progress->reply.content_length) {
    res.set_content_provider(*progress->reply.content_length, content_type,
                             [progress](std::size_t, std::size_t, httplib::DataSink& sink) {
                               Progress& p = *progress;
                               // Reached only once: after the hold fires it is reset, so later
                               // calls go on streaming.
                               if (p.reply.hold && p.next == p.reply.hold_before) {
                                 p.reply.hold->wait_released();
                                 p.reply.hold.reset();
                               }
                               while (p.next < p.reply.pieces.size() && p.reply.pieces[p.next].empty()) ++p.next;
                               // Fewer bytes than announced: the connection is cut.
                               if (p.next >= p.reply.pieces.size()) return false;
                               const std::string& piece = p.reply.pieces[p.next++];
                               return sink.write(piece.data(), piece.size());
                             });
    return;
  }
  // Chunked: when the pieces run out, sink.done() ends the body properly, unless `drop` asks for a
  // cut connection instead.
  res.set_chunked_content_provider(content_type, [this, progress](std::size_t, httplib::DataSink& sink) {
    Progress& p = *progress;
    // Empty pieces are skipped: a write of 0 bytes would end the body.
    if (p.reply.hold && p.next == p.reply.hold_before) {
      p.reply.hold->wait_released();
      p.reply.hold.reset();  // once: a provider that is called again after the hold goes on
    }
    while (p.next < p.reply.pieces.size() && p.reply.pieces[p.next].empty()) ++p.next;
    if (p.next >= p.reply.pieces.size()) {
      if (p.reply.drop) return false;  // the connection is cut without the body's end
      sink.done();
      return true;
    }
    // Each piece waits `delay` first. The wait ends early, and the stream is abandoned, if the
    // server starts stopping.
    if (p.reply.delay.count() > 0) {
      std::unique_lock lock(mutex_);
      if (cv_.wait_for(lock, p.reply.delay, [this] { return stopping_; })) return false;
    }
    const std::string& piece = p.reply.pieces[p.next++];
    return sink.write(piece.data(), piece.size());
  });
}

}  // namespace kestrune::fakes
