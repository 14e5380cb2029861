#pragma once
#include <string>
#include <utility>

#include "config/config.hpp"

namespace kestrune::state {
struct AccountState;
}

namespace kestrune::provider {

inline constexpr const char* kPlatformModel = "qwen3.8-flash-next-ru";
inline constexpr const char* kOllamaBaseUrl = "http://localhost:11434/v1";

// The preset record of a provider kind; kinds are compared exactly. Never fails.
config::Provider provider_preset(const std::string& kind);

// The provider settings of one run, settled once when it starts: the kind is the configuration's
// `active`; its entry in `providers` (or the kind's preset when there is none), with the stored
// platform token as the key for the platform kind (see ulvo::with_ulvo_token).
std::pair<std::string, config::Provider> resolve_run_provider(const config::Config& config,
                                                              state::AccountState& account);

}  // namespace kestrune::provider
