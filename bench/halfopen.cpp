// How long a page load takes while other local clients hold connections to the bridge without ever
// finishing a request (a stuck tab, a port scanner, a client that opens sockets ahead of use, a
// stranger that posts without the key and stops halfway through its body).
//
//   bench_halfopen [N ...]      (default 0 100 300)
//
// For each N and each kind of stalled client, a fresh bridge is started in this process and N
// connections are opened to it: "heads" (half of them send nothing, half send the start of a
// request head and stop) or "bodies" (each sends a whole command request without the key, with a
// Content-Length, and only part of that body). Then the page is loaded the way the browser does:
// the document, every script and style it names, and the bootstrap, each on a connection of its
// own. Prints the wall time of that load and how many of the N connections the bridge had closed by
// the time it ended (the time taken to open them is shown too).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "shell/bridge.hpp"
#include "shell/events.hpp"

using namespace kestrune;

namespace {

enum class Stall { Silent, PartialHead, PartialBody };

int open_stalled(int port, Stall stall) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  std::string sent;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (stall == Stall::PartialHead) sent = "GET / HTTP/1.1\r\n" + host;
  if (stall == Stall::PartialBody) {
    sent = "POST /ipc/get_status HTTP/1.1\r\n" + host +
           "Content-Type: application/json\r\nContent-Length: 4096\r\n\r\n{\"padding\":\"" +
           std::string(1000, 'x');
  }
  if (!sent.empty() && ::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the server has closed the connection (or reset it), after whatever answer it sent.
bool closed_by_server(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

struct Load {
  bool ok = true;
  std::size_t requests = 0;
};

Load load_page(int port, const std::string& token) {
  Load out;
  auto get = [&](const std::string& path, const httplib::Headers& headers) -> std::string {
    httplib::Client cl("127.0.0.1", port);
    cl.set_keep_alive(false);
    cl.set_read_timeout(120, 0);
    auto res = cl.Get(path, headers);
    ++out.requests;
    if (!res || res->status != 200) {
      out.ok = false;
      return {};
    }
    return res->body;
  };
  std::string page = get("/", {});
  static const std::regex asset_ref(R"re((?:src|href)="(/assets/[^"]+)")re");
  for (std::sregex_iterator it(page.begin(), page.end(), asset_ref), end; it != end; ++it) get((*it)[1], {});
  get("/bootstrap", {{"X-Kestrune-Token", token}});
  return out;
}

// One row: a fresh bridge, `n` stalled connections of the kind, then the page load. False when the
// bridge cannot listen.
bool measure(const char* kind, bool bodies, int n) {
  shell::EventHub hub;
  shell::Bridge bridge({}, hub, [](shell::CommandCall call) { call.reply.ok_null(); });
  if (!bridge.bind()) return false;
  bridge.start();

  std::vector<int> stalled;
  auto opening = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    Stall stall = bodies ? Stall::PartialBody : (i % 2 == 1 ? Stall::PartialHead : Stall::Silent);
    int fd = open_stalled(bridge.port(), stall);
    if (fd < 0) {
      std::fprintf(stderr, "could only open %d connections\n", i);
      break;
    }
    stalled.push_back(fd);
    // Paced a little, so that the connections are accepted as they come rather than dropped by a
    // full listen queue and retried a second later.
    usleep(1000);
  }
  double open_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - opening).count();

  auto start = std::chrono::steady_clock::now();
  Load load = load_page(bridge.port(), bridge.token());
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::size_t closed = 0;
  for (int fd : stalled) closed += closed_by_server(fd) ? 1 : 0;
  std::printf("%8s %8d %10.1f %10.1f %9zu %14zu%s\n", kind, n, open_ms, ms, load.requests, closed,
              load.ok ? "" : "  (a request failed)");
  std::fflush(stdout);

  for (int fd : stalled) ::close(fd);
  bridge.stop();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {0, 100, 300};

  std::printf("%8s %8s %10s %10s %9s %14s\n", "kind", "stalled", "opened ms", "load ms", "requests",
              "closed by then");
  for (bool bodies : {false, true}) {
    for (int n : counts) {
      if (!measure(bodies ? "bodies" : "heads", bodies, n)) {
        std::fprintf(stderr, "cannot bind\n");
        return 1;
      }
    }
  }
  return 0;
}
