#pragma once
#include <string>
#include <utility>

#include "config/config.hpp"
#include "config/provider_presets.hpp"

namespace kestrune::state {
struct AccountState;
}

namespace kestrune::provider {

// The presets are the configuration's: its defaults are made of them.
using config::kOllamaBaseUrl;
using config::kPlatformModel;
using config::provider_preset;

// The provider settings of one run, settled once when it starts: the kind is the configuration's
// `active`; its entry in `providers` (or the kind's preset when there is none), with the stored
// platform token as the key for the platform kind (see ulvo::with_ulvo_token).
std::pair<std::string, config::Provider> resolve_run_provider(const config::Config& config,
                                                              state::AccountState& account);

}  // namespace kestrune::provider
