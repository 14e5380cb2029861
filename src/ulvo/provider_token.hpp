#pragma once
// Handing the stored platform token to requests for the platform provider, and nowhere else.
#include <string_view>

#include "config/config.hpp"

namespace kestrune::state {
struct AccountState;
struct AppState;
}  // namespace kestrune::state

namespace kestrune::ulvo {

// True when `url` lies on the platform API's own origin: the scheme, host and port of
// platform_api_base(). Addresses that do not parse are not the platform's.
bool is_platform_address(std::string_view url);

// For kind exactly "ulvo" with a stored token, the provider with the token as its api_key, but only
// when the provider's base_url is on the platform's own origin: the token never goes to an address
// that a record or the page names elsewhere. Otherwise the provider unchanged.
config::Provider with_ulvo_token(state::AccountState& account, std::string_view kind, config::Provider provider);
config::Provider with_ulvo_token(state::AppState& state, std::string_view kind, config::Provider provider);

}  // namespace kestrune::ulvo
