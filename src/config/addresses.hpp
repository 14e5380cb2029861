#pragma once
// The addresses of the platform's services: built in, each replaced by its environment variable.
#include <string>

namespace kestrune::config {

// The platform API base, ending in /v1: the built-in address, or KESTRUNE_PLATFORM_URL.
std::string platform_api_base();
// The platform site (an origin without a path).
std::string platform_site();

}  // namespace kestrune::config
