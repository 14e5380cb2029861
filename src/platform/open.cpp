#include "platform/open.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/thread_start.hpp"

extern char** environ;

namespace kestrune::opener {
namespace {

constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";
constexpr int kBusProbeTimeoutMs = 1000;
// Activating a file manager that is not running yet can take a while; the call waits on its own thread.
constexpr int kShowItemsTimeoutMs = 25000;

// Children whose reaper thread could not be started: reaped at the next start of one, so that they do
// not stay zombies (which count against the very process limit that was spent).
std::mutex unreaped_mutex;
std::vector<pid_t> unreaped;

void reap_pending() {
  std::lock_guard lock(unreaped_mutex);
  std::erase_if(unreaped, [](pid_t pid) {
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    return got != 0;
  });
}

// Waits for the child on a thread of its own so that it never stays a zombie; nobody reads its status.
void reap_in_background(pid_t pid) {
  auto started = threads::start_detached([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  if (!started) {
    std::lock_guard lock(unreaped_mutex);
    unreaped.push_back(pid);
  }
}

// Starts `argv` by name from PATH: own process group, standard streams on /dev/null, no descriptor of
// ours inherited, signal dispositions back to their defaults.
Status spawn_detached(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  process::SpawnAttributes attr;

  reap_pending();
  pid_t pid = -1;
  int err = ::posix_spawnp(&pid, argv[0], &actions, attr.get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return fail(threads::spawn_error_text(err));
  reap_in_background(pid);
  return {};
}

// Only a bus that is really configured is tried: asking GIO for "the session bus" without one may
// start a bus launcher.
bool session_bus_configured() {
  if (const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS"); addr && *addr) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || *runtime != '/') return false;
  struct stat st;
  std::string socket = std::string(runtime) + "/bus";
  return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// A private connection: the shared one of GIO ends the process when the bus goes away.
GDBusConnection* connect_session_bus() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) {
    g_clear_error(&error);
    return nullptr;
  }
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  g_clear_error(&error);
  return conn;
}

void close_bus(GDBusConnection* conn) {
  g_dbus_connection_close_sync(conn, nullptr, nullptr);
  g_object_unref(conn);
}

bool bus_says(GDBusConnection* conn, const char* method, GVariant* params, const char* reply_type,
              GVariant** reply) {
  GError* error = nullptr;
  *reply = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", method, params, G_VARIANT_TYPE(reply_type),
                                       G_DBUS_CALL_FLAGS_NONE, kBusProbeTimeoutMs, nullptr, &error);
  g_clear_error(&error);
  return *reply != nullptr;
}

// Running now, or started by the bus on the first call.
bool file_manager_present(GDBusConnection* conn) {
  GVariant* reply = nullptr;
  if (bus_says(conn, "NameHasOwner", g_variant_new("(s)", kFileManagerName), "(b)", &reply)) {
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    if (owned) return true;
  }
  if (!bus_says(conn, "ListActivatableNames", nullptr, "(as)", &reply)) return false;
  bool found = false;
  GVariantIter* names = nullptr;
  g_variant_get(reply, "(as)", &names);
  const gchar* name = nullptr;
  while (g_variant_iter_loop(names, "&s", &name)) {
    if (std::string_view(name) == kFileManagerName) found = true;
  }
  g_variant_iter_free(names);
  g_variant_unref(reply);
  return found;
}

std::string folder_of(const std::filesystem::path& file) {
  std::filesystem::path parent = file.parent_path();
  return parent.empty() ? std::string("/") : parent.native();
}

}  // namespace

Status open_with_default_app(std::string_view target) {
  if (target.empty() || target.front() == '-' || target.find('\0') != std::string_view::npos) {
    return fail("нельзя открыть: " + fs::lossy_utf8(target));
  }
  return spawn_detached({"xdg-open", std::string(target)});
}

Status reveal_in_folder(const std::filesystem::path& file) {
  GDBusConnection* conn = session_bus_configured() ? connect_session_bus() : nullptr;
  if (conn && file_manager_present(conn)) {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, &error);
    g_clear_error(&error);
    if (uri) {
      std::string address = uri;
      g_free(uri);
      std::string folder = folder_of(file);
      // The file manager may have to start first; its answer is awaited off the command thread, and
      // only a refusal (not a slow answer) falls back to opening the folder.
      auto started = threads::start_detached([conn, address, folder] {
        const gchar* uris[] = {address.c_str(), nullptr};
        GError* err = nullptr;
        GVariant* reply =
            g_dbus_connection_call_sync(conn, kFileManagerName, kFileManagerPath, kFileManagerName,
                                        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                                        G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs, nullptr, &err);
        bool timed_out = err && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
        if (reply)
          g_variant_unref(reply);
        else if (!timed_out)
          (void)open_with_default_app(folder);
        g_clear_error(&err);
        close_bus(conn);
      });
      if (started) return {};
      // No thread for the call: fall through to opening the folder.
    }
  }
  if (conn) close_bus(conn);
  return open_with_default_app(folder_of(file));
}

bool is_launchable(const std::filesystem::path& path) {
  std::string name = path.filename().native();
  if (name.size() >= 8) {
    std::string ext = name.substr(name.size() - 8);
    for (auto& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (ext == ".desktop") return true;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

Status open_for_user(const std::filesystem::path& path) {
  if (is_launchable(path)) return reveal_in_folder(path);
  return open_with_default_app(path.native());
}

std::string file_url(const std::filesystem::path& path) {
  std::string out = "file://";
  for (unsigned char c : path.native()) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '/' || c == ':' || c == '_' || c == '~';
    if (plain)
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace kestrune::opener
