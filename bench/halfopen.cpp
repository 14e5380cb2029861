// How long a page load takes while other local clients hold connections to the bridge without ever
// finishing a request head (a stuck tab, a port scanner, a client that opens sockets ahead of use).
//
//   bench_halfopen [N ...]      (default 0 100 300)
//
// For each N, a fresh bridge is started in this process, N connections are opened to it (half of
// them send nothing, half send the start of a request head and stop), and then the page is loaded
// the way the browser does: the document, every script and style it names, and the bootstrap, each
// on a connection of its own. Prints the wall time of that load and how many of the N connections
// the bridge had closed by the time it ended (the time taken to open them is shown too).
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

int open_stalled(int port, bool partial_head) {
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
  if (partial_head) {
    std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

// True when the server has closed the connection (or reset it).
bool closed_by_server(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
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

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {0, 100, 300};

  std::printf("%8s %10s %10s %9s %14s\n", "stalled", "opened ms", "load ms", "requests", "closed by then");
  for (int n : counts) {
    shell::EventHub hub;
    shell::Bridge bridge({}, hub, [](shell::CommandCall call) { call.reply.ok_null(); });
    if (!bridge.bind()) {
      std::fprintf(stderr, "cannot bind\n");
      return 1;
    }
    bridge.start();

    std::vector<int> stalled;
    auto opening = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      int fd = open_stalled(bridge.port(), i % 2 == 1);
      if (fd < 0) {
        std::fprintf(stderr, "could only open %d connections\n", i);
        break;
      }
      stalled.push_back(fd);
      // Paced a little, so that the connections are accepted as they come rather than dropped by a
      // full listen queue and retried a second later.
      usleep(1000);
    }
    double open_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - opening).count();

    auto start = std::chrono::steady_clock::now();
    Load load = load_page(bridge.port(), bridge.token());
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::size_t closed = 0;
    for (int fd : stalled) closed += closed_by_server(fd) ? 1 : 0;
    std::printf("%8d %10.1f %10.1f %9zu %14zu%s\n", n, open_ms, ms, load.requests, closed, load.ok ? "" : "  (a request failed)");
    std::fflush(stdout);

    for (int fd : stalled) ::close(fd);
    bridge.stop();
  }
  return 0;
}
