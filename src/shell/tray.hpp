#pragma once
// The tray icon: a StatusNotifierItem (Ayatana AppIndicator) with the menu "Открыть Кеструн" and
// "Выйти". It is built only when a StatusNotifier host is registered on the session bus; without one
// an item would show nowhere, and the window must then close for good rather than hide beyond reach.
//
// An AppIndicator hands the plain left click to the host, which opens the menu; the middle click
// (the item's secondary activation) shows the window, like "Открыть Кеструн".
#include <string_view>

#include "platform/result.hpp"

namespace kestrune::shell {

class App;

inline constexpr const char* kTrayOpenId = "kestrune-tray-open";
inline constexpr const char* kTrayExitId = "kestrune-tray-exit";
inline constexpr const char* kTrayOpenText = "Открыть Кеструн";
inline constexpr const char* kTrayExitText = "Выйти";
inline constexpr const char* kTrayTitle = "Кеструн";

// Succeeds when org.kde.StatusNotifierWatcher has an owner on the session bus and says a host is
// registered; otherwise says what is missing. Nothing is started on the bus to find out.
Status status_notifier_host();

// Builds the tray icon and its menu. Main thread, native only. Fails with the reason (the caller logs
// "system tray: " and it). While the host is there a close request hides the main window; should the
// host go away later, the window is shown and closing it quits again.
Status build_tray(App& app);

// A chosen menu item: "kestrune-tray-open" shows the main window, "kestrune-tray-exit" ends the
// program with status 0, anything else does nothing.
void on_tray_menu_event(App& app, std::string_view id);

}  // namespace kestrune::shell
