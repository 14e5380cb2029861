/*
 * Resolves the program's folders from the environment first and the password database second.
 * env() treats unset and empty variables alike, and absolute_env() also drops relative values.
 * config_home(), data_home() and cache_home() derive from home_dir() when their XDG variable is
 * absent, and runtime_home() falls back to cache_home(). Nothing is created or checked on disk,
 * except the executable's link in resource_dir().
 */
#include "platform/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace kestrune::paths {
namespace {

// An empty variable counts as unset, so "HOME=" falls through to the password database.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// XDG says relative values are invalid and must be ignored.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  auto v = env(name);
  if (!v || (*v)[0] != '/') return std::nullopt;
  return std::filesystem::path(*v);
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  if (auto h = absolute_env("HOME")) return h;
  // The account's home must be absolute too; a relative one gives none.
  if (struct passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') {
    return std::filesystem::path(pw->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> config_home() {
  if (auto x = absolute_env("XDG_CONFIG_HOME")) return x;
  if (auto h = home_dir()) return *h / ".config";
  return std::nullopt;
}

std::optional<std::filesystem::path> config_dir() {
  auto base = config_home();
  if (!base) return std::nullopt;
  return *base / kIdentifier;
}

std::optional<std::filesystem::path> data_home() {
  if (auto x = absolute_env("XDG_DATA_HOME")) return x;
  if (auto h = home_dir()) return *h / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> cache_home() {
  if (auto x = absolute_env("XDG_CACHE_HOME")) return x;
  if (auto h = home_dir()) return *h / ".cache";
  return std::nullopt;
}

std::optional<std::filesystem::path> runtime_home() {
  if (auto x = absolute_env("XDG_RUNTIME_DIR")) return x;
  return cache_home();
}

std::filesystem::path temp_dir() {
  if (auto t = absolute_env("TMPDIR")) return *t;
  return "/tmp";
}

std::string host_name() {
  char buf[256] = {};
  // The call gets one byte less than the zero-filled buffer, so a truncated name still ends in a
  // NUL.
  if (gethostname(buf, sizeof buf - 1) == 0 && buf[0]) return buf;
  return "Linux";
}

std::string user_name() {
  if (auto u = env("USER")) return *u;
  if (struct passwd* pw = getpwuid(getuid()); pw && pw->pw_name) return pw->pw_name;
  return {};
}

std::filesystem::path resource_dir() {
  // Taken as it stands: unlike the XDG variables, a relative value is kept.
  if (auto r = env("KESTRUNE_RESOURCE_DIR")) return *r;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Without a readable link, the working folder is returned, or an empty path if that fails too.
  if (ec) return std::filesystem::current_path(ec);
  return exe.parent_path();
}

}  // namespace kestrune::paths
