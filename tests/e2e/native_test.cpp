// The program with a display: a virtual X server (Xvfb) and a session bus of its own. Without a tray
// host on that bus the window opens, loads the page, nothing is printed, and a close request ends the
// program with status 0. With a StatusNotifier host (a small one played by the test) closing only
// hides the window; a left click on the tray item (its Activate) or the menu's "Открыть Kestrune" brings
// it back, the item registers anew when the watcher restarts, and the menu's "Выйти" ends the program.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.hpp"

// Last: Xlib's macros (None, Status, Bool) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace kestrune::e2e {
namespace {

std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    auto candidate = stdfs::path(dir) / name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

// A helper daemon that tells where it listens by writing one line to file descriptor 3.
class Daemon {
 public:
  explicit Daemon(std::vector<std::string> args) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    // As long as the daemon lives (a start on a starved machine takes a while), within a cap.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (pid_ > 0 && line_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
        continue;
      }
      char buf[256];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      line_.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    line_ = line_.substr(0, line_.find('\n'));
  }
  ~Daemon() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
  }
  // What it wrote, or empty when it did not start.
  const std::string& line() const { return line_; }

 private:
  pid_t pid_ = -1;
  std::string line_;
};

bool log_has(const stdfs::path& log, const std::string& text) {
  return read_text(log).find(text) != std::string::npos;
}

int map_state(Display* d, Window w) {
  XWindowAttributes attrs;
  return XGetWindowAttributes(d, w, &attrs) ? attrs.map_state : -1;
}

// The mapped top-level window of that title.
Window find_window(Display* d, const std::string& title) {
  Window found = 0;
  eventually([&] {
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return false;
    for (unsigned i = 0; i < count && !found; ++i) {
      char* name = nullptr;
      if (XFetchName(d, children[i], &name) && name) {
        if (title == name && map_state(d, children[i]) == IsViewable) found = children[i];
        XFree(name);
      }
    }
    if (children) XFree(children);
    return found != 0;
  });
  return found;
}

// What a window manager sends when the user closes a window.
void request_close(Display* d, Window w) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &ev);
  XFlush(d);
}

// A virtual display and a private session bus for the program.
struct Desktop {
  std::optional<Daemon> xvfb;
  std::optional<Daemon> bus;
  std::string display;
  std::string bus_address;

  // Empty when this machine lacks Xvfb or dbus-daemon.
  std::string start() {
    auto xvfb_program = find_program("Xvfb");
    auto dbus_program = find_program("dbus-daemon");
    if (!xvfb_program || !find_program("xvfb-run")) return "Xvfb is not installed";
    if (!dbus_program) return "dbus-daemon is not installed";
    xvfb.emplace(std::vector<std::string>{*xvfb_program, "-displayfd", "3", "-screen", "0", "1600x1000x24",
                                          "-nolisten", "tcp"});
    bus.emplace(std::vector<std::string>{*dbus_program, "--session", "--nofork", "--print-address=3"});
    if (xvfb->line().empty()) return "Xvfb did not start";
    if (bus->line().empty()) return "dbus-daemon did not start";
    display = ":" + xvfb->line();
    bus_address = bus->line();
    return "";
  }

  LaunchOptions launch() const {
    LaunchOptions options;
    options.headless = false;
    options.test_hooks = false;
    options.port = free_port();
    options.env = {{"DISPLAY", display}, {"NO_AT_BRIDGE", "1"}, {"DBUS_SESSION_BUS_ADDRESS", bus_address}};
    return options;
  }
};

TEST(Native, WindowLoadsThePagePrintsNothingAndClosingQuitsWithoutATray) {
  Desktop desktop;
  if (auto missing = desktop.start(); !missing.empty()) GTEST_SKIP() << missing;
  Kestrune app(desktop.launch());
  const auto log = app.tmp() / "kestrune2.log";

  EXPECT_TRUE(eventually([&] { return log_has(log, " window: page loaded\n"); })) << read_text(log);
  EXPECT_TRUE(log_has(log, " system tray: no StatusNotifier watcher on the session bus\n")) << read_text(log);

  Display* d = XOpenDisplay(desktop.display.c_str());
  ASSERT_NE(d, nullptr);
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // a window gone meanwhile is no failure
  Window w = find_window(d, "Kestrune");
  ASSERT_NE(w, 0u) << "no window titled Kestrune";
  XWindowAttributes attrs;
  ASSERT_TRUE(XGetWindowAttributes(d, w, &attrs));
  EXPECT_EQ(attrs.width, 1200);
  EXPECT_EQ(attrs.height, 780);
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(d, w, &hints, &supplied));
  EXPECT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 900);
  EXPECT_EQ(hints.min_height, 580);

  // The start address, token and all, stays inside the program.
  EXPECT_EQ(app.stdout_text(), "");

  request_close(d, w);
  auto status = app.wait_exit(kPatienceMs);
  XCloseDisplay(d);
  ASSERT_TRUE(status) << "still running after the close request";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(app.stdout_text(), "");
}

// The part of a StatusNotifier host the tray needs: the watcher that items register with, saying a
// host is there. It runs its bus connection on a thread of its own.
class FakeWatcher {
 public:
  explicit FakeWatcher(const std::string& address) {
    thread_ = std::thread([this, address] { run(address); });
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return started_; });
  }
  ~FakeWatcher() {
    if (context_) {
      g_main_context_invoke(
          context_,
          [](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_);
    }
    thread_.join();
  }

  bool ok() const { return connection_ != nullptr; }
  GDBusConnection* connection() const { return connection_; }

  // The bus name and object path of the first item that registered.
  std::optional<std::pair<std::string, std::string>> wait_item(int seconds) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(seconds), [&] { return item_.has_value(); });
    return item_;
  }

 private:
  static constexpr const char* kXml =
      "<node><interface name='org.kde.StatusNotifierWatcher'>"
      "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
      "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
      "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
      "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
      "<property name='ProtocolVersion' type='i' access='read'/>"
      "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
      "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
      "<signal name='StatusNotifierHostRegistered'/>"
      "</interface></node>";

  void run(const std::string& address) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (connection_) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
      static const GDBusInterfaceVTable vtable = {&FakeWatcher::on_call, &FakeWatcher::on_get, nullptr, {}};
      g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                        this, nullptr, nullptr);
      g_dbus_node_info_unref(node);
      GVariant* r = g_dbus_connection_call_sync(
          connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
          kPatienceMs, nullptr, nullptr);
      if (r) g_variant_unref(r);
    }
    {
      std::lock_guard lock(mutex_);
      started_ = true;
    }
    cv_.notify_all();
    g_main_loop_run(loop_);
    // Leaving the bus for good, as a restarting panel does: the name goes with the connection.
    if (connection_) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeWatcher*>(data);
    // The answer goes out before the test hears of the call, so a call the test makes next on this
    // connection reaches the item after it.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      std::string s = service ? service : "";
      std::lock_guard lock(self->mutex_);
      if (!self->item_) {
        if (!s.empty() && s[0] == '/')
          self->item_.emplace(sender, s);
        else
          self->item_.emplace(s, "/StatusNotifierItem");
      }
      self->cv_.notify_all();
    }
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                          GError**, gpointer) {
    std::string p = property;
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool started_ = false;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::optional<std::pair<std::string, std::string>> item_;
};

GVariant* call(GDBusConnection* c, const std::string& bus, const std::string& path, const char* iface,
               const char* method, GVariant* args) {
  return g_dbus_connection_call_sync(c, bus.c_str(), path.c_str(), iface, method, args, nullptr,
                                     G_DBUS_CALL_FLAGS_NONE, kPatienceMs, nullptr, nullptr);
}

// The top-level items of a dbusmenu layout: (id, label) in menu order.
std::vector<std::pair<int, std::string>> menu_items(GVariant* layout_reply) {
  std::vector<std::pair<int, std::string>> out;
  guint revision = 0;
  GVariant* root = nullptr;
  g_variant_get(layout_reply, "(u@(ia{sv}av))", &revision, &root);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* item = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get_child(item, 0, "i", &id);
    props = g_variant_get_child_value(item, 1);
    const gchar* label = nullptr;
    std::string text;
    if (g_variant_lookup(props, "label", "&s", &label)) text = label;
    out.emplace_back(id, text);
    g_variant_unref(props);
    g_variant_unref(item);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  return out;
}

// A property of the tray item (the caller unrefs it), or null when the item did not answer.
GVariant* item_property(GDBusConnection* c, const std::string& bus, const std::string& path, const char* name) {
  GVariant* reply = call(c, bus, path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

// A text property (a string or an object path), or "<none>".
std::string item_text(GDBusConnection* c, const std::string& bus, const std::string& path, const char* name) {
  GVariant* value = item_property(c, bus, path, name);
  if (!value) return "<none>";
  std::string out = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
                            g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
                        ? g_variant_get_string(value, nullptr)
                        : "<not a text>";
  g_variant_unref(value);
  return out;
}

void item_click(GDBusConnection* c, const std::string& bus, const std::string& path) {
  GVariant* r = call(c, bus, path, "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0));
  if (r) g_variant_unref(r);
}

void menu_click(GDBusConnection* c, const std::string& bus, int id) {
  GVariant* r = call(c, bus, "/MenuBar", "com.canonical.dbusmenu", "Event",
                     g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
  if (r) g_variant_unref(r);
}

TEST(Native, WithATrayHostClosingHidesTheWindowAndTheTrayBringsItBackAndQuits) {
  Desktop desktop;
  if (auto missing = desktop.start(); !missing.empty()) GTEST_SKIP() << missing;
  std::optional<FakeWatcher> watcher(std::in_place, desktop.bus_address);
  ASSERT_TRUE(watcher->ok());
  Kestrune app(desktop.launch());
  const auto log = app.tmp() / "kestrune2.log";
  EXPECT_TRUE(eventually([&] { return log_has(log, " window: page loaded\n"); })) << read_text(log);

  auto item = watcher->wait_item(kPatienceMs / 1000);
  ASSERT_TRUE(item) << "no tray item registered; log:\n" << read_text(log);
  const auto [bus, path] = *item;
  EXPECT_TRUE(bus.starts_with("org.kde.StatusNotifierItem-")) << bus;
  EXPECT_EQ(path, "/StatusNotifierItem");

  // What the host shows: the tooltip "Kestrune", and a menu of its own (the item is no menu itself, so
  // the host keeps the menu to the right button and hands the left click to the item).
  GDBusConnection* host = watcher->connection();
  GVariant* tooltip = item_property(host, bus, path, "ToolTip");
  ASSERT_NE(tooltip, nullptr);
  ASSERT_TRUE(g_variant_is_of_type(tooltip, G_VARIANT_TYPE("(sa(iiay)ss)")));
  const gchar* tooltip_title = nullptr;
  g_variant_get_child(tooltip, 2, "&s", &tooltip_title);
  EXPECT_STREQ(tooltip_title, "Kestrune");
  g_variant_unref(tooltip);
  const std::vector<std::pair<const char*, std::string>> texts = {
      {"Title", "Kestrune"}, {"Menu", "/MenuBar"}, {"Status", "Active"}, {"Category", "ApplicationStatus"}};
  for (const auto& [name, value] : texts) EXPECT_EQ(item_text(host, bus, path, name), value) << name;
  GVariant* is_menu = item_property(host, bus, path, "ItemIsMenu");
  ASSERT_NE(is_menu, nullptr);
  EXPECT_FALSE(g_variant_get_boolean(is_menu));
  g_variant_unref(is_menu);
  GVariant* pixmaps = item_property(host, bus, path, "IconPixmap");
  ASSERT_NE(pixmaps, nullptr);
  ASSERT_GT(g_variant_n_children(pixmaps), 0u);
  gint32 width = 0, height = 0;
  GVariant* argb = nullptr;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &width, &height, &argb);
  EXPECT_GT(width, 0);
  EXPECT_EQ(g_variant_n_children(argb), static_cast<gsize>(width) * height * 4);
  g_variant_unref(argb);
  g_variant_unref(pixmaps);

  Display* d = XOpenDisplay(desktop.display.c_str());
  ASSERT_NE(d, nullptr);
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Window w = find_window(d, "Kestrune");
  ASSERT_NE(w, 0u);
  auto close_and_see_it_hidden = [&] {
    request_close(d, w);
    return eventually([&] { return map_state(d, w) == IsUnmapped; });
  };

  // Closing hides: the window is unmapped and the program goes on. A left click brings it back.
  ASSERT_TRUE(close_and_see_it_hidden());
  EXPECT_FALSE(app.wait_exit(500));
  item_click(watcher->connection(), bus, path);
  EXPECT_TRUE(eventually([&] { return map_state(d, w) == IsViewable; }));

  // The menu: "Открыть Kestrune", then "Выйти"; the first shows the window.
  GVariant* layout = call(watcher->connection(), bus, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                          g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_NE(layout, nullptr);
  auto items = menu_items(layout);
  g_variant_unref(layout);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].second, "Открыть Kestrune");
  EXPECT_EQ(items[1].second, "Выйти");
  ASSERT_TRUE(close_and_see_it_hidden());
  menu_click(watcher->connection(), bus, items[0].first);
  EXPECT_TRUE(eventually([&] { return map_state(d, w) == IsViewable; }));

  // The watcher goes away (a panel restarts): the hidden window comes back, since nothing could show
  // it otherwise. When a watcher is there again the item registers with it, and closing hides again.
  ASSERT_TRUE(close_and_see_it_hidden());
  watcher.reset();
  EXPECT_TRUE(eventually([&] { return map_state(d, w) == IsViewable; }));
  EXPECT_TRUE(eventually([&] { return log_has(log, " system tray: the StatusNotifier host went away\n"); }));
  watcher.emplace(desktop.bus_address);
  ASSERT_TRUE(watcher->ok());
  auto again = watcher->wait_item(kPatienceMs / 1000);
  ASSERT_TRUE(again) << "the item did not register with the new watcher; log:\n" << read_text(log);
  EXPECT_EQ(again->first, bus);
  // Answered after the registration's reply, so the item has taken the new watcher by now.
  EXPECT_EQ(item_text(watcher->connection(), bus, path, "Title"), "Kestrune");
  ASSERT_TRUE(close_and_see_it_hidden());
  item_click(watcher->connection(), bus, path);
  EXPECT_TRUE(eventually([&] { return map_state(d, w) == IsViewable; }));

  // "Выйти" ends the program with status 0, also while the window is hidden.
  ASSERT_TRUE(close_and_see_it_hidden());
  menu_click(watcher->connection(), bus, items[1].first);
  auto status = app.wait_exit(kPatienceMs);
  XCloseDisplay(d);
  ASSERT_TRUE(status) << "still running after Выйти";
  EXPECT_EQ(*status, 0);
  const std::string text = read_text(log);
  EXPECT_EQ(text.find("system tray:"), text.find("system tray: the StatusNotifier host went away")) << text;
  EXPECT_EQ(app.stdout_text(), "");
}

}  // namespace
}  // namespace kestrune::e2e
