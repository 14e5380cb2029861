// The loopback listeners' server: waiting connections cost no worker, requests on one connection
// (kept alive, pipelined, or arriving in pieces) are all answered, and the waiting room is bounded.
#include "shell/loopback_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "shell/asset_files.hpp"
#include "shell/assets.hpp"

namespace kestrune::shell {
namespace {

class Running {
 public:
  explicit Running(LoopbackLimits limits) : server(limits) {
    server.Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
    // Refused from its head alone, as the bridge refuses a stranger.
    server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
      if (req.path != "/refused") return httplib::Server::HandlerResponse::Unhandled;
      res.status = 403;
      res.set_content("refused", "text/plain");
      LoopbackServer::end_connection_after(res);
      return httplib::Server::HandlerResponse::Handled;
    });
    server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("got:" + req.body, "text/plain");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    // Bounded like every wait of the tests: a loop that never starts aborts with its reason.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1); !server.is_running();) {
      if (std::chrono::steady_clock::now() > until) {
        std::fprintf(stderr, "the loopback server under test did not start listening within 60 s\n");
        std::abort();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~Running() {
    server.stop();
    thread.join();
  }
  // Waits until the waiting room holds `n` connections.
  bool waiting_reaches(std::size_t n) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (server.waiting_count() != n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  }

  LoopbackServer server;
  int port = 0;
  std::thread thread;
};

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

void send_text(int fd, const std::string& s) { ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }

// Reads until `marker` has been seen `times` times or the connection ends; gives what was read.
std::string read_until(int fd, const std::string& marker, int times) {
  std::string got;
  auto count = [&] {
    int n = 0;
    for (auto p = got.find(marker); p != std::string::npos; p = got.find(marker, p + 1)) ++n;
    return n;
  };
  while (count() < times) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// Waits for the server to close the connection (reading and dropping what comes first).
bool closed_by_server(int fd) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

bool still_open(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

TEST(LoopbackServer, AnswersEveryRequestHoweverItArrives) {
  Running r({.max_workers = 1});
  const std::string get = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string post = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n";
  struct Step {
    std::string send;
    int answers;  // answers to read after sending this
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string marker;  // in each answer's body
  };
  const std::vector<Case> cases = {
      {"head in pieces", {{"GET /hel", 0}, {"lo HTTP/1.1\r\nHo", 0}, {"st: x\r\n", 0}, {"\r\n", 1}}, "hello"},
      {"two requests at once", {{get + get, 2}}, "hello"},
      {"one after another on the kept connection", {{get, 1}, {get, 1}, {get, 1}}, "hello"},
      {"body with the head", {{post + "abc", 1}}, "got:abc"},
      {"body after the head", {{post, 0}, {"ab", 0}, {"c", 1}}, "got:abc"},
      {"a request after a body", {{post + "abc" + get, 2}}, "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connect_to(r.port);
    for (const auto& step : c.steps) {
      send_text(fd, step.send);
      if (step.answers == 0) continue;
      std::string got = read_until(fd, c.marker, step.answers);
      int seen = 0;
      for (auto p = got.find("HTTP/1.1 200"); p != std::string::npos; p = got.find("HTTP/1.1 200", p + 1)) ++seen;
      EXPECT_EQ(seen, step.answers) << got;
    }
    ::close(fd);
  }
}

TEST(LoopbackServer, WaitingConnectionsHoldNoWorker) {
  // One worker, and more silent or half-sent connections than that: the request still goes through.
  // A head wait far longer than any slow machine needs, so that only the server's own choices close them.
  Running r({.max_workers = 1, .max_waiting = 64, .head_wait = std::chrono::minutes(10)});
  std::vector<int> stalled;
  for (int i = 0; i < 40; ++i) {
    stalled.push_back(connect_to(r.port));
    if (i % 2) send_text(stalled.back(), "GET /hello HTTP/1.1\r\nHost: x\r\n");
  }
  ASSERT_TRUE(r.waiting_reaches(40));
  httplib::Client cl("127.0.0.1", r.port);
  cl.set_read_timeout(60, 0);
  auto res = cl.Get("/hello");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "hello");
  for (int fd : stalled) {
    EXPECT_TRUE(still_open(fd));
    ::close(fd);
  }
}

TEST(LoopbackServer, TheWaitingRoomIsBounded) {
  Running r({.max_waiting = 4, .head_wait = std::chrono::minutes(10), .max_head = 1024});
  std::vector<int> stalled;
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(connect_to(r.port));
    // One at a time, so that which is oldest is known.
    ASSERT_TRUE(r.waiting_reaches(i + 1));
  }
  // Each newcomer to a full room makes the one that waited longest leave; the newest four wait on.
  stalled.push_back(connect_to(r.port));
  EXPECT_TRUE(closed_by_server(stalled[0]));
  stalled.push_back(connect_to(r.port));
  EXPECT_TRUE(closed_by_server(stalled[1]));
  EXPECT_EQ(r.server.waiting_count(), 4u);
  for (int i = 2; i < 6; ++i) EXPECT_TRUE(still_open(stalled[i])) << i;

  // A head that outgrows the limit without ending is not waited for.
  int big = connect_to(r.port);
  send_text(big, "GET /hello HTTP/1.1\r\nX: " + std::string(2000, 'a'));
  EXPECT_TRUE(closed_by_server(big));
  ::close(big);
  for (int fd : stalled) ::close(fd);
}

// An answer given from the head alone ends its connection, but what the client still sends is read
// and dropped until it stops: a client that writes its whole body first, as a browser does, then
// reads the answer, and nothing resets the connection under its writes. Such an answered connection
// is the first one a full waiting room lets go.
TEST(LoopbackServer, AnAnsweredBodyIsDrainedAndItsConnectionIsTheFirstAFullRoomLetsGo) {
  Running r({.max_waiting = 2, .head_wait = std::chrono::minutes(10), .max_drain = std::size_t{4} << 30});
  const int idle = connect_to(r.port);
  ASSERT_TRUE(r.waiting_reaches(1));

  const int writer = connect_to(r.port);
  const std::size_t body = 16u << 20;
  send_text(writer,
            "POST /refused HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body) + "\r\n\r\n");
  const std::string block(1 << 20, 'x');
  for (std::size_t sent = 0; sent < body; sent += block.size()) {
    ASSERT_EQ(::send(writer, block.data(), block.size(), MSG_NOSIGNAL), ssize_t(block.size()))
        << "the write failed after " << sent << " bytes: " << std::strerror(errno);
  }
  const std::string answer = read_until(writer, "refused", 1);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 ")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nrefused")) << answer;
  ASSERT_TRUE(r.waiting_reaches(2));

  // A newcomer to the full room: the drained connection goes, the idle one waits on and is served.
  const int newcomer = connect_to(r.port);
  ASSERT_TRUE(r.waiting_reaches(2));
  // Once the newcomer is in, what the writer still sends meets a reset; drained, all 4 GiB would pass.
  bool refused = false;
  for (int i = 0; i < 4096 && !refused; ++i)
    refused = ::send(writer, block.data(), block.size(), MSG_NOSIGNAL) < 0;
  EXPECT_TRUE(refused) << "the drained connection was not let go";
  EXPECT_TRUE(still_open(idle));
  send_text(idle, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(read_until(idle, "hello", 1).ends_with("hello"));
  for (int fd : {idle, writer, newcomer}) ::close(fd);
}

TEST(LoopbackServer, AHeadNotSentInTimeIsDropped) {
  Running r({.head_wait = std::chrono::milliseconds(1)});
  int fd = connect_to(r.port);
  send_text(fd, "GET /hello HTTP/1.1\r\n");
  EXPECT_TRUE(closed_by_server(fd));
  ::close(fd);
}

TEST(LoopbackServer, StoppingClosesWaitingConnections) {
  auto r = std::make_unique<Running>(LoopbackLimits{});
  int fd = connect_to(r->port);
  ASSERT_TRUE(r->waiting_reaches(1));
  r.reset();
  EXPECT_TRUE(closed_by_server(fd));
  ::close(fd);
}

TEST(PreviewRanges, ClampOrRefuse) {
  struct Case {
    std::int64_t first, last;
    std::uint64_t size;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> want;  // offset, length
  };
  const std::vector<Case> cases = {
      {2, 4, 10, {{2, 3}}},     {0, 0, 10, {{0, 1}}},   {7, -1, 10, {{7, 3}}},   {5, 999, 10, {{5, 5}}},
      {-1, 3, 10, {{7, 3}}},    {-1, 50, 10, {{0, 10}}}, {9, 9, 10, {{9, 1}}},    {10, -1, 10, std::nullopt},
      {20, 30, 10, std::nullopt}, {-1, 0, 10, std::nullopt}, {0, -1, 0, std::nullopt}, {-1, 5, 0, std::nullopt},
      {4, 2, 10, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + "," + std::to_string(c.last) + " of " + std::to_string(c.size));
    auto got = satisfiable_range(c.first, c.last, c.size);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->offset, c.want->first);
      EXPECT_EQ(got->length, c.want->second);
    }
  }
}

TEST(PreviewTypes, DocumentsThatCanRunScript) {
  for (const char* t : {"text/html; charset=utf-8", "image/svg+xml", "application/xml", "text/xml",
                        "application/xhtml+xml"}) {
    EXPECT_TRUE(runs_as_document(t)) << t;
  }
  for (const char* t : {"text/plain; charset=utf-8", "image/png", "application/json", "application/xml-dtd",
                        "text/htmlx", "application/pdf"}) {
    EXPECT_FALSE(runs_as_document(t)) << t;
  }
}

// The type of a file is read from its own name; the white space a name ends with is no part of it.
TEST(PreviewTypes, ReadFromTheNameWithoutTheWhiteSpaceItEndsWith) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"twin.txt", "text/plain; charset=utf-8"},
      {"twin.txt ", "text/plain; charset=utf-8"},
      {"twin.txt \t\n", "text/plain; charset=utf-8"},
      {"pic.PNG\xC2\xA0", "image/png"},                       // a no-break space
      {"page.html\xE3\x80\x80", "text/html; charset=utf-8"},  // an ideographic space: still a document
      {" notes.md", "text/markdown; charset=utf-8"},
      {"/w/a.txt/ ", "application/octet-stream"},
      {"a.txt\xFF", "application/octet-stream"},
      {"a.txt\xC0\xA0", "application/octet-stream"},  // an overlong space is no character
      {"a.txt\xA0", "application/octet-stream"},
      {"a.txt\xEF\xBB\xBF", "application/octet-stream"},
      {" ", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(mime_type(name), type) << name;
}

}  // namespace
}  // namespace kestrune::shell
