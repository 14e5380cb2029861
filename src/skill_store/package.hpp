#pragma once
// Skill packages: the download from the store, the store's cache, the check against the catalog and
// the strict unpacking of the gzip-compressed tar archive into the skill's folder.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "skill_store/catalog.hpp"

namespace kestrune::skill_store {

inline constexpr std::uint64_t kMaxPackageFileBytes = 2097152;
inline constexpr std::uint64_t kMaxPackageTotalBytes = 67108864;
inline constexpr std::size_t kMaxPackageFiles = 2048;

// One GET to the store: no redirects, no proxy, no header of its own; connecting within 5 seconds,
// the whole exchange within `limit_seconds`; at most `max` bytes of body.
Result<std::string> download_store_file(const std::string& url, std::uint64_t max, int limit_seconds);

// The store's cache of a workspace: W/.kestrune/skill-cache.
std::filesystem::path skill_cache_dir(const std::filesystem::path& workspace);

// Stores `bytes` as the file `rel` below the store's cache of `workspace` through its temporary
// sibling (the last extension replaced by "download-tmp") and a rename. The cache is created when
// missing and reached from the workspace without following a link; below it, every folder and the
// file itself are refused when they are links.
Status write_cache_file(const std::filesystem::path& workspace, const std::filesystem::path& rel,
                        std::string_view bytes);
// The temporary sibling's name for a file name: "D.tar.gz" -> "D.tar.download-tmp".
std::string download_temp_name(const std::string& name);

// Removes what a download cut short by a crash left in the store's cache of `workspace`: the temporary
// sibling of a package ("packages/<sha256>.tar.download-tmp") or of the catalog
// ("catalog.download-tmp"), when it was last modified before `before` and no process holds it.
// Nothing else is looked at. Gives how many went.
std::size_t remove_stale_cache_downloads(const std::filesystem::path& workspace,
                                         std::chrono::system_clock::time_point before);

bool package_matches(std::string_view bytes, const Package& package);
// Lower-case hexadecimal SHA-256.
std::string sha256_hex(std::string_view bytes);
// True for a SHA-256 digest written as the store writes it: 64 lower-case hex digits.
bool is_sha256_hex(std::string_view s);

// "ссылка в папке навыка" when `path` itself is a symbolic link; ok otherwise, also when it is missing.
Status reject_link_in_skill(const std::filesystem::path& path);
// Whether the path exists, links followed.
bool path_exists(const std::filesystem::path& path);

struct UnpackedFile {
  std::string path;  // "id/..." with '/' between parts
  std::string data;
};
// Reads the whole archive into memory under the package rules; nothing is written.
Result<std::vector<UnpackedFile>> read_package_archive(std::string_view bytes, const std::string& id);

// Gives the skill `id` in `skills_dir` the unpacked `files` (paths beginning with the id, SKILL.md
// last): all of them through a temporary folder renamed into place when the skill's folder is
// missing, else only those it lacks, staged the same way first. Nothing there is overwritten; a
// failure leaves the skill's folder as it was.
Status write_skill_folder(const std::filesystem::path& skills_dir, const std::string& id,
                          const std::vector<UnpackedFile>& files);

// Installs `record`'s package into `skills_dir`/id, taking it from the packages in the store's cache
// of `workspace` when the copy there matches the catalog and downloading it otherwise. Files already
// present are left as they are; SKILL.md is written last.
Status install_skill_package(const StarterSkill& record, const std::filesystem::path& workspace,
                             const std::filesystem::path& skills_dir);

}  // namespace kestrune::skill_store
