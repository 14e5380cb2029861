/*
 * Parses versions of the form [v]MAJOR.MINOR.PATCH[-PRE][+BUILD] and orders them. The core numbers
 * compare as numbers, a release ranks above its pre-releases, and pre-release parts compare one by
 * one. Build metadata is checked, then dropped, so it never affects the order.
 */
#include "shell/updater/version.hpp"

#include <algorithm>
#include <charconv>

namespace kestrune::shell::updater {
namespace {

// Empty gives false, so an empty part such as the one in "1..2" is refused.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// A numeric part: digits without a leading zero, within 64 bits.
bool parse_number(std::string_view s, std::uint64_t& out) {
  // "07" is refused while "0" is taken. Twenty digits above 2^64−1 fail from_chars.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Always gives at least one part. "a..b" gives "a", "", "b".
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

Result<Version> parse_version(std::string_view text) {
  const std::string bad = "версия «" + std::string(text) + "» записана неверно";
  std::string_view s = text;
  if (s.starts_with('v')) s.remove_prefix(1);
  // '+' is cut first, so a '-' in build metadata, as in 1.0.0+build-7, is not read as a
  // pre-release.
  if (auto plus = s.find('+'); plus != std::string_view::npos) {
    for (auto part : split(s.substr(plus + 1), '.')) {
      if (!identifier_chars(part)) return fail(bad);
    }
    s = s.substr(0, plus);
  }
  Version v;
  // The first '-' starts the pre-release, and later dashes stay inside its parts: 1.0.0-rc-1 has
  // the single part "rc-1".
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    for (auto part : split(s.substr(dash + 1), '.')) {
      if (!identifier_chars(part)) return fail(bad);
      // No leading zeros, which lets compare_versions order numeric parts by length.
      if (all_digits(part) && part.size() > 1 && part[0] == '0') return fail(bad);
      v.pre.emplace_back(part);
    }
    s = s.substr(0, dash);
  }
  auto core = split(s, '.');
  if (core.size() != 3 || !parse_number(core[0], v.major) || !parse_number(core[1], v.minor) ||
      !parse_number(core[2], v.patch)) {
    return fail(bad);
  }
  return v;
}

int compare_versions(const Version& a, const Version& b) {
  for (auto [x, y] :
       {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  // A release ranks above its pre-releases.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const auto& x = a.pre[i];
    const auto& y = b.pre[i];
    bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // Without leading zeros, the longer number is the larger one; this holds past 64 bits too.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (int c = x.compare(y); c != 0) return c < 0 ? -1 : 1;
    } else if (xn != yn) {
      // A numeric part ranks below an alphanumeric one: 1.0.0-1 < 1.0.0-alpha.
      return xn ? -1 : 1;
    } else if (int c = x.compare(y); c != 0) {
      return c < 0 ? -1 : 1;
    }
  }
  // When every shared part is equal, the longer list ranks higher: 1.0.0-alpha < 1.0.0-alpha.1.
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

}  // namespace kestrune::shell::updater
