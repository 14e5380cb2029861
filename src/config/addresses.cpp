/*
 * Resolves the platform's service addresses, each from its environment variable or else a built-in
 * default.
 */
#include "config/addresses.hpp"

#include <cstdlib>

namespace kestrune::config {
namespace {
std::string from_env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  // An unset or empty variable falls back to the default; trailing slashes are then stripped, so
  // "base/v1//" becomes "base/v1".
  std::string s = v && *v ? v : fallback;
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}
}  // namespace

std::string platform_api_base() { return from_env("KESTRUNE_PLATFORM_URL", KESTRUNE_DEFAULT_PLATFORM_URL); }
std::string platform_site() { return from_env("KESTRUNE_PLATFORM_SITE", KESTRUNE_DEFAULT_PLATFORM_SITE); }

}  // namespace kestrune::config
