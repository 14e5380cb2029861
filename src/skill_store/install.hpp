#pragma once
// Installing the starter skills the user chose: store packages on up to four worker threads with
// progress events, then the built-in starter texts.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/result.hpp"
#include "skill_store/catalog.hpp"

namespace kestrune::skill_store {

inline constexpr const char* kUnknownSkill = "Неизвестный навык. Откройте каталог заново и повторите выбор.";

// Receives (done, total) for the "skill_install" event; called from the worker threads.
using InstallProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// The catalog records, in catalog order, that were chosen, are not installed and have no built-in text.
std::vector<StarterSkill> select_package_skills(const std::vector<StarterSkill>& catalog,
                                                const std::vector<std::string>& chosen,
                                                const std::vector<std::string>& installed);

// Installs every record's package; the first failure seen ends the hand-out of new records and is
// returned as "label: text".
// The packages are kept in the store's cache of `workspace`.
Status install_packages_parallel(const std::filesystem::path& skills_dir,
                                 const std::filesystem::path& workspace,
                                 const std::vector<StarterSkill>& records, const InstallProgress& progress);

// Writes the built-in SKILL.md of every chosen built-in id whose SKILL.md is not there yet.
Status write_builtin_starter_skills(const std::filesystem::path& skills_dir, const std::vector<std::string>& chosen);

// The whole installation for `workspace`: checks the chosen ids, creates the skills folder, installs
// the packages and writes the built-in texts, stopping at the first failure.
Status install_chosen_skills(const std::filesystem::path& workspace, const std::vector<std::string>& chosen,
                             const std::vector<std::string>& installed, const std::vector<StarterSkill>& catalog,
                             const InstallProgress& progress);

}  // namespace kestrune::skill_store
