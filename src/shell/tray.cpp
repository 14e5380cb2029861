#include "shell/tray.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <string>

#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "shell/app.hpp"
#include "shell/icon.hpp"
#include "shell/window.hpp"
#include "tray/app_log.hpp"

namespace kestrune::shell {
namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kIconName = "kestrune-tray";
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

struct MenuChoice {
  App* app;
  const char* id;
};

GtkWidget* menu_item(App& app, const char* text, const char* id) {
  GtkWidget* item = gtk_menu_item_new_with_label(text);
  g_signal_connect_data(
      item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
        auto* choice = static_cast<MenuChoice*>(data);
        on_tray_menu_event(*choice->app, choice->id);
      }),
      new MenuChoice{&app, id}, [](gpointer data, GClosure*) { delete static_cast<MenuChoice*>(data); },
      GConnectFlags(0));
  return item;
}

// The host may leave (a panel restarts, the session changes). A window hidden in a tray that is gone
// could never come back, so it is shown, and closing it quits until the host returns.
void on_connection_changed(AppIndicator*, gboolean connected, gpointer data) {
  App& app = *static_cast<App*>(data);
  if (connected) {
    set_close_hides(app, true);
    return;
  }
  tray::app_log("system tray: the StatusNotifier host went away");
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
  auto icon_dir = write_tray_icon();
  if (!icon_dir) return fail("cannot write the tray icon: " + icon_dir.error());

  AppIndicator* indicator = app_indicator_new_with_path(
      paths::kIdentifier, kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir->c_str());
  if (!indicator) return fail("cannot create the tray icon");
  app_indicator_set_title(indicator, kTrayTitle);
  app_indicator_set_icon_full(indicator, kIconName, kTrayTitle);

  GtkWidget* menu = gtk_menu_new();
  GtkWidget* open = menu_item(app, kTrayOpenText, kTrayOpenId);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), open);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), menu_item(app, kTrayExitText, kTrayExitId));
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_secondary_activate_target(indicator, open);

  g_signal_connect(indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(on_connection_changed),
                   &app);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  // The icon stays until the process ends; nothing keeps a handle to it.
  return {};
}

void on_tray_menu_event(App& app, std::string_view id) {
  if (id == kTrayOpenId)
    show_main_window(app);
  else if (id == kTrayExitId)
    app.quit(0);
}

}  // namespace kestrune::shell
