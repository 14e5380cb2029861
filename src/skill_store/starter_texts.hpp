#pragma once
// The starter skills that ship inside the program: their complete SKILL.md texts, written into the
// workspace's skills folder when the user picks them during onboarding. Every other starter skill
// comes from the skill store as a package.
#include <array>
#include <optional>
#include <string_view>

namespace kestrune::skill_store {

// The ids that have a built-in text, in the order the onboarding list shows them.
inline constexpr std::array<std::string_view, 8> kStarterSkillIds = {
    "xlsx", "docx", "pdf", "research", "verification", "pptx", "find-skills", "brainstorming",
};

// The whole SKILL.md text of a built-in starter skill (UTF-8, LF line ends, ending with a line
// feed); none unless `id` is exactly one of kStarterSkillIds.
std::optional<std::string_view> starter_skill_text(std::string_view id);

}  // namespace kestrune::skill_store
