#pragma once
// The main window: a GTK window labelled "main" whose WebKitGTK view shows the page from the bridge.
//
// The window is looked up by its label whenever it is needed; nothing holds a handle to it. Every
// GTK call happens on the main thread: the functions below that may be called from other threads
// hand their work over to it.
//
// What the window tells the page arrives on the event stream as "window" events:
//   {"type":"focus","focused":true|false}   the window became active or stopped being active
//   {"type":"drop","paths":["/abs/path",...]}  files were dropped on the page; the real paths, as
//                                             text (bytes that are not UTF-8 shown as U+FFFD)
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace kestrune::shell {

class App;

inline constexpr const char* kMainWindowLabel = "main";
inline constexpr const char* kMainWindowTitle = "Kestrune";
inline constexpr int kMainWindowWidth = 1200;
inline constexpr int kMainWindowHeight = 780;
inline constexpr int kMainWindowMinWidth = 900;
inline constexpr int kMainWindowMinHeight = 580;

// Initialises GTK; false when no display can be opened (the program then runs headless).
bool open_display();

// Creates and shows the main window, its view loading `start_url`. On the main thread, native only.
Status create_main_window(App& app, const std::string& start_url);

// Whether a close request hides the main window (there is a tray to bring it back) or lets it close,
// which ends the program. Main thread.
void set_close_hides(App& app, bool hides);

struct WindowState {
  bool visible = false;  // shown and not minimized
  bool focused = false;  // the active window, with the keyboard focus
};

// The main window's state, or none when there is no main window (always none when headless).
// Any thread; from another thread it waits for the main thread to answer.
std::optional<WindowState> main_window(App& app);

// Shows the main window, takes it out of the minimized state and gives it the focus; each step is
// tried even when an earlier one did nothing. Without a main window it does nothing. Any thread; from
// another thread it returns without waiting.
void show_main_window(App& app);

// The "window" event payloads.
json::Json focus_event(bool focused);
json::Json drop_event(const std::vector<std::string>& paths);

// A request for a new window goes to the default application only for these schemes (compared in
// lower case): http, https, mailto. Everything else is dropped.
bool opens_outside(std::string_view address);

// What the view may load: the page's own origin http://127.0.0.1:PAGE_PORT, the preview origin
// http://127.0.0.1:ASSET_PORT (frames of the page), about:blank and about:srcdoc, and blob: addresses
// of the page's origin. Everything else is refused.
bool may_load(std::string_view address, int page_port, int asset_port);
// The page's own origin only: what the top-level document may be.
bool on_page_origin(std::string_view address, int page_port);

// With --test-hooks: POST /__test/window emits its body as a "window" event, as the window would.
void install_window_test_hook(App& app);

}  // namespace kestrune::shell
