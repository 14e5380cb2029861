#include "shell/window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <memory>

#include "platform/fs.hpp"
#include "platform/open.hpp"
#include "shell/app.hpp"
#include "shell/assets.hpp"
#include "shell/icon.hpp"
#include "tray/app_log.hpp"

namespace kestrune::shell {
namespace {

constexpr const char* kLabelKey = "kestrune-window-label";
constexpr const char* kHidesKey = "kestrune-close-hides";
constexpr const char* kContextKey = "kestrune-view-context";
// A page whose process keeps dying is not brought back for ever.
constexpr int kMaxRestarts = 3;

// What the handlers of one window share; it lives as long as the window.
struct ViewContext {
  App* app = nullptr;
  std::string start_url;
  int page_port = 0;
  int asset_port = 0;
  int restarts = 0;
  // The drag in progress over the view: its context (held so that a new drag is never mistaken for
  // it), the local paths it carries, whether it was dropped and whether the page heard of it.
  GdkDragContext* drag = nullptr;
  std::vector<std::string> drag_paths;
  bool dropped = false;
  bool sent = false;
  GtkWidget* view = nullptr;  // compared only, never followed: the window owns the view
  gulong drop_hook = 0;

  ~ViewContext() {
    if (drop_hook) g_signal_remove_emission_hook(g_signal_lookup("drag-drop", GTK_TYPE_WIDGET), drop_hook);
    if (drag) g_object_unref(drag);
  }
};

class ParsedUri {
 public:
  explicit ParsedUri(std::string_view text) {
    std::string s(text);
    uri_ = g_uri_parse(s.c_str(), G_URI_FLAGS_NONE, nullptr);
  }
  ~ParsedUri() {
    if (uri_) g_uri_unref(uri_);
  }
  ParsedUri(const ParsedUri&) = delete;
  ParsedUri& operator=(const ParsedUri&) = delete;

  // http://127.0.0.1:PORT with no user part.
  bool is_loopback_origin(int port) const {
    return uri_ && port > 0 && g_strcmp0(g_uri_get_scheme(uri_), "http") == 0 &&
           g_strcmp0(g_uri_get_host(uri_), "127.0.0.1") == 0 && g_uri_get_port(uri_) == port &&
           g_uri_get_userinfo(uri_) == nullptr;
  }

 private:
  GUri* uri_ = nullptr;
};

GtkWindow* find_main_window() {
  GList* toplevels = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = toplevels; l; l = l->next) {
    auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(l->data), kLabelKey));
    if (label && std::strcmp(label, kMainWindowLabel) == 0) {
      found = GTK_WINDOW(l->data);
      break;
    }
  }
  g_list_free(toplevels);
  return found;
}

const char* request_uri(WebKitNavigationAction* action) {
  if (!action) return nullptr;
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  return request ? webkit_uri_request_get_uri(request) : nullptr;
}

// A new window is never made: links for the browser or the mail program go to the desktop's default
// application (one argument, never one that reads as an option), anything else is dropped.
void hand_outside(WebKitNavigationAction* action) {
  const char* uri = request_uri(action);
  if (uri && opens_outside(uri)) (void)opener::open_with_default_app(uri);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* ctx = static_cast<ViewContext*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    hand_outside(
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    // The window holds the page and its token: nothing else is loaded into it, nor into its frames
    // beyond the preview origin.
    const char* uri = request_uri(
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
    if (!uri || !may_load(uri, ctx->page_port, ctx->asset_port)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;  // the view's defaults
}

// window.open() reaches the view here without a new-window decision first.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  hand_outside(action);
  return nullptr;
}

// Frames may show the preview origin, but the top-level document is always the page: should it ever
// leave the page's origin, the page is loaded again.
void on_uri_changed(GObject* object, GParamSpec*, gpointer data) {
  auto* ctx = static_cast<ViewContext*>(data);
  auto* view = WEBKIT_WEB_VIEW(object);
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri || !*uri || std::strcmp(uri, "about:blank") == 0 || on_page_origin(uri, ctx->page_port)) return;
  tray::app_log("window: the page left its origin; loading it again");
  g_object_ref(view);
  ctx->app->post_to_main_thread([view, url = ctx->start_url] {
    webkit_web_view_stop_loading(view);
    webkit_web_view_load_uri(view, url.c_str());
    g_object_unref(view);
  });
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  tray::app_log("window: page loaded");
  release_decoded_assets();
}

// The failing address is not logged: the page's own carries the token.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer) {
  if (!g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) &&
      !g_error_matches(error, WEBKIT_POLICY_ERROR,
                       WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
    tray::app_log(std::string("window: page failed to load: ") + (error ? error->message : "unknown error"));
  }
  return FALSE;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* ctx = static_cast<ViewContext*>(data);
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory"
                                                                         : "was ended";
  tray::app_log(std::string("window: the page's process ") + why);
  if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API && ctx->restarts < kMaxRestarts) {
    ++ctx->restarts;
    webkit_web_view_load_uri(view, ctx->start_url.c_str());
  }
}

void track_drag(ViewContext* ctx, GdkDragContext* context) {
  if (ctx->drag == context) return;
  if (ctx->drag) g_object_unref(ctx->drag);
  ctx->drag = GDK_DRAG_CONTEXT(g_object_ref(context));
  ctx->drag_paths.clear();
  ctx->dropped = false;
  ctx->sent = false;
}

void send_drop_when_ready(ViewContext* ctx) {
  if (!ctx->dropped || ctx->sent || ctx->drag_paths.empty()) return;
  ctx->sent = true;
  ctx->app->emit("window", drop_event(ctx->drag_paths));
}

// The view asks for the dragged data when the pointer first moves over it (it decides from it
// whether to accept the drop); the file list among it gives the real paths, which the page's own
// drop event does not carry. The view handles the data as well.
void on_drag_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                           guint, gpointer user) {
  auto* ctx = static_cast<ViewContext*>(user);
  track_drag(ctx, context);
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    std::vector<std::string> paths;
    for (gchar** u = uris; *u; ++u) {
      if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.push_back(fs::lossy_utf8(file));
        g_free(file);
      }
    }
    g_strfreev(uris);
    if (!paths.empty()) ctx->drag_paths = std::move(paths);
  }
  send_drop_when_ready(ctx);
}

// The view's own drop handler, connected when the view was made, ends the signal's emission; an
// emission hook runs before any handler, so the drop is seen all the same.
gboolean on_drag_drop_hook(GSignalInvocationHint*, guint count, const GValue* values, gpointer user) {
  auto* ctx = static_cast<ViewContext*>(user);
  if (count < 2 || g_value_get_object(&values[0]) != ctx->view) return TRUE;
  track_drag(ctx, GDK_DRAG_CONTEXT(g_value_get_object(&values[1])));
  ctx->dropped = true;
  send_drop_when_ready(ctx);
  return TRUE;  // stay installed
}

void on_active_changed(GObject* object, GParamSpec*, gpointer data) {
  auto* ctx = static_cast<ViewContext*>(data);
  ctx->app->emit("window", focus_event(gtk_window_is_active(GTK_WINDOW(object))));
}

// With a tray a close request only hides the window; without one the window closes and, being the
// only window, ends the program.
gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer) {
  if (!g_object_get_data(G_OBJECT(window), kHidesKey)) return FALSE;
  gtk_widget_hide(window);
  return TRUE;
}

void on_destroy(GtkWidget*, gpointer data) {
  static_cast<ViewContext*>(data)->app->quit(0);
}

}  // namespace

bool open_display() {
  return gtk_init_check(nullptr, nullptr);
}

json::Json focus_event(bool focused) {
  return json::Json{{"type", "focus"}, {"focused", focused}};
}

json::Json drop_event(const std::vector<std::string>& paths) {
  return json::Json{{"type", "drop"}, {"paths", paths}};
}

bool opens_outside(std::string_view address) {
  std::string text(address);
  const char* scheme = g_uri_peek_scheme(text.c_str());  // lower case, or null when there is none
  return scheme && (std::strcmp(scheme, "http") == 0 || std::strcmp(scheme, "https") == 0 ||
                    std::strcmp(scheme, "mailto") == 0);
}

bool on_page_origin(std::string_view address, int page_port) {
  return ParsedUri(address).is_loopback_origin(page_port);
}

bool may_load(std::string_view address, int page_port, int asset_port) {
  if (address == "about:blank" || address == "about:srcdoc") return true;
  if (address.starts_with("blob:")) return on_page_origin(address.substr(5), page_port);
  ParsedUri uri(address);
  return uri.is_loopback_origin(page_port) || uri.is_loopback_origin(asset_port);
}

Status create_main_window(App& app, const std::string& start_url) {
  if (find_main_window()) return fail("the main window exists already");
  set_default_window_icon();

  auto* ctx = new ViewContext;
  ctx->app = &app;
  ctx->start_url = start_url;
  ctx->page_port = app.bridge().port();
  ctx->asset_port = app.bridge().asset_port();

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_set_data_full(G_OBJECT(window), kContextKey, ctx,
                         [](gpointer p) { delete static_cast<ViewContext*>(p); });
  g_object_set_data(G_OBJECT(window), kLabelKey, const_cast<char*>(kMainWindowLabel));
  gtk_window_set_title(GTK_WINDOW(window), kMainWindowTitle);
  gtk_window_set_default_size(GTK_WINDOW(window), kMainWindowWidth, kMainWindowHeight);

  // An ephemeral context: nothing of the page (storage, cache, cookies) is written to disk. The page
  // keeps what it needs in memory or behind the bridge, and its origin's port changes every launch,
  // so stored data would only pile up unread.
  WebKitWebContext* web_context = webkit_web_context_new_ephemeral();
  GtkWidget* view = webkit_web_view_new_with_context(web_context);
  g_object_unref(web_context);
  if (!view) {
    gtk_widget_destroy(window);
    return fail("cannot create the web view of the main window");
  }
  // Drawn without the compositor: WebKit's default composites every page on the GPU's (or, without
  // one, a software renderer's) layers, which for this page's scrolling columns held more memory
  // than the rest of the program together (about 115 MiB of the web process) and drew no faster.
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // The view's minimum is the window's minimum inner size.
  gtk_widget_set_size_request(view, kMainWindowMinWidth, kMainWindowMinHeight);
  gtk_container_add(GTK_CONTAINER(window), view);

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), ctx);
  g_signal_connect(view, "create", G_CALLBACK(on_create), ctx);
  g_signal_connect(view, "notify::uri", G_CALLBACK(on_uri_changed), ctx);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), ctx);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), ctx);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), ctx);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), ctx);
  ctx->view = view;
  ctx->drop_hook = g_signal_add_emission_hook(g_signal_lookup("drag-drop", GTK_TYPE_WIDGET), 0,
                                              on_drag_drop_hook, ctx, nullptr);
  g_signal_connect(window, "notify::is-active", G_CALLBACK(on_active_changed), ctx);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), ctx);

  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), start_url.c_str());
  gtk_widget_show_all(window);
  return {};
}

void set_close_hides(App& app, bool hides) {
  if (!app.native()) return;
  if (GtkWindow* window = find_main_window()) {
    g_object_set_data(G_OBJECT(window), kHidesKey, hides ? GINT_TO_POINTER(1) : nullptr);
  }
}

std::optional<WindowState> main_window(App& app) {
  if (!app.native()) return std::nullopt;
  auto answer = app.call_on_main_thread<std::optional<WindowState>>([]() -> std::optional<WindowState> {
    GtkWindow* window = find_main_window();
    if (!window) return std::nullopt;
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
    bool minimized = surface && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_ICONIFIED);
    return WindowState{gtk_widget_get_visible(GTK_WIDGET(window)) && !minimized,
                       static_cast<bool>(gtk_window_is_active(window))};
  });
  return answer ? *answer : std::nullopt;
}

void show_main_window(App& app) {
  if (!app.native()) return;
  auto show = [] {
    GtkWindow* window = find_main_window();
    if (!window) return;
    gtk_widget_show(GTK_WIDGET(window));
    gtk_window_deiconify(window);
    gtk_window_present(window);
  };
  if (app.is_main_thread())
    show();
  else
    app.post_to_main_thread(show);
}

void install_window_test_hook(App& app) {
  app.bridge().add_test_hook("window", [&app](const json::Json& body) -> Result<json::Json> {
    if (!body.is_object() || !body.contains("type") || !body["type"].is_string()) {
      return fail("expected a window event: {\"type\": TEXT, ...}");
    }
    app.emit("window", body);
    return json::Json(nullptr);
  });
}

}  // namespace kestrune::shell
