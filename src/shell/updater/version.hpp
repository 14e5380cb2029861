#pragma once
// Release versions in the Semantic Versioning form MAJOR.MINOR.PATCH[-PRE][+BUILD], an optional
// leading "v" allowed. Precedence follows the standard: numbers compare as numbers, a pre-release
// comes before its release, pre-release identifiers compare one by one (numeric ones as numbers and
// below alphanumeric ones), and build metadata is ignored.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace kestrune::shell::updater {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;
};

Result<Version> parse_version(std::string_view text);
// Negative, zero or positive as a has lower, equal or higher precedence than b.
int compare_versions(const Version& a, const Version& b);

}  // namespace kestrune::shell::updater
