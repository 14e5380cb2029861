#pragma once
// Looking skills up in the program's skill list for the `skill` tool: one skill by name, the best
// matches for a few keywords, and the further files a skill's folder holds.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "state/app_state.hpp"

namespace kestrune::tools::skill {

// The first listed skill whose name equals `name` with ASCII letters compared without regard to case
// (the name as given, or its shown form), a copy so that no lock outlives the call. White space at the
// name's ends is trimmed as the path rules trim a path's: where the name as given and the trimmed name
// each name a skill of their own ("pdf " beside "pdf"), neither is guessed: the refusal names the shown
// name that reaches each.
Result<std::optional<state::SkillEntry>> find_skill(state::Skills& skills, std::string_view name);

// Up to `limit` skills whose lower-cased "name description" contains at least one word of the
// lower-cased query, most words first; equal scores keep the list order. A word given twice counts
// twice.
std::vector<state::SkillEntry> search_skills(state::Skills& skills, std::string_view query,
                                             std::size_t limit);

// Regular files below a skill's folder, down to three levels, in the order the file system lists
// them, by their raw path relative to the folder with "/" separators (fs::shown_list shows them). Links are neither followed nor
// listed, and the skill file itself ("SKILL.md" directly in the folder) is left out. At most 40. A
// folder in the hidden folder of the configured `workspace` is itself reached beneath it, no link on
// the way followed, and a file there that a second hard link reaches is left out with a line in the log.
std::vector<std::string> skill_file_list(
    const std::filesystem::path& dir, const std::optional<std::filesystem::path>& workspace = std::nullopt);

}  // namespace kestrune::tools::skill
