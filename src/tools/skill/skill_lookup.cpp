#include "tools/skill/skill_lookup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/fd.hpp"
#include "platform/fs.hpp"
#include "platform/shown_cut.hpp"
#include "platform/text.hpp"
#include "session/entry_state.hpp"
#include "session/hidden_folder.hpp"
#include "tray/app_log.hpp"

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

// What the listing walks: a skill in the workspace's hidden folder leaves out a file that a second
// hard link reaches (with a line in the log), as every reader there refuses one.
struct Listing {
  stdfs::path dir;  // the skill's folder, for the log line
  bool hidden = false;
};

// Depth first, each folder in listing order; `rel` is the path of the open folder `folder` below the
// skill's folder. Each folder below is entered relative to its parent, never through a link.
void collect(int folder, const std::string& rel, std::size_t depth, const Listing& listing,
             std::vector<std::string>& out) {
  int listed = ::dup(folder);
  if (listed < 0) return;
  DIR* d = ::fdopendir(listed);
  if (d == nullptr) {
    ::close(listed);
    return;
  }
  while (out.size() < kFileListLimit) {
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const std::string_view base = e->d_name;
    if (base == "." || base == "..") continue;
    if (kestrune::fs::is_temp_file_name(base)) continue;  // a write in progress or cut short
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string name = rel + std::string(base);
    if (S_ISREG(st.st_mode)) {
      if (listing.hidden && st.st_nlink > 1) {
        tray::log_skipped_source("файл навыка", listing.dir / name, EMLINK);
        continue;
      }
      if (name != "SKILL.md") out.push_back(name);
    } else if (S_ISDIR(st.st_mode) && depth < kFileListDepth) {
      kestrune::fs::Fd sub(::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub) collect(sub.get(), name + "/", depth + 1, listing, out);
    }
  }
  ::closedir(d);
}

}  // namespace

Result<std::optional<state::SkillEntry>> find_skill(state::Skills& skills, std::string_view name) {
  // The name as given, its end white space included, and the name trimmed: a folder "pdf " is listed as
  // "pdf\x20", and "pdf " alone names that skill; a stray space still finds its skill where no other
  // has that white space; and where both name a skill, the name is ambiguous, as a path is.
  const std::string given(name);
  const std::string wanted = text::trim(name);
  // A skill named by its folder is listed in the shown form of the folder's name; the name asked for is
  // read back to its bytes and shown again, so that any spelling of those bytes ("pdf\x20", "a\xff",
  // "caf\xC3\xA9") leads to that skill. A name from a "name:" line is listed as written. The name as
  // given is looked for first in the whole list, its read-back form only then: a listed name always
  // leads to its own skill, never to another whose shown name it spells ("pdf" and U+200B from a
  // header beside a folder shown as "pdf\xE2\x80\x8B").
  auto canonical_of = [](const std::string& text) {
    const auto raw = fs::raw_of_shown(text);
    return raw ? fs::shown_name(*raw) : text;
  };
  return skills.list.read([&](const std::vector<state::SkillEntry>& list)
                              -> Result<std::optional<state::SkillEntry>> {
    auto named = [&](const std::string& text) -> const state::SkillEntry* {
      for (const auto& key : {text, canonical_of(text)})
        for (const auto& skill : list)
          if (text::ascii_iequals(skill.name, key)) return &skill;
      return nullptr;
    };
    const state::SkillEntry* as_given = named(given);
    const state::SkillEntry* trimmed = wanted != given ? named(wanted) : nullptr;
    if (as_given && trimmed && as_given != trimmed) {
      return fail(fmt::format(
          "имя навыка «{}» неоднозначно: пробельные символы по краям имени отбрасываются, и оно вело бы к "
          "«{}», но есть и отдельный навык с ними — «{}». Чтобы указать его, пиши имя так: {}; чтобы "
          "указать «{}» — без пробельных символов по краям.",
          fs::typed_text_cut(given), trimmed->name, as_given->name, as_given->name, trimmed->name));
    }
    if (const state::SkillEntry* found = as_given ? as_given : trimmed) return std::optional(*found);
    return std::optional<state::SkillEntry>();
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

std::vector<std::string> skill_file_list(const stdfs::path& dir,
                                         const std::optional<stdfs::path>& workspace) {
  // A skill in the workspace's hidden folder is reached beneath the workspace without a link; a skill
  // folder of the user's own is opened as they keep it.
  const Listing listing{dir, workspace && session::below_hidden_folder(*workspace, dir)};
  kestrune::fs::Fd top = listing.hidden
                             ? session::kept_folder_fd(*workspace, dir, session::FolderUse::kRead)
                             : kestrune::fs::Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<std::string> raw;
  if (top) collect(top.get(), "", 1, listing, raw);
  return raw;
}

}  // namespace kestrune::tools::skill
