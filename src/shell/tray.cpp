#include "shell/tray.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "shell/app.hpp"
#include "shell/dbus_menu.hpp"
#include "shell/icon.hpp"
#include "shell/window.hpp"
#include "tray/app_log.hpp"

namespace kestrune::shell {
namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kIconName = "kestrune-tray";
constexpr const char* kMenuPath = "/MenuBar";
constexpr int kBusTimeoutMs = 2000;

std::string error_text(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// The icon goes where the host can read it by name: a folder of our own under the user's runtime
// folder (the cache folder when there is none), at the top and as a hicolor theme entry, since hosts
// look for it in either place.
Result<std::filesystem::path> write_tray_icon() {
  std::filesystem::path dir = std::filesystem::path(g_get_user_runtime_dir()) / paths::kIdentifier / "tray";
  std::string png = app_icon_png(64);
  auto themed = dir / "hicolor" / "64x64" / "apps";
  TRY_VOID(fs::create_dirs(themed, 0700));
  TRY_VOID(fs::write_file_atomic(dir / (std::string(kIconName) + ".png"), png, 0644));
  TRY_VOID(fs::write_file_atomic(themed / (std::string(kIconName) + ".png"), png, 0644));
  return dir;
}

// The icon drawn at the sizes hosts ask for, for hosts that take pixels rather than a name.
std::vector<IconPixmap> tray_pixmaps() {
  std::vector<IconPixmap> out;
  for (int size : {16, 22, 24, 32, 48, 64}) {
    std::string png = app_icon_png(size);
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) break;
    bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
              gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (pixbuf) {
      IconPixmap p{gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf), {}};
      const int channels = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
      const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
      p.argb.reserve(static_cast<std::size_t>(p.width) * p.height * 4);
      for (int y = 0; y < p.height; ++y) {
        for (int x = 0; x < p.width; ++x) {
          const guchar* px = pixels + y * stride + x * channels;
          p.argb.push_back(static_cast<char>(channels == 4 ? px[3] : 0xff));
          p.argb.append(reinterpret_cast<const char*>(px), 3);
        }
      }
      out.push_back(std::move(p));
    }
    g_object_unref(loader);
  }
  return out;
}

// The host may leave (a panel restarts, the session changes). A window hidden in a tray that is gone
// could never come back, so it is shown, and closing it quits until a watcher takes the icon again.
void on_watcher(App& app, bool shown, const std::string& why) {
  if (shown) {
    set_close_hides(app, true);
    return;
  }
  tray::app_log("system tray: " + why);
  set_close_hides(app, false);
  show_main_window(app);
}

}  // namespace

Status status_notifier_host() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return fail("no session bus: " + error_text(error));

  GVariant* owned = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcher), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusTimeoutMs,
      nullptr, &error);
  if (!owned) {
    g_object_unref(bus);
    return fail("cannot ask the session bus for a StatusNotifier watcher: " + error_text(error));
  }
  gboolean has_owner = FALSE;
  g_variant_get(owned, "(b)", &has_owner);
  g_variant_unref(owned);
  if (!has_owner) {
    g_object_unref(bus);
    return fail("no StatusNotifier watcher on the session bus");
  }

  GVariant* reply = g_dbus_connection_call_sync(
      bus, kWatcher, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcher, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusTimeoutMs, nullptr, &error);
  g_object_unref(bus);
  if (!reply) return fail("cannot ask the StatusNotifier watcher for a host: " + error_text(error));
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  bool registered =
      value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  if (value) g_variant_unref(value);
  g_variant_unref(reply);
  if (!registered) return fail("no StatusNotifier host is registered");
  return {};
}

Status build_tray(App& app) {
  if (!app.native()) return fail("no display");
  TRY_VOID(status_notifier_host());

  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return fail("no session bus: " + error_text(error));

  std::vector<DbusMenuEntry> entries;
  entries.push_back({kTrayOpenText, [&app] { on_tray_menu_event(app, kTrayOpenId); }});
  entries.push_back({kTrayExitText, [&app] { on_tray_menu_event(app, kTrayExitId); }});
  auto menu = DbusMenu::export_menu(bus, kMenuPath, std::move(entries));
  if (!menu) {
    g_object_unref(bus);
    return fail(menu.error());
  }

  StatusNotifierItemSpec spec;
  spec.id = paths::kIdentifier;
  spec.title = kTrayTitle;
  // A named icon when it could be written where hosts look; the pixels serve every host either way.
  if (auto icon_dir = write_tray_icon()) {
    spec.icon_name = kIconName;
    spec.icon_theme_path = icon_dir->string();
  }
  spec.icon = tray_pixmaps();
  spec.menu_path = kMenuPath;
  spec.on_event = [&app](ItemEvent event) { on_tray_icon_event(app, event); };
  spec.on_watcher = [&app](bool shown, const std::string& why) { on_watcher(app, shown, why); };
  auto item = StatusNotifierItem::start(bus, std::move(spec));
  g_object_unref(bus);
  if (!item) return fail(item.error());

  // The icon and its menu stay until the process ends; nothing keeps a handle to them.
  (void)menu->release();
  (void)item->release();
  return {};
}

void on_tray_menu_event(App& app, std::string_view id) {
  if (id == kTrayOpenId)
    show_main_window(app);
  else if (id == kTrayExitId)
    app.quit(0);
}

void on_tray_icon_event(App& app, ItemEvent event) {
  if (event == ItemEvent::activate) show_main_window(app);
}

}  // namespace kestrune::shell
