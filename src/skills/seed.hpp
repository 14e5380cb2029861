#pragma once
// The built-in skills that ship beside the program are copied into the workspace's skills folder
// when they are missing there or older there; then the skill folders are scanned again.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "state/app_state.hpp"

namespace kestrune::skills {

inline constexpr const char* kLinkInSkill = "ссылка в папке навыка";

// The trimmed text of `dir`/VERSION; missing, unreadable or non-UTF-8 reads as empty.
std::string read_skill_version(const std::filesystem::path& dir);
// Whether version `a` is older than `b`: byte order, except that two dotted numbers ("1.10" and
// "1.9") compare by their numbers, so an update never replaces a newer version by an older one.
bool version_older(std::string_view a, std::string_view b);

// Copies the tree `source` into base/below, creating folders as needed and deleting nothing. Every
// folder and file from `base` down is refused when it is a link, and every file is written through
// a new temporary file and a rename, so a failed copy never leaves a cut-off file behind.
Status copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& base,
                          const std::filesystem::path& below);

// Seeds every skill folder of `source_root` into `workspace`/.kestrune/skills; gives the names of the
// skills that were not there before, in listing order, or the first failure's text.
Result<std::vector<std::string>> seed_skill_folders(const std::filesystem::path& source_root,
                                                    const std::filesystem::path& workspace);

// "12.5ms", "3s", "850µs": the largest unit in which the value is at least 1, no trailing zeros.
std::string format_elapsed(std::chrono::nanoseconds d);

// The whole seeding job short of the status broadcast: seed from `resource_dir`/skills into the
// configured workspace, enable new skills after onboarding, rescan, log the count.
void seed_and_rescan(state::AppState& state, const std::optional<std::filesystem::path>& resource_dir);
// Why the workspace's own skills folder cannot be walked (a link, a file or something else in its place,
// a folder above it refused), in the hidden-folder text the page offers its way out for; none when
// it is a folder the scan walks, or is missing.
std::optional<std::string> own_folder_problem(const std::filesystem::path& workspace);
// The workspace's own skills folder in trouble as the judge of kept entries sees it now (a file or a
// FIFO in its place, another user's), with its place and way out; none when the folder serves or is
// missing, or when the workspace itself cannot serve (said on its own).
std::optional<std::string> own_skills_folder_trouble(const std::filesystem::path& workspace);
// Its last part: scans the configured skill folders again (the workspace's own folder looked at anew, its
// problem stored), keeps the enabled skills after onboarding and logs the count. Scans may overlap (the later
// store wins); it seeds nothing.
void rescan_skills(state::AppState& state);

}  // namespace kestrune::skills
