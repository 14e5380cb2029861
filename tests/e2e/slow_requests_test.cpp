// A request that waits on something outside the program holds no other request of the page: here
// showing a file in its folder waits on a desktop bus that takes the connection and never answers,
// more times than the task runtime has workers, and meanwhile the status, the session list, a
// file's text and an immediate command still answer.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "e2e/harness.hpp"

namespace kestrune::e2e {
namespace {

// A session bus socket that, until armed, closes every connection at once (so nothing the program
// asks of the bus at start waits), and once armed keeps each new connection open without a word, as
// a bus that hangs would.
class SilentBus {
 public:
  explicit SilentBus(const stdfs::path& dir) : path_(dir / "bus") {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 64) != 0)
      throw std::runtime_error("cannot listen on " + path_.string());
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;  // shut down
        std::lock_guard lock(mutex_);
        if (armed_) {
          held_.push_back(c);
        } else {
          ::close(c);
        }
      }
    });
  }
  ~SilentBus() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    release();
  }
  std::string address() const { return "unix:path=" + path_.string(); }
  void arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
  }
  std::size_t held() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }
  // Closes the held connections: whoever waited on them gets its failure now.
  void release() {
    std::lock_guard lock(mutex_);
    armed_ = false;
    for (int c : held_) ::close(c);
    held_.clear();
  }

 private:
  stdfs::path path_;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  bool armed_ = false;
  std::vector<int> held_;
};

TEST(SlowRequests, ARequestWaitingOnAHungBusHoldsNoOtherRequest) {
  TempDir tmp;
  const stdfs::path ws = stdfs::canonical(tmp.path()) / "ws";
  write_text(ws / "docs/a.txt", "a");
  SilentBus bus(tmp.path());
  Kestrune app(LaunchOptions{.config_text = Json{{"workspace", ws.string()}}.dump(),
                             .env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}}});

  bus.arm();
  // More reveals than the task runtime has workers, each waiting on the bus.
  const std::size_t waiting = std::max(4u, std::thread::hardware_concurrency()) + 2;
  std::vector<std::future<Envelope>> reveals;
  for (std::size_t i = 0; i < waiting; ++i) {
    reveals.push_back(std::async(std::launch::async, [&] {
      return app.invoke("file_reveal", {{"rel", "docs/a.txt"}, {"scope", nullptr}});
    }));
  }
  // Every reveal has reached the bus and waits there for an answer that does not come.
  ASSERT_TRUE(eventually([&] { return bus.held() >= waiting; })) << "the reveals never all reached the bus";
  auto still_waiting = [&] {
    for (auto& r : reveals)
      if (r.wait_for(std::chrono::seconds(0)) != std::future_status::timeout) return false;
    return true;
  };
  ASSERT_TRUE(still_waiting());

  // Each of these is answered (or the harness fails it naming the command) while the reveal waits.
  auto status = app.invoke("get_status");
  EXPECT_TRUE(status.ok) << status.error;
  auto sessions = app.invoke("session_list");
  EXPECT_TRUE(sessions.ok) << sessions.error;
  auto text = app.invoke("file_text", {{"rel", "docs/a.txt"}, {"scope", nullptr}});
  EXPECT_EQ(text.value, "a") << text.error;
  auto immediate = app.invoke("skills_list");
  EXPECT_TRUE(immediate.ok) << immediate.error;
  EXPECT_TRUE(still_waiting()) << "a reveal did not wait on the bus after all";

  // Once the bus goes away the reveals end too, each with an answer.
  bus.release();
  for (auto& r : reveals) r.get();
}

}  // namespace
}  // namespace kestrune::e2e
