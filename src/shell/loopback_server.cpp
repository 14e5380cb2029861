#include "shell/loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <list>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/thread_start.hpp"
#include "shell/thread_pool.hpp"

namespace kestrune::shell {
namespace {

using Clock = std::chrono::steady_clock;

bool head_complete(const std::string& buffer) { return buffer.find("\r\n\r\n") != std::string::npos; }

// Waits for `events` on `fd` for up to `ms` milliseconds.
bool wait_for(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  auto until = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int left = static_cast<int>(std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count()));
    int n = ::poll(&p, 1, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (events == POLLOUT) return (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP));
    return true;  // readable, or closed / failed: the next read says which
  }
}

std::pair<std::string, int> address_of(int fd, bool peer) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0) return {"", 0};
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    return {text, ntohs(a->sin_port)};
  }
  if (addr.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    return {text, ntohs(a->sin6_port)};
  }
  return {"", 0};
}

// One connection as the library's parser reads it: first the bytes the waiting room already
// received, then the socket, with the server's read and write time-outs. Uses poll, so descriptors
// above FD_SETSIZE are fine.
//
// The library reads a body a few kilobytes at a time; each of those reads is served from a larger
// piece taken from the socket at once, so a pasted file of tens of megabytes costs hundreds of
// system calls instead of thousands. Bytes taken beyond the request are kept for the next one.
class ConnStream final : public httplib::Stream {
 public:
  static constexpr std::size_t kReadAhead = 64 * 1024;

  ConnStream(int fd, std::string buffered, int read_ms, int write_ms)
      : fd_(fd), buffer_(std::move(buffered)), read_ms_(read_ms), write_ms_(write_ms) {}

  bool is_readable() const override { return pos_ < buffer_.size() || wait_for(fd_, POLLIN, read_ms_); }
  bool is_writable() const override { return wait_for(fd_, POLLOUT, write_ms_); }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == buffer_.size() && size < kReadAhead) {
      // The room is taken once per connection and used again; the kept bytes are only what came.
      buffer_.resize(kReadAhead);
      ssize_t n = receive(buffer_.data(), kReadAhead);
      buffer_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      pos_ = 0;
      if (n <= 0) return n;
    }
    if (pos_ < buffer_.size()) {
      std::size_t n = std::min(size, buffer_.size() - pos_);
      std::copy_n(buffer_.data() + pos_, n, ptr);
      pos_ += n;
      return static_cast<ssize_t>(n);
    }
    return receive(ptr, size);
  }

  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      ssize_t n = ::send(fd_, ptr, size, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!wait_for(fd_, POLLOUT, write_ms_)) return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    std::tie(ip, port) = address_of(fd_, true);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    std::tie(ip, port) = address_of(fd_, false);
  }
  socket_t socket() const override { return fd_; }

  // What arrived beyond the request just served (a pipelined next request).
  std::string rest() const { return buffer_.substr(std::min(pos_, buffer_.size())); }

 private:
  ssize_t receive(char* ptr, size_t size) {
    for (;;) {
      ssize_t n = ::recv(fd_, ptr, size, MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!wait_for(fd_, POLLIN, read_ms_)) return -1;
    }
  }

  int fd_;
  std::string buffer_;
  std::size_t pos_ = 0;
  int read_ms_;
  int write_ms_;
};

int to_ms(time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); }

// Set by serve() while it serves a request on this thread: the answer's last look before it is
// written (the post-routing handler) notes there whether it ends its connection.
thread_local bool* t_last_answer = nullptr;

// Drops what has already arrived on a connection that is about to close unread: closed with unread
// bytes, a socket is reset, and a reset can overtake the answer on its way to the client. Whatever
// comes later meets the reset after the answer. Bounded, so a client that keeps sending cannot hold
// the worker here.
void drop_received(int fd) {
  char buf[16384];
  for (std::size_t dropped = 0; dropped < 1024 * 1024;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      dropped += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

// Ends a connection whose request no worker could take. With a reason (no thread could be started),
// the client hears it rather than a bare reset: the answer is small and written without waiting, on
// the thread that hands requests out, which must never block.
void refuse_unserved(int fd, const std::string& why) {
  if (!why.empty()) {
    const std::string answer =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
        std::to_string(why.size()) + "\r\nConnection: close\r\n\r\n" + why;
    [[maybe_unused]] auto n = ::send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    drop_received(fd);
  }
  ::close(fd);
}

}  // namespace

struct LoopbackServer::Conn {
  int fd = -1;
  std::string buffer;  // received, not yet parsed
  Clock::time_point deadline;
  std::size_t served = 0;  // requests answered on this connection
  // Answered for the last time: what still comes is read and dropped until the client stops.
  bool draining = false;
  std::size_t drained = 0;
};

// The library's task queue for one run of the accept loop: the accept loop hands each connection
// over here (enqueue runs the hand-off at once, which only queues the socket), a thread watches the
// waiting connections, and a pool of workers serves the requests.
class LoopbackServer::Front final : public httplib::TaskQueue {
 public:
  explicit Front(LoopbackServer& server)
      // The workers a burst of requests started beyond the kept ones end after two idle seconds.
      : server_(server),
        workers_(server.limits_.min_workers, std::max<std::size_t>(1, server.limits_.max_workers),
                 std::chrono::seconds(2)) {
    // The library listens with a backlog of 5: a burst of connections (a page opening several at
    // once on a busy machine) overflowed it, and each dropped connection waited a second for its
    // retry. Listening again on the bound socket only changes the backlog. Not on a socket that a
    // stop has already taken: its number may be another's by now.
    {
      std::lock_guard lock(server_.listen_mutex_);
      if (const int sock = server_.svr_sock_; sock != INVALID_SOCKET) ::listen(sock, SOMAXCONN);
    }
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
    // Without its watcher a front serves nothing: every connection is refused at once with the reason.
    if (auto started = threads::start_joinable([this] { run(); })) {
      thread_ = std::move(*started);
    } else {
      no_watcher_ = started.error();
      stopping_ = true;
    }
    std::lock_guard lock(server_.front_mutex_);
    server_.front_ = this;
  }

  ~Front() override {
    shutdown();
    ::close(epoll_);
    ::close(wake_);
  }

  void enqueue(std::function<void()> fn) override { fn(); }

  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      if (stopping_ && no_watcher_.empty()) return;
      stopping_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    workers_.shutdown();
    std::lock_guard lock(server_.front_mutex_);
    server_.front_ = nullptr;
  }

  // Into the waiting room; closed at once when the server is stopping.
  void admit(Conn conn) {
    {
      std::lock_guard lock(mutex_);
      if (!stopping_) {
        incoming_.push_back(std::move(conn));
        conn.fd = -1;
      }
    }
    if (conn.fd >= 0) {
      refuse_unserved(conn.fd, no_watcher_);
      return;
    }
    wake();
  }

  std::size_t waiting() const { return waiting_count_.load(); }

 private:
  struct Waiting {
    Conn conn;
    std::list<std::uint64_t>::iterator order;
  };

  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }

  void dispatch(Conn conn) {
    auto shared = std::make_shared<Conn>(std::move(conn));
    workers_.post({[this, shared] { server_.serve(std::move(*shared)); },
                   [shared](const std::string& why) { refuse_unserved(shared->fd, why); }});
  }

  void run() {
    std::unordered_map<std::uint64_t, Waiting> waiting;
    std::list<std::uint64_t> order;  // oldest first
    std::uint64_t next_id = 1;
    auto next_deadline = Clock::time_point::max();
    const auto& limits = server_.limits_;

    auto take = [&](std::uint64_t id) {
      auto it = waiting.find(id);
      Conn conn = std::move(it->second.conn);
      ::epoll_ctl(epoll_, EPOLL_CTL_DEL, conn.fd, nullptr);
      order.erase(it->second.order);
      waiting.erase(it);
      return conn;
    };
    auto drop = [&](std::uint64_t id) { ::close(take(id).fd); };

    auto add = [&](Conn conn) {
      if (!conn.draining && head_complete(conn.buffer)) {
        dispatch(std::move(conn));
        return;
      }
      // A full room lets go of an answered connection still being drained first (its answer is out),
      // then of the one waiting longest.
      while (waiting.size() >= limits.max_waiting && !order.empty()) {
        auto answered = std::find_if(order.begin(), order.end(),
                                     [&](std::uint64_t id) { return waiting.at(id).conn.draining; });
        drop(answered != order.end() ? *answered : order.front());
      }
      std::uint64_t id = next_id++;
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.u64 = id;
      if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, conn.fd, &ev) != 0) {
        ::close(conn.fd);
        return;
      }
      next_deadline = std::min(next_deadline, conn.deadline);
      order.push_back(id);
      waiting.emplace(id, Waiting{std::move(conn), std::prev(order.end())});
    };

    // Reads what has arrived: a whole head goes to a worker; a closed, failed or oversized one is
    // closed; otherwise it keeps waiting.
    auto pump = [&](std::uint64_t id) {
      auto it = waiting.find(id);
      if (it == waiting.end()) return;  // closed earlier in this round
      Conn& conn = it->second.conn;
      bool ended = false;
      if (conn.draining) {
        char chunk[65536];
        for (;;) {
          ssize_t n = ::recv(conn.fd, chunk, sizeof chunk, MSG_DONTWAIT);
          if (n > 0) {
            conn.drained += static_cast<std::size_t>(n);
            // Still sending: it may go on for as long again.
            conn.deadline = Clock::now() + limits.drain_wait;
            if (conn.drained > limits.max_drain) return drop(id);
            continue;
          }
          if (n < 0 && errno == EINTR) continue;
          if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return drop(id);
          return;
        }
      }
      while (!head_complete(conn.buffer) && conn.buffer.size() < limits.max_head) {
        char chunk[16384];
        ssize_t n = ::recv(conn.fd, chunk, std::min(sizeof chunk, limits.max_head - conn.buffer.size()), MSG_DONTWAIT);
        if (n > 0) {
          conn.buffer.append(chunk, static_cast<std::size_t>(n));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        break;
      }
      if (head_complete(conn.buffer)) {
        dispatch(take(id));
      } else if (ended || conn.buffer.size() >= limits.max_head) {
        drop(id);
      }
    };

    std::vector<epoll_event> events(64);
    for (;;) {
      int timeout = -1;
      if (!waiting.empty()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(next_deadline - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
      }
      int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout);
      if (n < 0) n = 0;
      // The wake-up is cleared before the incoming connections are taken: cleared after, it could
      // swallow the wake-up of a connection admitted in between, which would then wait unseen.
      std::uint64_t wakes;
      [[maybe_unused]] auto r = ::read(wake_, &wakes, sizeof wakes);

      std::vector<Conn> arrived;
      bool stop = false;
      {
        std::lock_guard lock(mutex_);
        arrived.swap(incoming_);
        stop = stopping_;
      }
      if (stop) {
        for (auto& c : arrived) ::close(c.fd);
        break;
      }
      for (auto& c : arrived) add(std::move(c));
      for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 != 0) pump(events[i].data.u64);
      }

      auto now = Clock::now();
      if (now >= next_deadline) {
        next_deadline = Clock::time_point::max();
        std::vector<std::uint64_t> expired;
        for (auto& [id, w] : waiting) {
          if (w.conn.deadline <= now) expired.push_back(id);
          else next_deadline = std::min(next_deadline, w.conn.deadline);
        }
        for (auto id : expired) drop(id);
      }
      waiting_count_.store(waiting.size());
    }
    while (!order.empty()) drop(order.front());
    waiting_count_.store(0);
  }

  LoopbackServer& server_;
  ThreadPool workers_;
  int epoll_ = -1;
  int wake_ = -1;
  std::mutex mutex_;
  std::vector<Conn> incoming_;
  bool stopping_ = false;
  std::atomic<std::size_t> waiting_count_{0};
  std::thread thread_;
  std::string no_watcher_;  // why the watcher could not be started
};

LoopbackServer::LoopbackServer(LoopbackLimits limits) : limits_(limits) {
  new_task_queue = [this] { return new Front(*this); };
  // The library's defaults (5 requests, 5 s) suit a server where a kept-alive connection holds a
  // worker thread; with them the page had to reconnect on every fifth request.
  set_keep_alive_max_count(limits_.keep_alive_requests);
  set_keep_alive_timeout(static_cast<time_t>(limits_.keep_alive_idle.count()));
  set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.get_header_value("Connection") != "close") return;
    res.headers.erase("Keep-Alive");  // the library adds it to every answer not already the last
    if (t_last_answer) *t_last_answer = true;
  });
}

void LoopbackServer::end_connection_after(httplib::Response& res) {
  res.set_header("Connection", "close");
}

LoopbackServer::~LoopbackServer() {
  if (stopped_sock_ >= 0) ::close(stopped_sock_);
}

void LoopbackServer::set_request_setup(std::function<void(httplib::Request&)> setup) { setup_ = std::move(setup); }

bool LoopbackServer::listen_after_bind() {
  {
    std::lock_guard lock(listen_mutex_);
    // Stopped before the loop could start: the socket is gone already.
    if (svr_sock_ == INVALID_SOCKET) return false;
    listen_entered_ = true;
  }
  const bool ok = httplib::Server::listen_after_bind();
  std::lock_guard lock(listen_mutex_);
  listen_ended_ = true;
  if (stopped_sock_ >= 0) ::close(std::exchange(stopped_sock_, -1));
  return ok;
}

void LoopbackServer::stop() {
  std::lock_guard lock(listen_mutex_);
  const int sock = svr_sock_.exchange(INVALID_SOCKET);
  if (sock == INVALID_SOCKET) return;
  // Wakes the accept loop, which then finds the socket taken and ends.
  ::shutdown(sock, SHUT_RDWR);
  if (listen_entered_ && !listen_ended_)
    stopped_sock_ = sock;
  else
    ::close(sock);
}

std::size_t LoopbackServer::waiting_count() const {
  std::lock_guard lock(front_mutex_);
  return front_ ? front_->waiting() : 0;
}

bool LoopbackServer::process_and_close_socket(socket_t sock) {
  Front* front = nullptr;
  {
    std::lock_guard lock(front_mutex_);
    front = front_;
  }
  if (!front) {
    ::close(sock);
    return false;
  }
  // An answer goes out in more than one write (head, then body): without this the second write
  // waits for the client's delayed acknowledgement, some 40 ms on every kept-alive request.
  int one = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  front->admit(Conn{sock, {}, Clock::now() + limits_.head_wait, 0});
  return true;
}

void LoopbackServer::serve(Conn conn) {
  ConnStream stream(conn.fd, std::move(conn.buffer), to_ms(read_timeout_sec_, read_timeout_usec_),
                    to_ms(write_timeout_sec_, write_timeout_usec_));
  bool last = conn.served + 1 >= keep_alive_max_count_ || svr_sock_ == INVALID_SOCKET;
  bool client_closed = false;
  bool last_answer = false;
  t_last_answer = &last_answer;
  bool ok = process_request(stream, last, client_closed, setup_);
  t_last_answer = nullptr;
  ++conn.served;
  if (last_answer) {
    // The request may not have been read to its end: the answer is followed by the end of the
    // connection (a FIN after it), and what the client still sends is read and dropped in the waiting
    // room (no worker waits for it) until it stops; see LoopbackLimits::drain_wait.
    ::shutdown(conn.fd, SHUT_WR);
    Front* front = nullptr;
    {
      std::lock_guard lock(front_mutex_);
      front = front_;
    }
    if (front) {
      conn.buffer.clear();
      conn.draining = true;
      conn.deadline = Clock::now() + limits_.drain_wait;
      front->admit(std::move(conn));
      return;
    }
    drop_received(conn.fd);
    ::close(conn.fd);
    return;
  }
  if (ok && !last && !client_closed && svr_sock_ != INVALID_SOCKET) {
    conn.buffer = stream.rest();
    conn.deadline = Clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
    Front* front = nullptr;
    {
      std::lock_guard lock(front_mutex_);
      front = front_;
    }
    if (front) {
      front->admit(std::move(conn));
      return;
    }
  }
  ::shutdown(conn.fd, SHUT_RDWR);
  ::close(conn.fd);
}

}  // namespace kestrune::shell
