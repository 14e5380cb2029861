/*
 * Gives each provider kind its preset record and reduces a provider's base address to the root
 * that request paths are added to. normalize_base_url trims the text, strips slashes, removes one
 * completions suffix and strips again, so a pasted full endpoint and a bare root give the same
 * string.
 */
#include "config/provider_presets.hpp"

#include "config/addresses.hpp"
#include "platform/text.hpp"

namespace kestrune::config {
namespace {

// Only the characters of `s` are lowered, so `suffix` must already be lowercase ASCII for a match.
bool ends_with_ignoring_case(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  auto tail = s.substr(s.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char a = tail[i], b = suffix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

void strip_slashes(std::string& s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
}

}  // namespace

// Any other kind, including an empty one, gets an all-empty record.
Provider provider_preset(const std::string& kind) {
  Provider p;
  if (kind == "ulvo") {
    p.base_url = platform_api_base();
    p.model = kPlatformModel;
  } else if (kind == "ollama") {
    p.base_url = kOllamaBaseUrl;
  }
  return p;
}

std::string normalize_base_url(std::string_view url) {
  std::string s = text::trim(url);
  strip_slashes(s);
  if (ends_with_ignoring_case(s, "/chat/completions")) {
    s.resize(s.size() - std::string_view("/chat/completions").size());
  } else if (ends_with_ignoring_case(s, "/completions")) {
    s.resize(s.size() - std::string_view("/completions").size());
  }
  strip_slashes(s);
  return s;
}

}  // namespace kestrune::config
