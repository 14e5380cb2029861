#pragma once
// Skills: folders holding a SKILL.md whose short front matter names the skill and describes it in
// one line. The scan gathers them from the home folder's agent-tool folders, the workspace and the
// folders the user lists, into the program's one shared list.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/app_state.hpp"

namespace kestrune::skills {

using Skill = state::SkillEntry;
using SkillList = state::Skills;

// How far below a search folder the walk looks: a skill file may lie at most three folders down.
inline constexpr int kMaxDepth = 4;
// Only this much of a skill file is read for its front matter, in one read.
inline constexpr std::size_t kHeaderBytes = 8192;

struct SkillHeader {
  std::optional<std::string> name;  // never empty when present
  std::string description;          // one line
};

// Whether `p` is a folder, links followed.
bool folder_exists(const std::filesystem::path& p);

// The folders to search, in search order; only those that exist as folders (links followed), except
// the workspace's own skills folder, which counts only when reached from the workspace without a link.
std::vector<std::filesystem::path> skill_search_dirs(const std::optional<std::filesystem::path>& workspace,
                                                     const std::vector<std::string>& skills_dirs);

// Walks the folders, replaces the list with the skills found (duplicates dropped, sorted) and sets
// `loaded`. Nothing on disk can make it fail: what cannot be read is skipped. `workspace` is the
// configured workspace: a folder in its hidden folder (its skills folder) is walked beneath it, no link
// there followed and only plain files read; anything passed over there is logged.
void scan_skills(SkillList& list, const std::vector<std::filesystem::path>& dirs,
                 const std::optional<std::filesystem::path>& workspace);
// The same walk without storing anything.
std::vector<Skill> find_skills(const std::vector<std::filesystem::path>& dirs,
                               const std::optional<std::filesystem::path>& workspace);

// Keeps only the skills named in `enabled` (ASCII letters compared without case).
void refresh_enabled_skills(SkillList& list, const std::vector<std::string>& enabled);
// Stores a list computed elsewhere and sets `loaded`.
void replace_skills(SkillList& list, std::vector<Skill> skills);

// The name and description from the first 8 KiB of a skill file; an unreadable file has neither.
SkillHeader read_skill_header(const std::filesystem::path& file);
SkillHeader parse_skill_header(std::string_view bytes);

// Skill names match when they have the same bytes apart from the case of ASCII letters.
bool same_skill_name(std::string_view a, std::string_view b);

}  // namespace kestrune::skills
