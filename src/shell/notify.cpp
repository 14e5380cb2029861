#include "shell/notify.hpp"

#include <libnotify/notify.h>

#include <mutex>
#include <vector>

#include "platform/paths.hpp"
#include "platform/result.hpp"
#include "session/store.hpp"
#include "shell/app.hpp"
#include "shell/window.hpp"
#include "state/app_state.hpp"
#include "state/status.hpp"
#include "tray/app_log.hpp"

namespace kestrune::shell {
namespace {

std::mutex sink_mutex;
ToastSink sink;

// libnotify keeps process-wide state (its connection to the service); one toast at a time talks to it.
std::mutex notify_mutex;

struct ToastClick {
  App* app;
  std::filesystem::path workspace;
  std::string session_id;
};

// Runs where libnotify delivers the service's signals; the work itself goes to the command thread.
void on_default_action(NotifyNotification*, char*, gpointer data) {
  auto* click = static_cast<ToastClick*>(data);
  App* app = click->app;
  app->post_to_command_thread([app, workspace = click->workspace, id = click->session_id] {
    try {
      activate_from_toast(*app, workspace, id);
    } catch (const std::exception& e) {
      // A poisoned lock: the click is lost, the program goes on.
      tray::app_log(std::string("notification: ") + e.what());
    }
  });
}

Status show_on_desktop(App& app, const ToastRequest& request) {
  if (!app.native()) return fail("no display");
  std::lock_guard lock(notify_mutex);
  if (!notify_is_initted() && !notify_init(kToastTitle)) return fail("cannot start libnotify");
  NotifyNotification* toast = notify_notification_new(kToastTitle, request.text.c_str(), nullptr);
  notify_notification_set_hint_string(toast, "desktop-entry", paths::kIdentifier);
  // "default" is the click on the toast itself; servers show no button for it.
  notify_notification_add_action(toast, "default", kToastTitle, on_default_action,
                                 new ToastClick{&app, request.workspace, request.session_id},
                                 [](gpointer data) { delete static_cast<ToastClick*>(data); });
  // The toast keeps its own reference until the service reports it closed, so that a click long after
  // it was shown still finds its handler.
  g_signal_connect(toast, "closed", G_CALLBACK(+[](NotifyNotification* n, gpointer) { g_object_unref(n); }),
                   nullptr);
  GError* error = nullptr;
  if (!notify_notification_show(toast, &error)) {
    std::string text = error ? error->message : "the notification service refused it";
    if (error) g_error_free(error);
    g_object_unref(toast);
    return fail(text);
  }
  return {};
}

std::vector<std::filesystem::path> components(const std::filesystem::path& p) {
  std::vector<std::filesystem::path> out;
  for (const auto& part : p) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

}  // namespace

void set_toast_sink(ToastSink s) {
  std::lock_guard lock(sink_mutex);
  sink = std::move(s);
}

void show_toast(App& app, ToastRequest request) {
  ToastSink recording;
  {
    std::lock_guard lock(sink_mutex);
    recording = sink;
  }
  if (recording) return recording(request);
  app.runtime().spawn_blocking_detached([&app, request = std::move(request)] {
    if (auto shown = show_on_desktop(app, request); !shown) tray::app_log("notification: " + shown.error());
  });
}

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a) == components(b);
}

void activate_from_toast(App& app, const std::filesystem::path& workspace, const std::string& session_id) {
  auto& state = app.state<state::AppState>();
  // The configuration lock and the session lock are taken one after the other, never together.
  bool in_workspace = state.config.with([&](config::Config& c) {
    return c.workspace && !c.workspace->empty() && same_folder(*c.workspace, workspace);
  });
  bool current = state.session.with([&](session::Session& s) { return s.id == session_id; });
  if (in_workspace && !current && session::open_session(state, session_id)) state::broadcast_status(app);
  show_main_window(app);
}

}  // namespace kestrune::shell
