#pragma once
// Our tray icon on D-Bus: an org.kde.StatusNotifierItem object at /StatusNotifierItem under a bus name
// of its own (org.kde.StatusNotifierItem-PID-N), registered with org.kde.StatusNotifierWatcher. The
// host draws the icon, shows the tooltip, reads the menu from the dbusmenu object named by `menu_path`
// and tells us about clicks: Activate for the plain left click, SecondaryActivate for the middle one,
// ContextMenu and Scroll for the rest.
//
// A watcher may go away (a panel restarts) and come back; the item then registers again with the new
// one. Main thread: every callback runs on the main context of the thread that started the item.
#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace kestrune::shell {

// One size of the icon: width × height pixels, 4 bytes each, A R G B, not premultiplied.
struct IconPixmap {
  int width = 0;
  int height = 0;
  std::string argb;
};

enum class ItemEvent { activate, secondary_activate, context_menu, scroll };

struct StatusNotifierItemSpec {
  std::string id;
  std::string title;            // also the tooltip's title
  std::string icon_name;        // looked up in icon_theme_path first; may be empty
  std::string icon_theme_path;  // may be empty
  std::vector<IconPixmap> icon;
  std::string menu_path;
  std::function<void(ItemEvent)> on_event;
  // True each time a watcher has accepted the item; false, with the reason, when the watcher went
  // away or refused it.
  std::function<void(bool shown, const std::string& why)> on_watcher;
};

class StatusNotifierItem {
 public:
  // Exports the item, takes its bus name and registers it with the watcher that is on the bus now.
  // Fails with the reason when any of these fails.
  static Result<std::unique_ptr<StatusNotifierItem>> start(GDBusConnection* bus, StatusNotifierItemSpec spec);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  const std::string& bus_name() const { return bus_name_; }

 private:
  StatusNotifierItem() = default;
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data);
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                          GError** error, gpointer data);
  static void on_watcher_appeared(GDBusConnection*, const gchar* name, const gchar* owner, gpointer data);
  static void on_watcher_vanished(GDBusConnection*, const gchar* name, gpointer data);
  static void on_registered(GObject* source, GAsyncResult* result, gpointer data);

  GVariant* pixmaps() const;

  GDBusConnection* bus_ = nullptr;
  StatusNotifierItemSpec spec_;
  std::string bus_name_;
  guint registration_ = 0;
  guint watch_ = 0;
  GCancellable* cancellable_ = nullptr;
  std::string registered_with_;  // the unique name of the watcher that accepted the item, or empty
  std::string registering_with_;
};

}  // namespace kestrune::shell
