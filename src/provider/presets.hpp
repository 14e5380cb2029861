#pragma once
#include <string>

#include "config/config.hpp"

namespace kestrune::provider {

inline constexpr const char* kPlatformModel = "qwen3.8-flash-next-ru";
inline constexpr const char* kOllamaBaseUrl = "http://localhost:11434/v1";

// The preset record of a provider kind; kinds are compared exactly. Never fails.
config::Provider provider_preset(const std::string& kind);

}  // namespace kestrune::provider
