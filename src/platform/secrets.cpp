#include "platform/secrets.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace kestrune::secrets {
namespace {

constexpr std::size_t kShortest = 8;

struct Held {
  std::mutex lock;
  // Longest first, so a credential that contains another is masked whole.
  std::vector<std::string> values;
};

Held& held() {
  static Held h;
  return h;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

void remember(std::string_view credential) {
  credential = trim_blanks(credential);
  if (credential.size() < kShortest) return;
  Held& h = held();
  std::lock_guard guard(h.lock);
  if (std::find(h.values.begin(), h.values.end(), credential) != h.values.end()) return;
  auto at = std::find_if(h.values.begin(), h.values.end(),
                         [&](const std::string& v) { return v.size() < credential.size(); });
  h.values.insert(at, std::string(credential));
}

std::string_view credential_of_authorization(std::string_view value) {
  value = trim_blanks(value);
  auto space = value.find(' ');
  if (space == std::string_view::npos) return value;
  return trim_blanks(value.substr(space + 1));
}

std::string mask(std::string text) {
  Held& h = held();
  std::lock_guard guard(h.lock);
  for (const std::string& secret : h.values) {
    std::size_t at = 0;
    while ((at = text.find(secret, at)) != std::string::npos) {
      text.replace(at, secret.size(), kMask);
      at += kMask.size();
    }
  }
  return text;
}

}  // namespace kestrune::secrets
