#pragma once
// A flat menu exported over D-Bus in the com.canonical.dbusmenu form that StatusNotifier hosts read:
// the host draws the menu itself and tells us which entry was clicked. The menu never changes after
// it is exported, so its layout has one revision. Main thread: the handlers run on the main context
// of the thread that exported it.
#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace kestrune::shell {

struct DbusMenuEntry {
  std::string label;              // shown as it stands (no mnemonics are added)
  std::function<void()> clicked;  // runs once the host has had its answer
};

class DbusMenu {
 public:
  // Exports the entries, in this order, at `object_path` on `bus`. Entry ids are 1, 2, ... (0 is the
  // root). Fails with the bus's reason.
  static Result<std::unique_ptr<DbusMenu>> export_menu(GDBusConnection* bus, const std::string& object_path,
                                                       std::vector<DbusMenuEntry> entries);
  ~DbusMenu();
  DbusMenu(const DbusMenu&) = delete;
  DbusMenu& operator=(const DbusMenu&) = delete;

  const std::string& object_path() const { return path_; }

 private:
  DbusMenu() = default;
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data);
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                          GError** error, gpointer data);

  GVariant* item_properties(int id, GVariant* names) const;
  GVariant* layout(int parent, int depth, GVariant* names) const;
  void clicked(int id);

  GDBusConnection* bus_ = nullptr;
  std::string path_;
  guint registration_ = 0;
  std::vector<DbusMenuEntry> entries_;
};

}  // namespace kestrune::shell
