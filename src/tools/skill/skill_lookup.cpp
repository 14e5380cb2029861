#include "tools/skill/skill_lookup.hpp"

#include <algorithm>
#include <system_error>

#include "platform/fs.hpp"
#include "platform/text.hpp"

namespace kestrune::tools::skill {
namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kFileListDepth = 3;
constexpr std::size_t kFileListLimit = 40;

std::vector<std::string> words_of(std::string_view query) {
  std::vector<std::string> words;
  std::string word;
  for (char32_t c : text::decode(text::lowercase(query))) {
    if (text::is_unicode_whitespace(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      text::append_utf8(word, c);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::size_t match_score(const state::SkillEntry& skill, const std::vector<std::string>& words) {
  const std::string haystack = text::lowercase(skill.name + " " + skill.description);
  return static_cast<std::size_t>(
      std::count_if(words.begin(), words.end(), [&](const std::string& w) { return haystack.contains(w); }));
}

// Depth first, each folder in listing order; `rel` is the folder's path below the skill's folder.
void collect(const stdfs::path& folder, const std::string& rel, std::size_t depth,
             std::vector<std::string>& out) {
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec || out.size() >= kFileListLimit) return;
    const stdfs::directory_entry& entry = *it;
    std::error_code type_ec;
    const stdfs::file_status status = entry.symlink_status(type_ec);
    if (type_ec) continue;
    if (kestrune::fs::is_temp_file_name(entry.path().filename().native()))
      continue;  // a write in progress or cut short
    const std::string name = rel + entry.path().filename().native();
    if (stdfs::is_regular_file(status)) {
      if (name != "SKILL.md") out.push_back(name);
    } else if (stdfs::is_directory(status) && depth < kFileListDepth) {
      collect(entry.path(), name + "/", depth + 1, out);
    }
  }
}

}  // namespace

std::optional<state::SkillEntry> find_skill(state::Skills& skills, std::string_view name) {
  const std::string wanted = text::trim(name);
  return skills.list.read(
      [&](const std::vector<state::SkillEntry>& list) -> std::optional<state::SkillEntry> {
        for (const auto& skill : list) {
          if (text::ascii_iequals(skill.name, wanted)) return skill;
        }
        return std::nullopt;
      });
}

std::vector<state::SkillEntry> search_skills(state::Skills& skills, std::string_view query,
                                             std::size_t limit) {
  const std::vector<std::string> words = words_of(query);
  return skills.list.read([&](const std::vector<state::SkillEntry>& list) {
    std::vector<std::pair<std::size_t, const state::SkillEntry*>> scored;
    for (const auto& skill : list) {
      if (std::size_t score = match_score(skill, words); score > 0) scored.emplace_back(score, &skill);
    }
    std::stable_sort(scored.begin(), scored.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<state::SkillEntry> out;
    for (std::size_t i = 0; i < scored.size() && i < limit; ++i) out.push_back(*scored[i].second);
    return out;
  });
}

std::vector<std::string> skill_file_list(const stdfs::path& dir) {
  std::vector<std::string> raw;
  collect(dir, "", 1, raw);
  std::vector<std::string> names;
  for (const auto& r : raw) {
    std::string name = fs::lossy_utf8(r);
    std::replace(name.begin(), name.end(), '\\', '/');
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace kestrune::tools::skill
