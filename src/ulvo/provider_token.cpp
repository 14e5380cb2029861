/*
 * Decides whether the stored platform token replaces a provider's api_key. That happens only for
 * kind "ulvo" with a token present and a base_url on the platform API's origin. The AppState
 * overload forwards to the AccountState one.
 */
#include "ulvo/provider_token.hpp"

#include "config/addresses.hpp"
#include "config/provider_presets.hpp"
#include "platform/http.hpp"
#include "state/app_state.hpp"

namespace kestrune::ulvo {

bool is_platform_address(std::string_view url) {
  auto platform = http::origin_of(config::platform_api_base());
  // The provider URL is normalized before its origin is taken; if either origin fails to parse,
  // the answer is false.
  auto other = http::origin_of(config::normalize_base_url(url));
  return platform && other && *platform == *other;
}

config::Provider with_ulvo_token(state::AccountState& account, std::string_view kind, config::Provider provider) {
  // Each check that fails returns the provider untouched, its own api_key included.
  if (kind != "ulvo") return provider;
  auto token = account.token.copy();
  if (!token) return provider;
  if (!is_platform_address(provider.base_url)) return provider;
  provider.api_key = *token;
  return provider;
}

config::Provider with_ulvo_token(state::AppState& state, std::string_view kind, config::Provider provider) {
  return with_ulvo_token(state.account, kind, std::move(provider));
}

}  // namespace kestrune::ulvo
