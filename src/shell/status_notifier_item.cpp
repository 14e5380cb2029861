/*
 * Publishes a tray icon over D-Bus as a StatusNotifierItem. start exports one object from kXml,
 * takes a bus name built from the process id and a counter, registers it at once with the watcher
 * present now, and then watches the watcher's name so that later watchers are registered with
 * asynchronously. on_call and on_get answer the host from spec_, and clicks and watcher changes
 * reach the caller through the spec's callbacks. The destructor undoes this in order: it stops the
 * watch, cancels a registration still in flight, unexports the object and releases the name.
 */
#include "shell/status_notifier_item.hpp"

#include <unistd.h>

#include <atomic>
#include <string_view>

#include <fmt/format.h>

namespace kestrune::shell {
namespace {

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// Bounds each blocking call in start and each asynchronous registration, so a silent bus stalls
// start for at most two seconds per call.
constexpr int kBusTimeoutMs = 2000;

constexpr const char* kXml =
    "<node><interface name='org.kde.StatusNotifierItem'>"
    "<property name='Category' type='s' access='read'/>"
    "<property name='Id' type='s' access='read'/>"
    "<property name='Title' type='s' access='read'/>"
    "<property name='Status' type='s' access='read'/>"
    "<property name='WindowId' type='i' access='read'/>"
    "<property name='IconThemePath' type='s' access='read'/>"
    "<property name='IconName' type='s' access='read'/>"
    "<property name='IconPixmap' type='a(iiay)' access='read'/>"
    "<property name='OverlayIconName' type='s' access='read'/>"
    "<property name='OverlayIconPixmap' type='a(iiay)' access='read'/>"
    "<property name='AttentionIconName' type='s' access='read'/>"
    "<property name='AttentionIconPixmap' type='a(iiay)' access='read'/>"
    "<property name='AttentionMovieName' type='s' access='read'/>"
    "<property name='ToolTip' type='(sa(iiay)ss)' access='read'/>"
    "<property name='ItemIsMenu' type='b' access='read'/>"
    "<property name='Menu' type='o' access='read'/>"
    "<method name='ContextMenu'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>"
    "<method name='Activate'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>"
    "<method name='SecondaryActivate'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>"
    "<method name='Scroll'><arg name='delta' type='i' direction='in'/><arg name='orientation' type='s' direction='in'/></method>"
    "<signal name='NewTitle'/>"
    "<signal name='NewIcon'/>"
    "<signal name='NewAttentionIcon'/>"
    "<signal name='NewOverlayIcon'/>"
    "<signal name='NewToolTip'/>"
    "<signal name='NewStatus'><arg name='status' type='s'/></signal>"
    "</interface></node>";

// Takes ownership of the error, returns its message and frees it; a null error gives "unknown
// error".
std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// Builds a new floating empty array on each call, so every property value that embeds one gets its
// own.
GVariant* empty_pixmaps() {
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

}  // namespace

Result<std::unique_ptr<StatusNotifierItem>> StatusNotifierItem::start(GDBusConnection* bus,
                                                                      StatusNotifierItemSpec spec) {
  // Each item in the process gets a distinct name, e.g. process 4120's second item is
  // "org.kde.StatusNotifierItem-4120-2".
  static std::atomic<int> count{0};
  std::unique_ptr<StatusNotifierItem> item(new StatusNotifierItem);
  // The item holds its own reference to the bus, dropped in the destructor.
  item->bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
  item->spec_ = std::move(spec);
  item->bus_name_ = fmt::format("org.kde.StatusNotifierItem-{}-{}", getpid(), ++count);
  // Created before any asynchronous call so that the destructor can cancel them all.
  item->cancellable_ = g_cancellable_new();

  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, &error);
  // On any early return the unique_ptr destroys the item, and the destructor undoes whatever was
  // set up so far.
  if (!node) return fail("cannot describe the tray icon: " + take_error(error));
  // The item pointer is the user data through which on_call and on_get find their item; with no
  // set_property handler every property is read-only.
  static const GDBusInterfaceVTable vtable = {&StatusNotifierItem::on_call, &StatusNotifierItem::on_get, nullptr, {}};
  // kXml describes exactly one interface.
  item->registration_ =
      g_dbus_connection_register_object(bus, kItemPath, node->interfaces[0], &vtable, item.get(), nullptr, &error);
  g_dbus_node_info_unref(node);
  if (item->registration_ == 0) return fail("cannot export the tray icon: " + take_error(error));

  // The standard DO_NOT_QUEUE flag makes the bus refuse the name at once if it is held, instead of
  // queueing this request.
  constexpr guint32 kDoNotQueue = 4;
  GVariant* owned = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", item->bus_name_.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
      kBusTimeoutMs, nullptr, &error);
  if (!owned) return fail("cannot take the bus name " + item->bus_name_ + ": " + take_error(error));
  guint32 answer = 0;
  g_variant_get(owned, "(u)", &answer);
  g_variant_unref(owned);
  constexpr guint32 kPrimaryOwner = 1, kAlreadyOwner = 4;
  // Only reply 1 (primary owner) or 4 (already owner) means the name is ours; 2 and 3 mean it is
  // held or queued elsewhere.
  if (answer != kPrimaryOwner && answer != kAlreadyOwner) return fail("the bus name " + item->bus_name_ + " is taken");

  // Register with the watcher that is there now, so that a refusal is the caller's failure; later
  // watchers are met by the name watch below.
  GVariant* watcher_owner = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
      g_variant_new("(s)", kWatcher), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &error);
  // GetNameOwner fails when nobody owns the watcher name, so start fails when there is no tray
  // host.
  if (!watcher_owner) return fail("no StatusNotifier watcher on the session bus: " + take_error(error));
  const gchar* owner = nullptr;
  // "&s" borrows the string inside the variant, so it is copied into owner_name before the variant
  // is freed.
  g_variant_get(watcher_owner, "(&s)", &owner);
  std::string owner_name = owner;
  g_variant_unref(watcher_owner);

  // Addressed to the owner's unique name so that registered_with_ matches the owner that the name
  // watch reports later; NO_AUTO_START keeps the call from launching a watcher.
  GVariant* registered = g_dbus_connection_call_sync(
      bus, owner_name.c_str(), kWatcherPath, kWatcher, "RegisterStatusNotifierItem",
      g_variant_new("(s)", item->bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusTimeoutMs,
      nullptr, &error);
  if (!registered) return fail("the StatusNotifier watcher refused the tray icon: " + take_error(error));
  g_variant_unref(registered);
  item->registered_with_ = owner_name;

  // The watch also reports the owner already present, which on_watcher_appeared recognises through
  // registered_with_ and skips.
  item->watch_ = g_bus_watch_name_on_connection(bus, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                &StatusNotifierItem::on_watcher_appeared,
                                                &StatusNotifierItem::on_watcher_vanished, item.get(), nullptr);
  return item;
}

StatusNotifierItem::~StatusNotifierItem() {
  // The watch goes first so that no new registration starts, then the cancel makes any pending
  // on_registered return before touching the freed item.
  if (watch_) g_bus_unwatch_name(watch_);
  if (cancellable_) {
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
  }
  if (registration_) g_dbus_connection_unregister_object(bus_, registration_);
  if (bus_) {
    if (!bus_name_.empty()) {
      // Sent without waiting for a reply, so the destructor never blocks on the bus.
      g_dbus_connection_call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "ReleaseName", g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                             -1, nullptr, nullptr, nullptr);
    }
    g_object_unref(bus_);
  }
}

void StatusNotifierItem::on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar* owner, gpointer data) {
  auto* self = static_cast<StatusNotifierItem*>(data);
  // A new owner, or the same one reported again after a vanish cleared registered_with_, is
  // registered with.
  if (self->registered_with_ == owner) return;  // the watcher we registered with at the start
  // registered_with_ stays empty until the call succeeds; registering_with_ remembers whom the
  // pending call went to.
  self->registered_with_.clear();
  self->registering_with_ = owner;
  g_dbus_connection_call(bus, owner, kWatcherPath, kWatcher, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", self->bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                         kBusTimeoutMs, self->cancellable_, &StatusNotifierItem::on_registered, self);
}

void StatusNotifierItem::on_registered(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  // Cancellation comes only from the destructor, so the function returns before reading `data`,
  // which may point to a freed item.
  if (!reply && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    g_error_free(error);  // the item is gone
    return;
  }
  auto* self = static_cast<StatusNotifierItem*>(data);
  if (!reply) {
    // take_error frees the error; without a callback it is freed here instead.
    if (self->spec_.on_watcher)
      self->spec_.on_watcher(false, "the StatusNotifier watcher refused the tray icon: " + take_error(error));
    else
      g_error_free(error);
    return;
  }
  g_variant_unref(reply);
  // Only now does the item count as registered with this owner.
  self->registered_with_ = self->registering_with_;
  if (self->spec_.on_watcher) self->spec_.on_watcher(true, "");
}

void StatusNotifierItem::on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  auto* self = static_cast<StatusNotifierItem*>(data);
  // Both are cleared so that the next owner to appear is registered with afresh.
  self->registered_with_.clear();
  self->registering_with_.clear();
  if (self->spec_.on_watcher) self->spec_.on_watcher(false, "the StatusNotifier host went away");
}

GVariant* StatusNotifierItem::pixmaps() const {
  GVariantBuilder out;
  g_variant_builder_init(&out, G_VARIANT_TYPE("a(iiay)"));
  for (const auto& p : spec_.icon) {
    // The pixel bytes are copied into the variant, one byte per element, and each icon becomes one
    // (width, height, bytes) entry.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(), p.argb.size(), 1);
    g_variant_builder_add(&out, "(ii@ay)", p.width, p.height, bytes);
  }
  return g_variant_builder_end(&out);
}

// Every method call is answered before the event is passed on, so the host never waits on the
// caller's handler; the arguments (positions, scroll delta) are not read.
void StatusNotifierItem::on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method_name,
                                 GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<StatusNotifierItem*>(data);
  const std::string_view method = method_name;
  ItemEvent event;
  if (method == "Activate")
    event = ItemEvent::activate;
  else if (method == "SecondaryActivate")
    event = ItemEvent::secondary_activate;
  else if (method == "ContextMenu")
    event = ItemEvent::context_menu;
  else if (method == "Scroll")
    event = ItemEvent::scroll;
  else
    return g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                                 "unknown method %s", method_name);
  // A null value sends an empty reply, matching methods that declare no output.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (self->spec_.on_event) self->spec_.on_event(event);
}

// Category, Status and WindowId are fixed, the other values come from the spec, and each call
// returns a new floating variant for GDBus to consume.
GVariant* StatusNotifierItem::on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                     const gchar* property, GError** error, gpointer data) {
  auto* self = static_cast<StatusNotifierItem*>(data);
  const auto& s = self->spec_;
  const std::string_view name = property;
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string(s.id.c_str());
  if (name == "Title") return g_variant_new_string(s.title.c_str());
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconThemePath") return g_variant_new_string(s.icon_theme_path.c_str());
  if (name == "IconName") return g_variant_new_string(s.icon_name.c_str());
  if (name == "IconPixmap") return self->pixmaps();
  if (name == "OverlayIconName" || name == "AttentionIconName" || name == "AttentionMovieName")
    return g_variant_new_string("");
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return empty_pixmaps();
  // The tooltip carries the icon name, no pixmaps, the title as its heading and an empty body.
  if (name == "ToolTip")
    return g_variant_new("(s@a(iiay)ss)", s.icon_name.c_str(), empty_pixmaps(), s.title.c_str(), "");
  // The menu opens on the right button from the Menu object; the left click is ours (Activate).
  if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (name == "Menu") return g_variant_new_object_path(s.menu_path.c_str());
  // Any name not handled above is answered with an InvalidArgs error naming the property.
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no property %s", property);
  return nullptr;
}

}  // namespace kestrune::shell
