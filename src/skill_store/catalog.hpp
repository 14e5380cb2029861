#pragma once
// The skill store's catalog: its records, the rules a catalog must pass before anything uses it, and
// the local copy catalog.json in the store's cache folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace kestrune::skill_store {

inline constexpr std::size_t kMaxCatalogBytes = 4194304;
inline constexpr std::size_t kMaxCatalogEntries = 10000;
inline constexpr std::uint64_t kMaxPackageBytes = 16777216;

struct Package {
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  bool operator==(const Package&) const = default;
};

struct StarterSkill {
  std::string id;
  std::string label;
  std::string description;
  std::string group;
  std::string source;
  bool bundled = false;
  bool installed = false;
  std::optional<Package> package;
  bool operator==(const StarterSkill&) const = default;
};

struct Manifest {
  std::uint32_t schema_version = 0;
  std::string version;
  std::vector<StarterSkill> skills;
};

// The store base, ending with a slash: the built-in address, or KESTRUNE_STORE_URL.
std::string store_base();
std::string catalog_url();
std::string package_prefix();

// 1 to 80 bytes of a-z, 0-9, '_' and '-', beginning with a letter or a digit.
bool is_valid_skill_id(std::string_view id);

Result<Manifest> parse_skill_catalog(std::string_view bytes);
// catalog.json in the store's cache of `workspace` (skill_cache_dir), validated; none when missing,
// too large, unreadable or invalid, or when a link or anything but a plain file lies on the way to it
// (read beneath the workspace's hidden folder, as session::read_kept reads).
std::optional<Manifest> load_cached_catalog(const std::filesystem::path& workspace);

// The written form: all eight keys in declaration order, the package as null or {url, sha256, size}.
json::Ordered to_json(const StarterSkill& skill);

}  // namespace kestrune::skill_store
