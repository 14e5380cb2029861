// Showing a file in its folder through the file manager's D-Bus interface: a private session bus with
// a small org.freedesktop.FileManager1 of our own, which records what it was asked to show.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "e2e/harness.hpp"
#include "e2e/open_stub.hpp"

extern char** environ;

namespace kestrune::e2e {
namespace {

// A session bus of its own, on a socket in the test's folder.
class PrivateBus {
 public:
  explicit PrivateBus(const stdfs::path& dir) : address_("unix:path=" + (dir / "bus").string()) {
    // No service folders: nothing installed on this machine is started on the bus's behalf.
    const auto config = dir / "bus.conf";
    std::ofstream(config)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>"
        << address_
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
    std::vector<std::string> args = {"dbus-daemon", "--config-file=" + config.string(), "--nofork",
                                     "--nopidfile"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "dbus-daemon", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    // As long as the bus lives (a start on a starved machine takes a while), within a cap.
    eventually([&] {
      if (stdfs::exists(dir / "bus")) return true;
      if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
      return pid_ <= 0;
    });
    listening_ = stdfs::exists(dir / "bus");
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return pid_ > 0 && listening_; }
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  pid_t pid_ = -1;
  bool listening_ = false;
};

// org.freedesktop.FileManager1 with ShowItems only; answers with an error when told to refuse.
class FakeFileManager {
 public:
  FakeFileManager(const std::string& address, bool refuse) : refuse_(refuse) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this, address] { serve(address); });
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return served_; });
  }
  ~FakeFileManager() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  bool ready() const { return ready_; }

  // Waits for a first call; gives the URIs of all calls so far (none after kPatienceMs).
  std::vector<std::string> shown() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::milliseconds(kPatienceMs), [&] { return !uris_.empty(); });
    return uris_;
  }

  // Waits until every caller has left the bus: the program leaves it once its call has been answered
  // and what follows an answer (a refusal opens the folder instead) is done.
  bool callers_gone() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(kPatienceMs), [&] {
      return !callers_.empty() && std::all_of(callers_.begin(), callers_.end(),
                                              [&](const std::string& c) { return gone_.contains(c); });
    });
  }

 private:
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<FakeFileManager*>(self_ptr);
    if (std::string_view(method) == "ShowItems") {
      GVariantIter* iter = nullptr;
      const gchar* startup = nullptr;
      g_variant_get(params, "(as&s)", &iter, &startup);
      const gchar* uri = nullptr;
      std::lock_guard lock(self->mutex_);
      while (g_variant_iter_loop(iter, "&s", &uri)) self->uris_.push_back(uri);
      g_variant_iter_free(iter);
      if (sender) self->callers_.insert(sender);
      self->cv_.notify_all();
    }
    if (self->refuse_) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "refused");
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  // A name left the bus: a caller whose connection closed.
  static void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                               GVariant* params, gpointer self_ptr) {
    auto* self = static_cast<FakeFileManager*>(self_ptr);
    const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
    if (*new_owner != '\0') return;
    std::lock_guard lock(self->mutex_);
    self->gone_.insert(name);
    self->cv_.notify_all();
  }

  void serve(const std::string& address) {
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (conn) {
      // Heard before any caller comes: the bus takes the match before it answers the name request.
      g_dbus_connection_signal_subscribe(
          conn, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
          nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &FakeFileManager::on_owner_changed, this, nullptr);
      static const char* xml =
          "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
          "<arg type='as' name='uris' direction='in'/><arg type='s' name='startup_id' direction='in'/>"
          "</method></interface></node>";
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
      static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(conn, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable,
                                        this, nullptr, nullptr);
      GVariant* reply = g_dbus_connection_call_sync(
          conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE,
          kPatienceMs, nullptr, nullptr);
      if (reply) g_variant_unref(reply);
      ready_ = reply != nullptr;
      {
        std::lock_guard lock(mutex_);
        served_ = true;
      }
      cv_.notify_all();
      g_main_loop_run(loop_);
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
      g_dbus_node_info_unref(info);
    }
    g_clear_error(&error);
    {
      std::lock_guard lock(mutex_);
      served_ = true;
    }
    cv_.notify_all();
    g_main_context_pop_thread_default(context_);
  }

  bool refuse_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::atomic<bool> ready_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool served_ = false;  // ready, or failed to be
  std::vector<std::string> uris_;
  std::set<std::string> callers_;
  std::set<std::string> gone_;
};

struct RevealSetup {
  explicit RevealSetup(const stdfs::path& dir) : root(stdfs::canonical(dir)), stub(dir), bus(dir) {
    stdfs::create_directories(root / "ws/Мои файлы");
    std::ofstream(root / "ws/Мои файлы/a b.txt") << "x";
  }
  std::unique_ptr<Kestrune> start() {
    Json cfg = {{"workspace", (root / "ws").string()}};
    return std::make_unique<Kestrune>(
        LaunchOptions{.config_text = cfg.dump(),
                      .env = {{"PATH", stub.path_env()}, {"DBUS_SESSION_BUS_ADDRESS", bus.address()}}});
  }
  stdfs::path root;
  XdgOpenStub stub;
  PrivateBus bus;
};

TEST(Reveal, FileManagerOnTheBusShowsTheFileSelected) {
  TempDir dir;
  RevealSetup s(dir.path());
  ASSERT_TRUE(s.bus.running());
  FakeFileManager fm(s.bus.address(), false);
  ASSERT_TRUE(fm.ready());
  auto app = s.start();

  auto r = app->invoke("file_reveal", {{"rel", "Мои файлы/a b.txt"}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(fm.shown(),
            (std::vector<std::string>{"file://" + s.root.string() +
                                      "/ws/%D0%9C%D0%BE%D0%B8%20%D1%84%D0%B0%D0%B9%D0%BB%D1%8B/a%20b.txt"}));
  // Once the program has left the bus (what follows the answer is done), nothing else was opened.
  ASSERT_TRUE(fm.callers_gone());
  EXPECT_TRUE(s.stub.settled().empty());
  EXPECT_FALSE(stdfs::exists(s.stub.log()));
}

TEST(Reveal, FileManagerThatRefusesLeavesTheFolderOpened) {
  TempDir dir;
  RevealSetup s(dir.path());
  ASSERT_TRUE(s.bus.running());
  FakeFileManager fm(s.bus.address(), true);
  ASSERT_TRUE(fm.ready());
  auto app = s.start();

  ASSERT_TRUE(app->invoke("file_reveal", {{"rel", "Мои файлы/a b.txt"}}).ok);
  EXPECT_EQ(fm.shown().size(), 1u);
  auto opened = s.stub.opened(1);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].args, (std::vector<std::string>{(s.root / "ws/Мои файлы").string()}));
}

TEST(Reveal, BusWithoutAFileManagerOpensTheFolder) {
  TempDir dir;
  RevealSetup s(dir.path());
  ASSERT_TRUE(s.bus.running());
  auto app = s.start();
  ASSERT_TRUE(app->invoke("file_reveal", {{"rel", "Мои файлы/a b.txt"}}).ok);
  auto opened = s.stub.opened(1);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].args, (std::vector<std::string>{(s.root / "ws/Мои файлы").string()}));
}

}  // namespace
}  // namespace kestrune::e2e
