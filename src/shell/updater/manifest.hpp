#pragma once
// The update feed: a JSON release manifest
//
//   {"version": "0.3.0", "notes": "...", "pub_date": "2026-12-01T10:00:00Z",
//    "platforms": {"linux-x86_64": {"signature": "<minisign signature>", "url": "https://..."}}}
//
// `notes` and `pub_date` may be missing or null. The signature is the text of the package's
// .minisig file, or that text in base64.
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace kestrune::shell::updater {

struct ManifestRelease {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> date;  // in display form (display_date)
  std::string url;
  std::string signature;
};

// The release the feed offers for `platform_key` when its version is newer than `current`; none
// when it is not newer. A feed that is not such a manifest, or a newer release without a package
// for this platform, fails.
Result<std::optional<ManifestRelease>> parse_manifest(std::string_view body, std::string_view current,
                                                      std::string_view platform_key);

// An RFC 3339 time ("2026-12-01T10:00:00.5+03:00") in the display form
// "2026-12-01 10:00:00.5 +03:00:00": the hour without a leading zero, the fraction of the second
// without trailing zeros (at least one digit), the offset as written with seconds added.
Result<std::string> display_date(std::string_view rfc3339);

// The feed address with {{current_version}}, {{target}}, {{arch}} and {{bundle_type}} replaced.
std::string feed_address(std::string_view endpoint, std::string_view current_version, std::string_view target,
                         std::string_view arch, std::string_view bundle_type);

}  // namespace kestrune::shell::updater
