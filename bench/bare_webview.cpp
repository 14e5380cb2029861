// The peer of the start-up benchmark: a bare WebKitGTK window of the program's size that loads one
// address in an ephemeral context and prints "page loaded" when the load has finished. Nothing else:
// no bridge, no back-end, no tray.
//
//   bench_bare_webview [--as-window] URL [TEXT]
//
// With TEXT it also watches the page and prints "shown MS" once the newest user message on the
// page reads TEXT, MS counted from the navigation's start. With --as-window it draws as the
// program's window does (without the compositor). The feed benchmark opens the headless program's
// page with both, as the program's own window would show it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

namespace {

std::string js_string(const char* text) {
  std::string out = "\"";
  for (const char* p = text; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void watch_for(WebKitUserContentManager* manager, const char* text) {
  webkit_user_content_manager_register_script_message_handler(manager, "bench");
  g_signal_connect(manager, "script-message-received::bench",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
                     double ms = jsc_value_to_double(webkit_javascript_result_get_js_value(result));
                     std::printf("shown %.0f\n", ms);
                     std::fflush(stdout);
                   }),
                   nullptr);
  std::string source = "(() => { const text = " + js_string(text) + R"(; let done = false;
  const check = () => {
    if (done) return;
    const bubbles = document.querySelectorAll('.msg.user .bubble');
    const last = bubbles[bubbles.length - 1];
    if (last && last.textContent === text) {
      done = true;
      window.webkit.messageHandlers.bench.postMessage(performance.now());
    }
  };
  new MutationObserver(check).observe(document, { childList: true, subtree: true, characterData: true });
})();)";
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

}  // namespace

int main(int argc, char** argv) {
  bool as_window = argc > 1 && std::string(argv[1]) == "--as-window";
  if (as_window) {
    --argc;
    ++argv;
  }
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: bench_bare_webview [--as-window] URL [TEXT]\n");
    return 2;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "bench_bare_webview: no display\n");
    return 1;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 780);
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  if (argc == 3) watch_for(manager, argv[2]);
  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager, nullptr));
  g_object_unref(context);
  g_object_unref(manager);
  if (as_window) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_FINISHED) {
                       std::printf("page loaded\n");
                       std::fflush(stdout);
                     }
                   }),
                   nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
