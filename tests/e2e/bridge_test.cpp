// The bridge's access rules and its event stream.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.hpp"

namespace kestrune::e2e {
namespace {

TEST(Bridge, RefusesRequestsThatDoNotComeFromThePage) {
  Kestrune app;
  const std::string host = "127.0.0.1:" + std::to_string(app.port());
  struct Case {
    const char* name;
    httplib::Headers headers;
    const char* content_type;
  };
  const std::vector<Case> cases = {
      {"no token", {}, "application/json"},
      {"wrong token", {{"X-Kestrune-Token", std::string(64, 'a')}}, "application/json"},
      {"short token", {{"X-Kestrune-Token", app.token().substr(0, 10)}}, "application/json"},
      {"foreign host", {{"X-Kestrune-Token", app.token()}, {"Host", "evil.test:" + std::to_string(app.port())}},
       "application/json"},
      {"foreign origin", {{"X-Kestrune-Token", app.token()}, {"Origin", "http://evil.test"}}, "application/json"},
      {"origin on another port", {{"X-Kestrune-Token", app.token()}, {"Origin", "http://127.0.0.1:1"}},
       "application/json"},
      {"not JSON", {{"X-Kestrune-Token", app.token()}}, "text/plain"},
      // Bytes as the body itself pass the same checks as JSON.
      {"bytes without token", {}, "application/octet-stream"},
      {"bytes from a foreign origin",
       {{"X-Kestrune-Token", app.token()}, {"Origin", "http://evil.test"}},
       "application/octet-stream"},
      {"bytes for a foreign host",
       {{"X-Kestrune-Token", app.token()}, {"Host", "evil.test:" + std::to_string(app.port())}},
       "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cl = app.client();
    auto res = cl.Post("/ipc/get_status", c.headers, "{}", c.content_type);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
  }
  // The same request with the right token, host and origin goes through.
  auto cl = app.client();
  httplib::Headers good = {{"X-Kestrune-Token", app.token()}, {"Origin", "http://localhost:" + std::to_string(app.port())}};
  auto res = cl.Post("/ipc/get_status", good, "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(Json::parse(res->body)["ok"], true);

  // Answers are sent as they are even to a client that takes Brotli: compressing a long answer at
  // the library's highest quality cost seconds over loopback.
  httplib::Headers br = good;
  br.emplace("Accept-Encoding", "br, gzip");
  cl.set_decompress(false);
  res = cl.Post("/ipc/get_status", br, "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_FALSE(res->has_header("Content-Encoding"));
  EXPECT_EQ(Json::parse(res->body)["ok"], true);

  // The page is served without a token; the bootstrap and events need one.
  auto page = cl.Get("/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_TRUE(page->has_header("Content-Security-Policy"));
  EXPECT_EQ(cl.Get("/bootstrap")->status, 403);
  auto boot = cl.Get("/bootstrap", app.auth());
  ASSERT_TRUE(boot);
  EXPECT_TRUE(std::regex_match(Json::parse(boot->body)["asset_base"].get<std::string>(),
                               std::regex(R"(http://127\.0\.0\.1:\d+/[0-9a-f]{64}/)")));
}

TEST(Bridge, HostNamesAreComparedWithoutCase) {
  Kestrune app;
  const std::string port = std::to_string(app.port());
  for (const std::string& host : {"LOCALHOST:" + port, "LocalHost:" + port, "localhost:" + port, "127.0.0.1:" + port}) {
    SCOPED_TRACE(host);
    auto headers = app.auth();
    headers.emplace("Host", host);
    auto res = app.client().Post("/ipc/get_status", headers, "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  for (const std::string& host : {"LOCALHOST.evil:" + port, "localhost:" + std::to_string(app.port() + 1)}) {
    SCOPED_TRACE(host);
    auto headers = app.auth();
    headers.emplace("Host", host);
    auto res = app.client().Post("/ipc/get_status", headers, "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
  }
}

TEST(Bridge, ABodyThatIsNotJsonGetsTheEnvelope) {
  Kestrune app;
  for (const char* body : {"{not json", "", "{\"a\":1} trailing"}) {
    SCOPED_TRACE(body);
    auto r = app.invoke_raw("get_status", body);  // throws unless the answer is 200 with an envelope
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.error.empty());
  }
}

// Connects to the bridge; with `partial`, sends the start of a request head and never the rest.
int stalled_connection(int port, bool partial) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  if (partial) {
    std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    EXPECT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  }
  return fd;
}

TEST(Bridge, StalledConnectionsDoNotHoldUpThePage) {
  Kestrune app;
  std::vector<int> stalled;
  for (int i = 0; i < 300; ++i) stalled.push_back(stalled_connection(app.port(), i % 2 == 1));
  // The page loads while all of them are still open: nothing had to time out to make room. (The
  // long client time-out lets a server that makes room only by timing out answer in the end, so
  // that what fails then is the check below.)
  auto cl = app.client();
  cl.set_read_timeout(120, 0);
  auto page = cl.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  auto boot = cl.Get("/bootstrap", app.auth());
  ASSERT_TRUE(boot);
  EXPECT_EQ(boot->status, 200);
  EXPECT_TRUE(app.invoke("get_status").ok);
  std::size_t closed = 0;
  for (int fd : stalled) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) != 0) ++closed;
    ::close(fd);
  }
  EXPECT_EQ(closed, 0u);
}

// Reads one whole answer (head and a body of Content-Length bytes) from a connection; empty when the
// connection ended first. `pending` keeps what arrived beyond it.
std::string read_answer(int fd, std::string& pending) {
  auto whole = [&]() -> std::size_t {
    auto end = pending.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    std::string head = pending.substr(0, end);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto at = head.find("\r\ncontent-length:");
    std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 17));
    return pending.size() >= end + 4 + length ? end + 4 + length : 0;
  };
  std::size_t n;
  while ((n = whole()) == 0) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) return {};
    char buf[8192];
    ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got <= 0) return {};
    pending.append(buf, static_cast<std::size_t>(got));
  }
  std::string answer = pending.substr(0, n);
  pending.erase(0, n);
  return answer;
}

void send_all(int fd, const std::string& s) {
  ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
}

// The page keeps its connections for as long as it likes: none is closed after some number of
// requests, and connections idling between requests, however many, hold no worker from the others.
TEST(Bridge, KeptAliveConnectionsServeEveryRequest) {
  Kestrune app;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(app.port()) + "\r\n";
  const std::string token = "X-Kestrune-Token: " + app.token() + "\r\n";
  const std::string command = "POST /ipc/get_status HTTP/1.1\r\n" + host + token +
                              "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  const std::string bootstrap = "GET /bootstrap HTTP/1.1\r\n" + host + token + "\r\n";
  const std::string page = "GET / HTTP/1.1\r\n" + host + "\r\n";

  // More idle kept-alive connections than the bridge has workers, each after one answer.
  std::vector<int> idle;
  for (int i = 0; i < 120; ++i) {
    idle.push_back(stalled_connection(app.port(), false));
    send_all(idle.back(), bootstrap);
    std::string pending;
    ASSERT_NE(read_answer(idle.back(), pending), "") << i;
  }

  int fd = stalled_connection(app.port(), false);
  std::string pending;
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    send_all(fd, i % 5 == 3 ? page : i % 5 == 4 ? bootstrap : command);
    std::string answer = read_answer(fd, pending);
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer.substr(0, 200);
    std::string lower = answer.substr(0, answer.find("\r\n\r\n"));
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(lower.find("connection: close"), std::string::npos);
    if (i % 5 < 3) EXPECT_NE(answer.find("{\"ok\":true,"), std::string::npos);
  }
  // Still open: no answer said it was the last, and nothing closed the connection after it.
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  ::close(fd);
  std::size_t closed = 0;
  for (int c : idle) {
    pollfd q{c, POLLIN, 0};
    if (::poll(&q, 1, 0) != 0) ++closed;
    ::close(c);
  }
  EXPECT_EQ(closed, 0u);
}

// Whether the server has ended the connection: its end (or a reset) once what it sent is read.
bool ended_by_server(int fd, std::string& pending) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kPatienceMs) <= 0) return false;
    char buf[8192];
    ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got <= 0) return true;
    pending.append(buf, static_cast<std::size_t>(got));
  }
}

// A refusal comes from the request's head alone, before any of its body is read, and ends its
// connection. Here strangers announce bodies they never finish and keep them coming a byte at a
// time, so that a server waiting for the bodies would hold a worker for each for as long as they
// like; there are more of them than the bridge has workers. Each is told why at once, and the page's
// requests are answered while they all still hold their connections open.
TEST(Bridge, RefusalsComeFromTheHeadAloneAndEndTheirConnection) {
  Kestrune app;
  const std::string port = std::to_string(app.port());
  const std::string host = "Host: 127.0.0.1:" + port + "\r\n";
  const std::string token = "X-Kestrune-Token: " + app.token() + "\r\n";
  const std::string stale = "X-Kestrune-Token: " + std::string(64, 'a') + "\r\n";
  // A head announcing a megabyte of body, and the start of that body.
  auto post = [&](const std::string& head, const std::string& type) {
    return "POST /ipc/get_status HTTP/1.1\r\n" + head + "Content-Type: " + type +
           "\r\nContent-Length: 1048576\r\n\r\n{\"padding\":\"" + std::string(1000, 'x');
  };
  struct Case {
    const char* name;
    std::string request;
    const char* answer;  // the status line's start and the text after the head
  };
  const std::vector<Case> cases = {
      {"no key", post(host, "application/json"), "token required"},
      {"stale key", post(host + stale, "application/json"), "token required"},
      {"stale key, bytes", post(host + stale, "application/octet-stream"), "token required"},
      {"foreign origin", post(host + token + "Origin: http://evil.test\r\n", "application/json"),
       "origin not allowed"},
      {"foreign host", post("Host: evil.test:" + port + "\r\n" + token, "application/json"),
       "host not allowed"},
      {"not JSON", post(host + token, "text/plain"), "JSON body required"},
      {"chunked, stale key",
       "POST /ipc/get_status HTTP/1.1\r\n" + host + stale +
           "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n{\"padding\":\"" +
           std::string(1000, 'x'),
       "token required"},
  };
  struct Stranger {
    const Case* c;
    int fd;
  };
  std::vector<Stranger> strangers;
  for (std::size_t i = 0; i < 140; ++i) {
    strangers.push_back({&cases[i % cases.size()], stalled_connection(app.port(), false)});
    send_all(strangers.back().fd, strangers.back().c->request);
  }
  // A byte of body on each now and then: not a wait for anything, the pace of a slow client, which
  // keeps a server that reads the bodies from ever timing them out.
  std::mutex mutex;
  std::condition_variable stop_changed;
  bool stop = false;
  std::thread trickle([&] {
    std::unique_lock lock(mutex);
    while (!stop_changed.wait_for(lock, std::chrono::milliseconds(200), [&] { return stop; })) {
      for (const auto& s : strangers) ::send(s.fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  });

  // The page's requests, answered within a cap far beyond the time they take.
  auto cl = app.client();
  cl.set_read_timeout(kPatienceMs / 1000, 0);
  auto page = cl.Get("/");
  auto command = cl.Post("/ipc/get_status", app.auth(), "{}", "application/json");
  {
    std::lock_guard lock(mutex);
    stop = true;
  }
  stop_changed.notify_all();
  trickle.join();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  ASSERT_TRUE(command);
  EXPECT_EQ(command->status, 200);
  EXPECT_EQ(Json::parse(command->body)["ok"], true);

  for (const auto& s : strangers) {
    SCOPED_TRACE(s.c->name);
    std::string pending;
    std::string refused = read_answer(s.fd, pending);
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 403 ")) << refused.substr(0, 200);
    EXPECT_TRUE(refused.ends_with(std::string("\r\n\r\n") + s.c->answer)) << refused;
    std::string head = refused.substr(0, refused.find("\r\n\r\n"));
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(head.find("\r\nconnection: close"), std::string::npos) << head;
    EXPECT_EQ(head.find("keep-alive"), std::string::npos) << head;
    // Nothing more: the body was never taken for another request.
    EXPECT_TRUE(ended_by_server(s.fd, pending));
    EXPECT_EQ(pending, "");
    ::close(s.fd);
  }
}

// An answer that comes before the request's body has all been sent reaches a client that goes on
// writing, as a browser's fetch does: it writes the whole body and only then reads. Nothing resets
// the connection under its write, so it gets the answer rather than a failed write: a stranger's
// refusal from the head alone, the page with a stale key pasting a file, and a paste the command
// refuses from its announced size before reading any of it.
TEST(Bridge, AnAnswerGivenBeforeTheBodyReachesAClientStillWriting) {
  Kestrune app;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(app.port()) + "\r\n";
  const std::string token = "X-Kestrune-Token: " + app.token() + "\r\n";
  const std::string stale = "X-Kestrune-Token: " + std::string(64, 'a') + "\r\n";
  const std::string over = Json{{"name", "big.bin"}, {"size", 65u * 1024 * 1024}}.dump();
  struct Case {
    const char* name;
    std::string head;
    std::size_t size;
    const char* status;
    std::string answer;  // the text after the head
  };
  const std::vector<Case> cases = {
      {"stale key, a pasted file", host + stale + "Content-Type: application/octet-stream\r\n", 48u << 20,
       "HTTP/1.1 403 ", "token required"},
      {"stale key, JSON", host + stale + "Content-Type: application/json\r\n", 24u << 20, "HTTP/1.1 403 ",
       "token required"},
      {"the key, not JSON", host + token + "Content-Type: text/plain\r\n", 24u << 20, "HTTP/1.1 403 ",
       "JSON body required"},
      {"a paste over the limit",
       host + token + "Content-Type: application/octet-stream\r\nX-Kestrune-Args: " + over + "\r\n",
       65u << 20, "HTTP/1.1 200 ",
       R"({"ok":false,"error":"Файл больше 64 МБ — приложите его кнопкой со скрепкой"})"},
  };
  const std::string block(1 << 20, 'x');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = stalled_connection(app.port(), false);
    // Each write may wait while the other side is busy, within the tests' patience.
    timeval patience{kPatienceMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    send_all(fd, "POST /ipc/import_bytes HTTP/1.1\r\n" + c.head +
                     "Content-Length: " + std::to_string(c.size) + "\r\n\r\n");
    std::size_t sent = 0;
    int failure = 0;
    while (sent < c.size) {
      const ssize_t n = ::send(fd, block.data(), std::min(block.size(), c.size - sent), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failure = errno;
        break;
      }
      sent += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(failure, 0) << "the write failed after " << sent << " bytes: " << std::strerror(failure);
    std::string pending;
    const std::string answer = read_answer(fd, pending);
    EXPECT_TRUE(answer.starts_with(c.status)) << answer.substr(0, 200);
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.answer)) << answer;
    ::close(fd);
  }
  // The bridge still answers the page.
  EXPECT_TRUE(app.invoke("get_status").ok);
}

TEST(Bridge, EventsReachEverySubscriberInEmissionOrder) {
  Kestrune app;
  EventStream a(app), b(app);
  ASSERT_TRUE(a.wait_ready());
  ASSERT_TRUE(b.wait_ready());
  const int n = 50;
  // Emitted from several connections at once, then checked against one order seen by both.
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      auto cl = app.client();
      for (int i = 0; i < n / 2; ++i) {
        Json body = {{"event", "probe"}, {"payload", {{"sender", t}, {"i", i}, {"text", "ё\n\"x\""}}}};
        cl.Post("/__test/emit", app.auth(), body.dump(), "application/json");
      }
    });
  }
  for (auto& s : senders) s.join();
  // Only the probes: a status the start-up's own jobs send late (as on a loaded machine) may come
  // between them.
  auto probes = [n](EventStream& events) {
    EXPECT_TRUE(events.wait_event("probe", {}, 2 * n - 1));
    std::vector<EventStream::Frame> out;
    for (auto& f : events.wait_frames(0)) {
      if (f.event == "probe") out.push_back(f);
    }
    return out;
  };
  auto fa = probes(a);
  auto fb = probes(b);
  ASSERT_EQ(fa.size(), static_cast<std::size_t>(2 * n));
  ASSERT_EQ(fb.size(), fa.size());
  std::map<int, int> last;
  for (std::size_t i = 0; i < fa.size(); ++i) {
    EXPECT_EQ(fa[i].data, fb[i].data);
    Json p = Json::parse(fa[i].data);
    EXPECT_EQ(p["text"], "ё\n\"x\"");
    // Each sender's events keep the order in which it sent them.
    int s = p["sender"], k = p["i"];
    if (last.contains(s)) EXPECT_EQ(k, last[s] + 1);
    last[s] = k;
  }
}

TEST(Bridge, TestHooksExistOnlyWhenAsked) {
  for (bool hooks : {true, false}) {
    Kestrune app({.test_hooks = hooks});
    auto cl = app.client();
    auto res = cl.Post("/__test/emit", app.auth(), R"({"event":"x"})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, hooks ? 200 : 404);
  }
}

}  // namespace
}  // namespace kestrune::e2e
