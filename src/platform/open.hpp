#pragma once
// Handing files, folders and links to the user's desktop: the default application through xdg-open,
// and showing a file in its folder through the file manager's D-Bus interface when one is there.
//
// xdg-open is a shell script that passes its argument on to whatever handler the desktop picks, so it
// only ever gets one argument, never one that could read as an option, through an argument vector.
// The child runs in a process group of its own with its standard streams on /dev/null, and it is
// reaped in the background: nothing waits for it, and it never lingers as a zombie.
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace kestrune::opener {

// Starts `xdg-open TARGET` and returns without waiting for it. Fails with the system's text when it
// cannot be started, and refuses an empty target, one that starts with "-" or holds a NUL byte.
Status open_with_default_app(std::string_view target);

// Shows `file` selected in the file manager (org.freedesktop.FileManager1 on the session bus), or, when
// no file manager answers there, opens the folder that holds it.
Status reveal_in_folder(const std::filesystem::path& file);

// A file the desktop might run rather than show: a regular file with an execute bit, or a desktop entry
// (".desktop" in any case). Links are followed.
bool is_launchable(const std::filesystem::path& path);

// Opens a file or folder with its default application; a launchable file is revealed in its folder.
Status open_for_user(const std::filesystem::path& path);

// "file://" and the path's bytes, ASCII letters, digits and "-./:_~" as they are, every other byte as
// "%" and two upper-case hexadecimal digits.
std::string file_url(const std::filesystem::path& path);

}  // namespace kestrune::opener
