#pragma once
// Where the program keeps its files on Linux (XDG folders) and who the user and machine are.
#include <filesystem>
#include <optional>
#include <string>

namespace kestrune::paths {

inline constexpr const char* kIdentifier = "ru.kestrune.desktop";

// $XDG_CONFIG_HOME or ~/.config; none when neither resolves.
std::optional<std::filesystem::path> config_home();
// The configuration folder: config_home()/ru.kestrune.desktop (not created here).
std::optional<std::filesystem::path> config_dir();
// $XDG_DATA_HOME or ~/.local/share.
std::optional<std::filesystem::path> data_home();
// $XDG_CACHE_HOME or ~/.cache.
std::optional<std::filesystem::path> cache_home();
// The user's runtime folder, $XDG_RUNTIME_DIR; without one, the cache folder, as GLib answers too.
std::optional<std::filesystem::path> runtime_home();
// $TMPDIR or /tmp.
std::filesystem::path temp_dir();
std::optional<std::filesystem::path> home_dir();
// The host name, else "Linux".
std::string host_name();
// $USER, else the account name of the real user id, else empty.
std::string user_name();
// The folder of the running executable (resources lie beside it), or KESTRUNE_RESOURCE_DIR.
std::filesystem::path resource_dir();

}  // namespace kestrune::paths
