#pragma once
// The tray icon: our own StatusNotifierItem with the tooltip "Kestrune" and a dbusmenu of
// "Открыть Kestrune" and "Выйти", which the host opens on the right button. It is built only when a
// StatusNotifier host is registered on the session bus; without one an item would show nowhere, and
// the window must then close for good rather than hide beyond reach.
//
// The plain left click reaches us as the item's Activate and shows the window; the host keeps the
// menu to the right button, since the item does not call itself a menu.
#include <string_view>

#include "platform/result.hpp"
#include "shell/status_notifier_item.hpp"

namespace kestrune::shell {

class App;

inline constexpr const char* kTrayOpenId = "kestrune-tray-open";
inline constexpr const char* kTrayExitId = "kestrune-tray-exit";
inline constexpr const char* kTrayOpenText = "Открыть Kestrune";
inline constexpr const char* kTrayExitText = "Выйти";
inline constexpr const char* kTrayTitle = "Kestrune";

// Succeeds when org.kde.StatusNotifierWatcher has an owner on the session bus and says a host is
// registered; otherwise says what is missing. Nothing is started on the bus to find out.
Status status_notifier_host();

// Builds the tray icon and its menu. Main thread, native only. Fails with the reason (the caller logs
// "system tray: " and it). While the host is there a close request hides the main window; should the
// watcher go away later, the window is shown and closing it quits again until a watcher comes back
// and takes the icon anew.
Status build_tray(App& app);

// A chosen menu item: "kestrune-tray-open" shows the main window, "kestrune-tray-exit" ends the
// program with status 0, anything else does nothing.
void on_tray_menu_event(App& app, std::string_view id);

// A click on the icon: the plain left click (the host's Activate) shows the main window; the middle
// and right buttons and the wheel do nothing here (the host opens the menu on the right button).
void on_tray_icon_event(App& app, ItemEvent event);

}  // namespace kestrune::shell
