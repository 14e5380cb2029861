#include "provider/presets.hpp"

#include "ulvo/addresses.hpp"

namespace kestrune::provider {

config::Provider provider_preset(const std::string& kind) {
  config::Provider p;
  if (kind == "ulvo") {
    p.base_url = ulvo::platform_api_base();
    p.model = kPlatformModel;
  } else if (kind == "ollama") {
    p.base_url = kOllamaBaseUrl;
  }
  return p;
}

}  // namespace kestrune::provider
