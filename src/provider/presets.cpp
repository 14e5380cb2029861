/*
 * Settles a run's provider from the configuration's active kind, with that kind's preset when the
 * configuration has no entry, before the account token is applied.
 */
#include "provider/presets.hpp"

#include "ulvo/provider_token.hpp"

namespace kestrune::provider {

std::pair<std::string, config::Provider> resolve_run_provider(const config::Config& config,
                                                              state::AccountState& account) {
  const std::string& kind = config.active;
  auto entry = config.providers.find(kind);
  // The entry is copied, so applying the token below never changes the configuration itself.
  config::Provider provider = entry != config.providers.end() ? entry->second : provider_preset(kind);
  return {kind, ulvo::with_ulvo_token(account, kind, std::move(provider))};
}

}  // namespace kestrune::provider
