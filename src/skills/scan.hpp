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

#include "platform/problem_where.hpp"
#include "state/app_state.hpp"

namespace kestrune::skills {

using Skill = state::SkillEntry;
using SkillList = state::Skills;
using PassedOver = state::SkillsPassedOver;

// How far below a search folder the walk looks: a skill file may lie at most three folders down.
inline constexpr int kMaxDepth = 4;
// Only this much of a skill file is read for its front matter, in one read.
inline constexpr std::size_t kHeaderBytes = 8192;
// How many passed-over entries a scan words and keeps; past them it only counts, so a large tree full
// of them costs no more than one without.
inline constexpr std::size_t kPassedOverKept = 50;

struct SkillHeader {
  std::optional<std::string> name;  // never empty when present
  std::string description;          // one line
  bool front_matter = false;        // the first line opened a front matter
};

// Whether `p` is a folder, links followed.
bool folder_exists(const std::filesystem::path& p);

// The folders to search, in search order; only those that exist as folders (links followed), except
// the workspace's own skills folder, which counts only when reached from the workspace without a link.
// With `passed`, an entry of `skills_dirs` that names no folder it can open is added there with why.
std::vector<std::filesystem::path> skill_search_dirs(const std::optional<std::filesystem::path>& workspace,
                                                     const std::vector<std::string>& skills_dirs,
                                                     PassedOver* passed = nullptr);

// Walks the folders, replaces the list with the skills found (duplicates dropped, sorted) and sets
// `loaded`. Nothing on disk can make it fail: what cannot be read is skipped. `workspace` is the
// configured workspace: a folder in its hidden folder (its skills folder) is walked beneath it, no link
// there followed and only plain files read; anything passed over there is logged. What the walk passed
// over (see find_skills) is stored with the list, after the entries of `passed` (those of
// skill_search_dirs).
void scan_skills(SkillList& list, const std::vector<std::filesystem::path>& dirs,
                 const std::optional<std::filesystem::path>& workspace, PassedOver passed = {});
// The same walk without storing anything. With `passed`, it adds there what the user would miss without
// a word: a skill file it could not take (a link or a pipe in its place, a link that leads nowhere or in
// a circle, one refused in the hidden folder, a name already taken), one it took that the agent cannot
// load (unreadable, not UTF-8), one named after its folder for want of a header, and a folder it could
// not open where a skill may lie. Inside a skill's own folder only its skill file is looked at so.
std::vector<Skill> find_skills(const std::vector<std::filesystem::path>& dirs,
                               const std::optional<std::filesystem::path>& workspace,
                               PassedOver* passed = nullptr);

// What keeps a skills folder the settings name (`entry`, as written there) from being searched, in the
// words the status, the skills set-up and the skill tool say it in: nothing there, a link to nothing or in
// a circle, no folder in its place, another user's or closed (with the command that mends it); `where`
// (when given) gets the place at fault and that command. None when the folder can be listed and entered.
std::optional<std::string> configured_folder_problem(const std::filesystem::path& entry,
                                                     fs::ProblemWhere* where = nullptr);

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
