#include "shell/bridge.hpp"

#include "platform/allocator.hpp"
#include "platform/thread_start.hpp"
#include "shell/asset_files.hpp"
#include "shell/assets.hpp"
#include "shell/body_stream.hpp"
#include "shell/icon.hpp"
#include "shell/loopback_server.hpp"

#include <httplib.h>
#include <sys/random.h>

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>

namespace kestrune::shell {
namespace {

constexpr std::size_t kMaxBody = 128u * 1024u * 1024u;
constexpr auto kKeepAliveEvery = std::chrono::seconds(15);
constexpr auto kBodyPause = std::chrono::seconds(60);

// A refusal is decided from the request's head, before any of its body is read, and is the last
// answer on its connection. Waiting for the body first let strangers that announce one and never
// send it all hold a worker each until the read time-out, and a few hundred of them held up every
// answer the page waited for. And a body left unread on a kept-alive connection would be taken for
// the head of its next request, which the library answers with a bare 400: a page opened with a
// stale key would show "HTTP 400" instead of being told why. The browser opens a new connection for
// its next request.
httplib::Server::HandlerResponse refuse(httplib::Response& res, int status, const char* why) {
  res.status = status;
  if (why) res.set_content(why, "text/plain; charset=utf-8");
  LoopbackServer::end_connection_after(res);
  return httplib::Server::HandlerResponse::Handled;
}

// The page and what a browser asks for on its own (the icon) go without the token.
bool is_page_path(const std::string& path) {
  return path == "/" || path == "/index.html" || path == "/favicon.ico" || path.rfind("/assets/", 0) == 0;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string media_type(const std::string& value) {
  std::string media = value.substr(0, value.find(';'));
  while (!media.empty() && media.back() == ' ') media.pop_back();
  while (!media.empty() && media.front() == ' ') media.erase(media.begin());
  return lower(media);
}

bool is_json_content_type(const std::string& value) {
  return media_type(value) == "application/json";
}

// A command's bytes may come as the request's own body, its other arguments as a JSON object in
// the header X-Kestrune-Args (non-ASCII written as \u escapes): a pasted file then travels as it
// is, with nothing to encode in the page and nothing to parse or decode here. A browser sends such
// a body to another origin only after a preflight, which this server never answers, as for JSON.
// The body itself is not read here: the command reads it as it goes (see BodyStream).
constexpr const char* kArgsHeader = "X-Kestrune-Args";

bool is_bytes_content_type(const std::string& value) {
  return media_type(value) == "application/octet-stream";
}

// The announced Content-Length; none for a body sent in chunks (or a length that is not a number).
std::optional<std::uint64_t> announced_length(const httplib::Request& req) {
  if (!req.has_header("Content-Length")) return std::nullopt;
  std::uint64_t length = 0;
  const std::string announced = req.get_header_value("Content-Length");
  auto [end, ec] = std::from_chars(announced.data(), announced.data() + announced.size(), length);
  if (ec != std::errc() || end != announced.data() + announced.size()) return std::nullopt;
  return length;
}

// The JSON body read into room taken once for its announced length: appended as it arrives, a text
// of tens of megabytes was copied over and over as it grew. Only requests that passed the token
// check get here, so a stranger's announced length takes no room.
bool read_body(const httplib::Request& req, const httplib::ContentReader& content, std::string& out) {
  if (auto length = announced_length(req); length && *length <= kMaxBody) {
    out.reserve(*length);
    // Mapped in with one call: page by page, the faults cost more than the copy.
    platform::populate(out.data(), *length);
  }
  return content([&](const char* data, std::size_t n) {
    out.append(data, n);
    return true;
  });
}

struct CommandArgs {
  json::Document args;
  std::shared_ptr<BodyStream> body;
};

// The command's arguments, or nothing when a JSON body could not be read (the library has set the
// answer's status, 413 for a body over the limit). Bytes as the body are left on the connection.
std::optional<Result<CommandArgs>> command_args(const httplib::Request& req,
                                                const httplib::ContentReader& content) {
  if (!is_bytes_content_type(req.get_header_value("Content-Type"))) {
    std::string body;
    if (!read_body(req, content, body)) return std::nullopt;
    auto doc = json::read_json_text(body, {.depth_budget = 128});
    if (!doc) return Result<CommandArgs>(fail(doc.error()));
    return CommandArgs{std::move(*doc), nullptr};
  }
  // Bytes sent with arguments that cannot be read are read and dropped: the connection is then at
  // the start of its next request.
  auto refuse_bytes = [&](std::string text) {
    content([](const char*, std::size_t) { return true; });
    return Result<CommandArgs>(fail(std::move(text)));
  };
  std::string header = req.has_header(kArgsHeader) ? req.get_header_value(kArgsHeader) : "{}";
  auto doc = json::read_json_text(header, {.depth_budget = 128});
  if (!doc) return refuse_bytes(doc.error());
  if (!doc->value.is_object()) {
    return refuse_bytes(fmt::format("{}: {}", kArgsHeader, json::invalid_type(doc->value, "an object")));
  }
  return CommandArgs{std::move(*doc), std::make_shared<BodyStream>(announced_length(req))};
}

bool accepts_brotli(const httplib::Request& req) {
  std::string accept = lower(req.get_header_value("Accept-Encoding"));
  std::size_t pos = 0;
  while (pos < accept.size()) {
    std::size_t comma = accept.find(',', pos);
    std::string item = accept.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    item = item.substr(0, item.find(';'));
    item.erase(0, item.find_first_not_of(' '));
    item.erase(item.find_last_not_of(' ') + 1);
    if (item == "br") return true;
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return false;
}

// The value's text becomes the envelope in its own buffer: a long answer (a session's log) is not
// copied again.
std::string envelope(Answer a) {
  if (a.ok) {
    static constexpr std::string_view kHead = "{\"ok\":true,\"value\":";
    a.body.reserve(a.body.size() + kHead.size() + 1);
    a.body.insert(0, kHead);
    a.body += '}';
    return std::move(a.body);
  }
  return "{\"ok\":false,\"error\":" + json::dump(json::Json(a.body)) + "}";
}

}  // namespace

std::string random_token() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("no random source");
    }
    got += static_cast<std::size_t>(n);
  }
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

bool constant_time_equal(const std::string& a, const std::string& b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::string& ref = a.size() == b.size() ? b : a;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ ref[i]);
  return diff == 0;
}

Bridge::Bridge(BridgeOptions options, EventHub& hub, Deliver deliver)
    : options_(options),
      hub_(hub),
      deliver_(std::move(deliver)),
      token_(random_token()),
      asset_token_(random_token()),
      // A worker per request being served (event streams and long commands hold one each, so there
      // are enough that they never starve short calls); connections waiting for a request cost none.
      server_(std::make_unique<LoopbackServer>(LoopbackLimits{.max_workers = 96, .max_waiting = 512})),
      // Previews are asked for now and then, if ever: no worker waits for them in between.
      assets_(std::make_unique<LoopbackServer>(
          LoopbackLimits{.max_workers = 16, .min_workers = 0, .max_waiting = 256})) {
  server_->set_payload_max_length(kMaxBody);
  // A body is read only from the page (a stranger is refused from the head): on a machine with every
  // core busy the page's writer may pause for seconds mid-body, which the library's 5 s took for a
  // broken connection and answered a paste with a failure.
  server_->set_read_timeout(kBodyPause);
  // Previews answer Range themselves (clamped to the file, 416 past its end).
  assets_->set_request_setup([](httplib::Request& req) { req.ranges.clear(); });
  routes();
}

Bridge::~Bridge() { stop(); }

// Host names are case-insensitive: "LOCALHOST:PORT" is the same host.
bool loopback_host(const std::string& host, int port) {
  std::string h = lower(host);
  return h == fmt::format("127.0.0.1:{}", port) || h == fmt::format("localhost:{}", port);
}

bool Bridge::host_allowed(const std::string& host) const { return loopback_host(host, port_); }

bool Bridge::origin_allowed(const std::string& origin) const {
  return origin == fmt::format("http://127.0.0.1:{}", port_) || origin == fmt::format("http://localhost:{}", port_);
}

std::string Bridge::start_url() const { return fmt::format("http://127.0.0.1:{}/#token={}", port_, token_); }

std::string Bridge::asset_base() const { return fmt::format("http://127.0.0.1:{}/{}/", asset_port_, asset_token_); }

void Bridge::routes() {
  // Runs once the head has been read and before anything of the body is (the library's routing
  // calls it first).
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (!host_allowed(req.get_header_value("Host"))) return refuse(res, 403, "host not allowed");
    if (req.has_header("Origin") && !origin_allowed(req.get_header_value("Origin"))) {
      return refuse(res, 403, "origin not allowed");
    }
    if (!is_page_path(req.path)) {
      if (!constant_time_equal(req.get_header_value("X-Kestrune-Token"), token_)) {
        return refuse(res, 403, "token required");
      }
      const std::string type = req.get_header_value("Content-Type");
      const bool bytes_body = req.path.rfind("/ipc/", 0) == 0 && is_bytes_content_type(type);
      if (req.method == "POST" && !is_json_content_type(type) && !bytes_body) {
        return refuse(res, 403, "JSON body required");
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  auto page = [this](const httplib::Request& req, httplib::Response& res) {
    std::string key = req.path == "/" ? "/index.html" : req.path;
    const EmbeddedAsset* asset = find_asset(key);
    if (!asset) {
      res.status = 404;
      return;
    }
    if (key == "/index.html") res.set_header("Content-Security-Policy", page_policy());
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cache-Control", key == "/index.html" ? "no-store" : "max-age=31536000, immutable");
    std::string type = mime_type(key);
    if (accepts_brotli(req)) {
      // Sent as stored; a provider keeps the library from compressing it a second time.
      res.set_header("Content-Encoding", "br");
      res.set_content_provider(asset->size, type, [asset](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        return sink.write(reinterpret_cast<const char*>(asset->data) + offset, length);
      });
    } else {
      // Sent plain, from the one decoded copy. Given as a body, the library would gzip it anew for
      // every client that takes gzip, as the window's own view does over plain http: about 30 ms of
      // a core for the script at every load, and the view had to inflate it again before the page
      // could start.
      auto plain = asset_plain(*asset);
      res.set_content_provider(plain->size(), type,
                               [plain](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 return sink.write(plain->data() + offset, length);
                               });
    }
  };
  server_->Get("/", page);
  server_->Get("/index.html", page);
  server_->Get(R"(/assets/.+)", page);
  // Browsers ask for the icon on their own at every load; they get the program's own.
  server_->Get("/favicon.ico", [](const httplib::Request&, httplib::Response& res) {
    static const std::string png = app_icon_png(64);
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cache-Control", "max-age=86400");
    res.set_content(png, "image/png");
  });

  server_->Get("/bootstrap", [this](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(json::dump(json::Json{{"asset_base", asset_base()}}), "application/json");
  });

  server_->Post(R"(/ipc/(.+))", [this](const httplib::Request& req, httplib::Response& res,
                                       const httplib::ContentReader& content) {
    auto read = command_args(req, content);
    if (!read) {
      if (res.status < 400) res.status = 400;
      return;
    }
    auto& doc = *read;
    if (!doc) {
      res.set_header("Cache-Control", "no-store");
      res.set_content(envelope(Answer{false, doc.error()}), "application/json");
      return;
    }
    CommandCall call{req.matches[1].str(), std::move(doc->args), Reply(), doc->body};
    auto answer = call.reply.future();
    if (auto body = doc->body) {
      // A command answered without having asked for its body will not ask any more.
      call.reply.when_answered([body] { body->drop(); });
      deliver_(std::move(call));
      body->serve([&content](const std::function<bool(const char*, std::size_t)>& sink) {
        return content([&sink](const char* data, std::size_t n) { return sink(data, n); });
      });
    } else {
      deliver_(std::move(call));
    }
    res.set_header("Cache-Control", "no-store");
    // Never compressed: over loopback the library's Brotli at its highest quality costs far more
    // than it saves (a long session's log took seconds), and a provider with a known length keeps
    // the library from compressing.
    auto body = std::make_shared<std::string>(envelope(answer.get()));
    res.set_content_provider(body->size(), "application/json",
                             [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               return sink.write(body->data() + offset, length);
                             });
  });

  server_->Get("/events", [this](const httplib::Request&, httplib::Response& res) {
    auto sub = hub_.subscribe();
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [sub](std::size_t, httplib::DataSink& sink) {
          std::string ready = EventHub::frame("ready", "{}");
          if (!sink.write(ready.data(), ready.size())) return false;
          while (!sub->closed()) {
            auto f = sub->next(kKeepAliveEvery);
            std::string out = f ? *f : std::string(sub->closed() ? "" : ": keep-alive\n\n");
            if (out.empty()) break;
            if (!sink.is_writable() || !sink.write(out.data(), out.size())) return false;
          }
          sink.done();
          return true;
        },
        [this, sub](bool) { hub_.unsubscribe(sub); });
  });

  add_test_hook("emit", [this](const json::Json& v) -> Result<json::Json> {
    if (!v.is_object() || !v.contains("event") || !v["event"].is_string()) {
      return fail("expected {\"event\": NAME, \"payload\": VALUE}");
    }
    hub_.emit(v["event"].get<std::string>(), v.contains("payload") ? v["payload"] : json::Json(nullptr));
    return json::Json(nullptr);
  });

  // File previews, on their own origin: only files inside the current scope, only with the token.
  assets_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (!loopback_host(req.get_header_value("Host"), asset_port_))
      return refuse(res, 403, "host not allowed");
    if (req.method != "GET" && req.method != "HEAD") return refuse(res, 405, nullptr);
    serve_scoped_file(req, res, asset_token_, asset_scope());
    return httplib::Server::HandlerResponse::Handled;
  });
}

std::string Bridge::page_policy() const {
  std::string assets = fmt::format("http://127.0.0.1:{}", asset_port_);
  return fmt::format(
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: {0}; "
      "media-src 'self' blob: {0}; frame-src {0}; connect-src 'self'; font-src 'self' data:; object-src 'none'; "
      "base-uri 'none'; form-action 'none'",
      assets);
}

void Bridge::set_asset_scope(AssetScope scope) {
  // Kept as configured: a folder is resolved when a file is asked for, so one that appears later
  // (or moves behind a link) is judged by what it is then.
  std::lock_guard lock(scope_mutex_);
  scope_ = std::move(scope);
}

AssetScope Bridge::asset_scope() {
  std::lock_guard lock(scope_mutex_);
  return scope_;
}

void Bridge::add_test_hook(const std::string& name, TestHook hook) {
  if (!options_.test_hooks) return;
  server_->Post("/__test/" + name, [hook = std::move(hook)](const httplib::Request& req, httplib::Response& res) {
    auto doc = json::read_json_text(req.body);
    auto answer = doc ? hook(doc->value) : Result<json::Json>(fail(doc.error()));
    if (!answer) {
      res.status = 400;
      res.set_content(answer.error(), "text/plain; charset=utf-8");
      return;
    }
    res.set_content(json::dump(*answer), "application/json");
  });
}

Status Bridge::bind() {
  if (options_.port > 0) {
    if (!server_->bind_to_port("127.0.0.1", options_.port)) {
      return fail(fmt::format("cannot listen on 127.0.0.1:{}", options_.port));
    }
    port_ = options_.port;
  } else {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return fail("cannot listen on 127.0.0.1");
  }
  asset_port_ = assets_->bind_to_any_port("127.0.0.1");
  if (asset_port_ <= 0) return fail("cannot listen on 127.0.0.1 for file previews");
  return {};
}

Status Bridge::start() {
  auto server = threads::start_joinable([this] { server_->listen_after_bind(); });
  if (!server) return fail(server.error());
  server_thread_ = std::move(*server);
  auto assets = threads::start_joinable([this] { assets_->listen_after_bind(); });
  if (!assets) {
    // A stop is lost before the accept loop runs: the one started is waited for first.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop();
    return fail(assets.error());
  }
  assets_thread_ = std::move(*assets);
  // stop() is a no-op until the accept loops run; wait for them so a quick stop cannot be lost.
  while (!server_->is_running() || !assets_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {};
}

void Bridge::stop() {
  hub_.close_all();
  if (server_) server_->stop();
  if (assets_) assets_->stop();
  if (server_thread_.joinable()) server_thread_.join();
  if (assets_thread_.joinable()) assets_thread_.join();
}

}  // namespace kestrune::shell
