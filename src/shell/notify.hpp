#pragma once
// Desktop notifications ("toasts") over libnotify: the title "Kestrune" and one line of text. A click
// on one brings the main window back and, when the toast's session belongs to the current workspace,
// makes that session current.
#include <filesystem>
#include <functional>
#include <string>

namespace kestrune::shell {

class App;

inline constexpr const char* kToastTitle = "Kestrune";

struct ToastRequest {
  std::string session_id;           // the session whose run raised the toast
  std::filesystem::path workspace;  // the workspace folder of that run
  std::string text;                 // the message line
};

// Shows the toast from the blocking pool and returns at once. A toast that cannot be shown (no
// display, no notification service) leaves one "notification: ..." line in the application log.
void show_toast(App& app, ToastRequest request);

// What a click does, on the command thread (where the page's immediate commands run, so it never
// races with them): opens the session with open_session and broadcasts the status when the session
// belongs to the current workspace and is not current already (a failure to open it is ignored), then
// shows the main window in every case.
void activate_from_toast(App& app, const std::filesystem::path& workspace, const std::string& session_id);

// The same folder, compared component by component: letter case counts, a trailing separator or a
// doubled one does not.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// Tests: every toast goes to `sink` instead of the desktop; an empty function restores the desktop.
using ToastSink = std::function<void(const ToastRequest&)>;
void set_toast_sink(ToastSink sink);

}  // namespace kestrune::shell
