#pragma once
// The end of onboarding: the chosen skills installed, the profile block written into USER.md, and
// the profile, the enabled skills and the finished flag stored in the configuration.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "platform/result.hpp"
#include "skill_store/install.hpp"
#include "skills/scan.hpp"

namespace kestrune::onboarding {

inline constexpr const char* kRunsGoing = "Дождитесь завершения задач перед настройкой навыков";
inline constexpr const char* kProfileTooLong = "Слишком длинное описание профиля";
inline constexpr std::string_view kProfileStart = "<!-- kestrune:profile -->";
inline constexpr std::string_view kProfileEnd = "<!-- /kestrune:profile -->";

// The profile block, without a line feed before or after it.
std::string profile_block(const config::Profile& profile);
// `old` with its first profile block replaced, or with a new block appended after a line feed.
std::string place_profile_block(std::string_view old, const std::string& block);
// Rewrites USER.md in the hidden folder of `workspace` through a temporary file, its folder reached
// from the workspace without following a link; a file that is not UTF-8 is refused and left alone.
Status write_profile_block(const std::filesystem::path& workspace, const config::Profile& profile);

// Applies the three changes of a finished onboarding to the live configuration and saves it; gives
// the record as saved. Supplied by the command, which owns the configuration's lock.
using SaveFinished = std::function<Result<config::Config>(const config::Profile&, const std::vector<std::string>&)>;

struct FinishResult {
  config::Config config;
  std::vector<skills::Skill> skills;
  skills::PassedOver passed_over;  // what that scan passed over
};

// Blocking. `config` is a copy taken when the command started.
Result<FinishResult> onboarding_finish_task(const config::Config& config, const config::Profile& profile,
                                            const std::vector<std::string>& selected,
                                            const skill_store::InstallProgress& progress, const SaveFinished& save);

}  // namespace kestrune::onboarding
