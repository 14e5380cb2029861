#pragma once
// What the configuration knows of the providers it keeps: each kind's preset record, and the normal
// form of a provider's base address, which every request and every comparison of addresses takes.
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace kestrune::config {

inline constexpr const char* kPlatformModel = "qwen3.8-flash-next-ru";
inline constexpr const char* kOllamaBaseUrl = "http://localhost:11434/v1";

// The preset record of a provider kind; kinds are compared exactly. Never fails.
Provider provider_preset(const std::string& kind);

// Trimmed; trailing "/" removed; then one trailing "/chat/completions", or else one "/completions"
// (ASCII case ignored); then trailing "/" again. Possibly empty.
std::string normalize_base_url(std::string_view url);

}  // namespace kestrune::config
