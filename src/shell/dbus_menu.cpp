/*
 * Exports a fixed, flat menu over GDBus and answers the menu host's calls about it. export_menu
 * parses the interface XML and registers on_call and on_get with the raw DbusMenu pointer as user
 * data; the destructor ends that registration and drops the connection reference. on_call
 * dispatches each method by name and treats ids 0 through the entry count as known, with 0 as the
 * root. Replies are built from layout and item_properties, which only read entries_. A click is
 * answered first and then handed to clicked, which queues the entry's callback on the idle loop.
 */
#include "shell/dbus_menu.hpp"

#include <string_view>

namespace kestrune::shell {
namespace {

constexpr const char* kInterface = "com.canonical.dbusmenu";
constexpr guint kRevision = 1;  // the layout never changes

// Introspection data for the single interface. export_menu registers node->interfaces[0], so this
// interface must stay first in the node.
constexpr const char* kXml =
    "<node><interface name='com.canonical.dbusmenu'>"
    "<method name='GetLayout'><arg type='i' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='u' direction='out'/><arg type='(ia{sv}av)' direction='out'/></method>"
    "<method name='GetGroupProperties'><arg type='ai' direction='in'/><arg type='as' direction='in'/>"
    "<arg type='a(ia{sv})' direction='out'/></method>"
    "<method name='GetProperty'><arg type='i' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='v' direction='out'/></method>"
    "<method name='Event'><arg type='i' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='v' direction='in'/><arg type='u' direction='in'/></method>"
    "<method name='EventGroup'><arg type='a(isvu)' direction='in'/><arg type='ai' direction='out'/></method>"
    "<method name='AboutToShow'><arg type='i' direction='in'/><arg type='b' direction='out'/></method>"
    "<method name='AboutToShowGroup'><arg type='ai' direction='in'/><arg type='ai' direction='out'/>"
    "<arg type='ai' direction='out'/></method>"
    "<signal name='ItemsPropertiesUpdated'><arg type='a(ia{sv})'/><arg type='a(ias)'/></signal>"
    "<signal name='LayoutUpdated'><arg type='u'/><arg type='i'/></signal>"
    "<signal name='ItemActivationRequested'><arg type='i'/><arg type='u'/></signal>"
    "<property name='Version' type='u' access='read'/>"
    "<property name='TextDirection' type='s' access='read'/>"
    "<property name='Status' type='s' access='read'/>"
    "<property name='IconThemePath' type='as' access='read'/>"
    "</interface></node>";

// Whether the host asked for this property: an empty list asks for all of them.
bool wanted(GVariant* names, std::string_view name) {
  // A null list selects every property. GetProperty relies on this by passing nullptr.
  if (!names || g_variant_n_children(names) == 0) return true;
  for (gsize i = 0; i < g_variant_n_children(names); ++i) {
    const gchar* n = nullptr;
    // "&s" borrows the string from the variant, so n is valid only while names is alive.
    g_variant_get_child(names, i, "&s", &n);
    if (name == n) return true;
  }
  return false;
}

// Each single-id method answers an id outside 0..count through this, and does so before touching
// entries_.
void return_unknown_id(GDBusMethodInvocation* invocation, int id) {
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                        "no menu item with id %d", id);
}

}  // namespace

Result<std::unique_ptr<DbusMenu>> DbusMenu::export_menu(GDBusConnection* bus, const std::string& object_path,
                                                        std::vector<DbusMenuEntry> entries) {
  // Plain new because the constructor is private and make_unique could not reach it.
  std::unique_ptr<DbusMenu> menu(new DbusMenu);
  // Takes the menu's own reference to the connection; the destructor releases it.
  menu->bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
  menu->path_ = object_path;
  menu->entries_ = std::move(entries);

  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, &error);
  if (!node) {
    std::string text = error->message;
    g_error_free(error);
    return fail("cannot describe the tray menu: " + text);
  }
  // Static because GDBus keeps this pointer for as long as the registration lasts. There is no
  // set_property handler, since every property is read-only.
  static const GDBusInterfaceVTable vtable = {&DbusMenu::on_call, &DbusMenu::on_get, nullptr, {}};
  // No free function is passed, so ownership of the menu stays with the unique_ptr. Calls can
  // reach the menu only until the destructor unregisters it.
  menu->registration_ = g_dbus_connection_register_object(bus, object_path.c_str(), node->interfaces[0], &vtable,
                                                          menu.get(), nullptr, &error);
  g_dbus_node_info_unref(node);
  if (menu->registration_ == 0) {
    // A zero registration id still fails when no error was set, with a generic reason.
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return fail("cannot export the tray menu: " + text);
  }
  return menu;
}

DbusMenu::~DbusMenu() {
  // On export_menu's failure paths the object dies with registration_ still 0 but bus_ already
  // referenced, so the two releases are guarded separately.
  if (registration_) g_dbus_connection_unregister_object(bus_, registration_);
  if (bus_) g_object_unref(bus_);
}

// Returns a floating a{sv}, which the caller's "@" format or builder takes over. id must already
// be in 0..count.
GVariant* DbusMenu::item_properties(int id, GVariant* names) const {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  if (id == 0) {
    if (wanted(names, "children-display"))
      g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
  } else {
    // Ids start at 1 for entries, so id 2 reads entries_[1].
    const auto& entry = entries_[static_cast<std::size_t>(id - 1)];
    if (wanted(names, "label")) g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(entry.label.c_str()));
    // Every entry is always reported as enabled and visible.
    if (wanted(names, "enabled")) g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(TRUE));
    if (wanted(names, "visible")) g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
  }
  return g_variant_builder_end(&props);
}

// One node: (id, properties, children as variants). Entries have no children of their own.
GVariant* DbusMenu::layout(int parent, int depth, GVariant* names) const {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  // Only the root has children, and only when depth is not 0. Each child is built with depth 0, so
  // its own child list is empty. Example: GetLayout(0, -1, []) on three entries gives the root
  // plus nodes 1, 2 and 3. GetLayout(2, -1, []) gives node 2 alone.
  if (parent == 0 && depth != 0) {
    for (std::size_t i = 0; i < entries_.size(); ++i)
      g_variant_builder_add(&children, "v", layout(static_cast<int>(i) + 1, 0, names));
  }
  // parent is also the node's id. The floating properties dict is consumed by "@", and &children
  // ends the builder.
  return g_variant_new("(i@a{sv}av)", parent, item_properties(parent, names), &children);
}

// The std::function is copied to the heap, so the queued work does not point into entries_. The
// destroy notify frees the copy once the idle source is removed.
void DbusMenu::clicked(int id) {
  // The host gets its answer first; the entry runs from the main loop afterwards, so an entry that
  // ends the program does not leave the host waiting for a reply.
  auto* work = new std::function<void()>(entries_[static_cast<std::size_t>(id - 1)].clicked);
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) {
        auto& fn = *static_cast<std::function<void()>*>(data);
        // An entry without a callback does nothing when clicked.
        if (fn) fn();
        // Removing the source runs the callback exactly once.
        return G_SOURCE_REMOVE;
      },
      work, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void DbusMenu::on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method_name,
                       GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<DbusMenu*>(data);
  const std::string_view method = method_name;
  const int count = static_cast<int>(self->entries_.size());
  // Valid ids run from 0 to count, for example 0..3 for three entries.
  auto known = [&](int id) { return id >= 0 && id <= count; };

  if (method == "GetLayout") {
    gint32 parent = 0, depth = 0;
    GVariant* names = nullptr;
    // "@as" hands back a reference to names, so every path, including the early error, must unref
    // it.
    g_variant_get(params, "(ii@as)", &parent, &depth, &names);
    if (!known(parent)) {
      g_variant_unref(names);
      return return_unknown_id(invocation, parent);
    }
    GVariant* node = self->layout(parent, depth, names);
    g_variant_unref(names);
    // The layout node is floating and is consumed by the "@" in the reply format.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", kRevision, node));
  } else if (method == "GetGroupProperties") {
    GVariant* ids = nullptr;
    GVariant* names = nullptr;
    g_variant_get(params, "(@ai@as)", &ids, &names);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    auto add = [&](int id) { g_variant_builder_add(&out, "(i@a{sv})", id, self->item_properties(id, names)); };
    // An empty id list asks for every item, root included: ids 0 to count.
    if (g_variant_n_children(ids) == 0) {
      for (int id = 0; id <= count; ++id) add(id);
    } else {
      for (gsize i = 0; i < g_variant_n_children(ids); ++i) {
        gint32 id = 0;
        g_variant_get_child(ids, i, "i", &id);
        // An unknown id in the list is skipped silently instead of failing the whole call.
        if (known(id)) add(id);
      }
    }
    g_variant_unref(ids);
    g_variant_unref(names);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
  } else if (method == "GetProperty") {
    gint32 id = 0;
    const gchar* name = nullptr;
    // "&s" borrows the name from params, which stays alive for this call.
    g_variant_get(params, "(i&s)", &id, &name);
    if (!known(id)) return return_unknown_id(invocation, id);
    // ref_sink takes ownership of the floating dict so it can be unreffed after the lookup.
    // Passing nullptr builds every property.
    GVariant* props = g_variant_ref_sink(self->item_properties(id, nullptr));
    // The lookup returns null when the item lacks the name, for example "label" on the root or
    // "children-display" on an entry.
    GVariant* value = g_variant_lookup_value(props, name, nullptr);
    g_variant_unref(props);
    if (!value) {
      return g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                   "menu item %d has no property %s", id, name);
    }
    // The value is wrapped again to fit the 'v' out-argument, then the lookup's reference is
    // dropped.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@v)", g_variant_new_variant(value)));
    g_variant_unref(value);
  } else if (method == "Event") {
    gint32 id = 0;
    const gchar* event = nullptr;
    // Null pointers skip the event data and the timestamp.
    g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
    if (!known(id)) return return_unknown_id(invocation, id);
    // The reply goes out before any click is queued. Events other than "clicked", and any event on
    // the root, are acknowledged and then ignored.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (id > 0 && std::string_view(event) == "clicked") self->clicked(id);
  } else if (method == "EventGroup") {
    GVariant* events = nullptr;
    g_variant_get(params, "(@a(isvu))", &events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    // Clicks are gathered and run only after the reply. Unknown ids go into the error array, while
    // the known ones in the same batch still run.
    std::vector<int> clicks;
    for (gsize i = 0; i < g_variant_n_children(events); ++i) {
      gint32 id = 0;
      const gchar* event = nullptr;
      g_variant_get_child(events, i, "(i&svu)", &id, &event, nullptr, nullptr);
      if (!known(id))
        g_variant_builder_add(&errors, "i", id);
      else if (id > 0 && std::string_view(event) == "clicked")
        clicks.push_back(id);
    }
    g_variant_unref(events);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
    for (int id : clicks) self->clicked(id);
  } else if (method == "AboutToShow") {
    gint32 id = 0;
    g_variant_get(params, "(i)", &id);
    if (!known(id)) return return_unknown_id(invocation, id);
    // FALSE tells the host that no layout update is needed; the menu never changes.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (method == "AboutToShowGroup") {
    GVariant* ids = nullptr;
    g_variant_get(params, "(@ai)", &ids);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    for (gsize i = 0; i < g_variant_n_children(ids); ++i) {
      gint32 id = 0;
      g_variant_get_child(ids, i, "i", &id);
      if (!known(id)) g_variant_builder_add(&errors, "i", id);
    }
    g_variant_unref(ids);
    // A null builder gives an empty array for the first out-argument. Unknown ids fill the second.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", nullptr, &errors));
  } else {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "unknown method %s", method_name);
  }
}

// Answers with constants that do not depend on the menu, so the user data is unused.
GVariant* DbusMenu::on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                           GError** error, gpointer) {
  const std::string_view name = property;
  if (name == "Version") return g_variant_new_uint32(3);
  if (name == "TextDirection") return g_variant_new_string("ltr");
  if (name == "Status") return g_variant_new_string("normal");
  // An empty string array.
  if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  // Any other property name fails with InvalidArgs and returns null.
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no property %s", property);
  return nullptr;
}

}  // namespace kestrune::shell
