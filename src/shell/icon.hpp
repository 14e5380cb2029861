#pragma once
// The application's icon. It is drawn here rather than shipped as a file, so the window and the tray
// always have one: a teal rounded square with a white "K".
#include <string>

namespace kestrune::shell {

// The icon as PNG bytes, `size` × `size` pixels.
std::string app_icon_png(int size);

// Makes the icon the default icon of every window. Main thread, after GTK is initialised.
void set_default_window_icon();

}  // namespace kestrune::shell
