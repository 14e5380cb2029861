// Where the run's context window is asked for when the configuration does not give it: the
// provider's model list, and for the platform's own address its model catalog.
#include "context/estimate.hpp"
#include "provider/connection.hpp"

namespace kestrune::context {

WindowSources default_window_sources() {
  WindowSources sources;
  sources.fetch_models = [](const std::string& api_key, const std::string& base,
                            std::chrono::milliseconds timeout) {
    return provider::fetch_models(api_key, base, timeout);
  };
  sources.fetch_ulvo_chat_models = [](const std::string& base) {
    return provider::fetch_ulvo_chat_models(base);
  };
  sources.now = [] { return std::chrono::steady_clock::now(); };
  return sources;
}

}  // namespace kestrune::context
