#pragma once
// An HTTP server for our loopback listeners that spends a worker thread on a connection only while
// a request is being served.
//
// The library's own model gives every accepted connection a worker for its whole life, waiting
// included: a few hundred local sockets that never finish a request head (a stuck client, a port
// scanner, a browser's speculative connections) took every worker until the read time-out freed
// them, and the page waited behind them. Here, connections waiting for a request head (new ones,
// and kept-alive ones between requests) sit in one waiting room watched by a single thread. Only a
// connection whose head has arrived whole goes to a worker, which serves that one request with the
// library's parser and routes and then hands the connection back.
//
// All local peers share 127.0.0.1, so a limit per peer would lock the page out along with the
// clients it is meant to stop; the waiting room is bounded as a whole instead, and when full it
// closes the connection that has waited longest (whoever it belongs to, its cost is a reconnect).
#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace kestrune::shell {

struct LoopbackLimits {
  // Requests served at once (an event stream or a long command holds one for its duration).
  std::size_t max_workers = 96;
  // Workers kept when idle; the others end after two idle seconds.
  std::size_t min_workers = 1;
  // Connections waiting for a request head; beyond that the one waiting longest is closed.
  std::size_t max_waiting = 512;
  // How long a new connection may take to send its whole request head.
  std::chrono::milliseconds head_wait{5000};
  // How long a kept-alive connection may wait for its next request, and how many requests it may
  // carry. An idle connection costs no worker here, only its place in the waiting room, so both are
  // generous: the page's browser, not the server, decides when to let its connections go (both
  // browsers the page runs in drop idle ones sooner), and it never has to reconnect mid-session.
  std::chrono::seconds keep_alive_idle{300};
  std::size_t keep_alive_requests = 100'000;
  // A request head larger than this is not waited for: the connection is closed.
  std::size_t max_head = 64 * 1024;
  // After an answer given before its request's body was read (a refusal from the head alone), what
  // the client still sends is read and dropped in the waiting room, until it stops sending (its end,
  // or this long without a byte) or has sent this much more; only then is the connection closed. A
  // client (a browser's fetch) still writing its body when the answer comes then finishes writing
  // and reads the answer: closed at once, the connection was reset under its write, and the client
  // reported a failed write instead of the answer.
  std::chrono::milliseconds drain_wait{30000};
  std::size_t max_drain = 160u * 1024 * 1024;
};

class LoopbackServer : public httplib::Server {
 public:
  explicit LoopbackServer(LoopbackLimits limits = {});
  ~LoopbackServer() override;

  // Runs on every parsed request before its routes (and before the pre-routing handler).
  void set_request_setup(std::function<void(httplib::Request&)> setup);

  // Makes `res` the last answer on its connection, for a request answered from its head alone (a
  // refusal): the answer says "Connection: close", and once it is written the connection is closed
  // without reading whatever the request still has to send. A body announced and never sent then
  // holds no worker, and nothing unread is left on the connection to be taken for the next head.
  static void end_connection_after(httplib::Response& res);

  // Connections in the waiting room at the moment (for tests and benchmarks).
  std::size_t waiting_count() const;

  // The library's accept loop, run by the caller's thread until stop(). The listening socket is
  // closed here, once the loop has let go of it.
  bool listen_after_bind();
  // Ends the accept loop; may come at any time, also before the loop has started or while it is
  // starting (then the loop does not start). The socket is shut down at once; it is closed only
  // where nothing can still use it, so a stop never closes a number the loop (or the waiting room,
  // as it takes over the socket) is about to use or that the system has already given to another.
  void stop();

 private:
  class Front;
  struct Conn;
  friend class Front;

  // The server's own: it tells serve() which answers end their connection.
  using httplib::Server::set_post_routing_handler;

  // Called by the accept loop for each new connection: it joins the waiting room at once.
  bool process_and_close_socket(socket_t sock) override;
  // One request on a connection whose head has arrived; then back to the waiting room or closed.
  void serve(Conn conn);

  LoopbackLimits limits_;
  std::function<void(httplib::Request&)> setup_;
  // Orders stop() with the uses of the listening socket outside the accept loop (the waiting room
  // listens on it again as it starts) and with the loop's start and end.
  std::mutex listen_mutex_;
  bool listen_entered_ = false;
  bool listen_ended_ = false;
  int stopped_sock_ = -1;  // shut down by stop(), closed when the loop has ended
  mutable std::mutex front_mutex_;
  Front* front_ = nullptr;  // while listening
};

}  // namespace kestrune::shell
