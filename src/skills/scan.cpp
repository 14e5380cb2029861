#include "skills/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <unordered_set>
#include <utility>

#include "platform/fs.hpp"
#include "platform/text.hpp"

namespace kestrune::skills {
namespace stdfs = std::filesystem;

namespace {

// The home folder whose agent-tool folders are searched: HOME when it is set to valid UTF-8.
std::optional<stdfs::path> skill_home() {
  const char* home = std::getenv("HOME");
  if (!home || !*home || !fs::valid_utf8(home)) return std::nullopt;
  return stdfs::path(home);
}

struct FolderId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FolderId&) const = default;
};

// The names in a folder, in the order the file system lists them; none when the folder cannot be
// read. A large folder costs only the time to list it: the walk runs on the seeding thread.
std::optional<std::vector<std::string>> folder_names(const stdfs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
  std::vector<std::string> names;
  bool ok = true;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      ok = errno == 0;
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(d);
  if (!ok) return std::nullopt;
  return names;
}

// A skill name with its ASCII letters lower-cased and every other byte kept: two names are the same
// skill exactly when these keys are equal (equal keys have equal lengths in bytes).
std::string name_key(std::string_view name) {
  std::string key(name);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

class Walk {
 public:
  explicit Walk(std::vector<Skill>& found) : found_(found) {}

  void root(const stdfs::path& dir) {
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    chain_.push_back({st.st_dev, st.st_ino});
    folder(dir, 0);
    chain_.pop_back();
  }

 private:
  void folder(const stdfs::path& dir, int depth) {
    auto names = folder_names(dir);
    if (!names) return;
    for (const auto& name : *names) {
      // An installation being written, or one a crash left: not a skill until it has its own name.
      if (fs::is_temp_file_name(name)) continue;
      stdfs::path p = dir / name;
      struct stat st;
      if (::stat(p.c_str(), &st) != 0) continue;  // broken link or gone meanwhile
      if (S_ISREG(st.st_mode)) {
        if (same_skill_name(name, "SKILL.md")) add(p);
      } else if (S_ISDIR(st.st_mode) && depth + 1 < kMaxDepth) {
        FolderId id{st.st_dev, st.st_ino};
        // A link back to a folder on the way down would walk in circles.
        if (std::find(chain_.begin(), chain_.end(), id) != chain_.end()) continue;
        chain_.push_back(id);
        folder(p, depth + 1);
        chain_.pop_back();
      }
    }
  }

  void add(const stdfs::path& file) {
    Skill s;
    s.dir = file.parent_path();
    s.file = file;
    SkillHeader h = read_skill_header(file);
    s.name = h.name ? *h.name : fs::lossy_utf8(s.dir.filename().native());
    s.description = std::move(h.description);
    // The first one found wins. The names taken so far are kept as keys, so that a scan of many
    // skills costs one lookup per skill rather than a comparison with every skill found before.
    if (!taken_.insert(name_key(s.name)).second) return;
    found_.push_back(std::move(s));
  }

  std::vector<Skill>& found_;
  std::unordered_set<std::string> taken_;
  std::vector<FolderId> chain_;
};

// The value of a "key:" line: trimmed, then stripped of double quotes and then single quotes at
// both ends.
std::string key_value(std::string_view rest) {
  std::string v = text::trim(rest);
  for (char q : {'"', '\''}) {
    std::size_t b = 0, e = v.size();
    while (b < e && v[b] == q) ++b;
    while (e > b && v[e - 1] == q) --e;
    v = v.substr(b, e - b);
  }
  return v;
}

std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> lines;
  while (!s.empty()) {
    auto nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    s = nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
  }
  return lines;
}

}  // namespace

bool folder_exists(const stdfs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool same_skill_name(std::string_view a, std::string_view b) { return text::ascii_iequals(a, b); }

std::vector<stdfs::path> skill_search_dirs(const std::optional<stdfs::path>& workspace,
                                           const std::vector<std::string>& skills_dirs) {
  std::vector<stdfs::path> candidates;
  if (auto home = skill_home()) {
    for (const char* rel :
         {".agents/skills", ".claude/skills", ".config/opencode/skill", ".config/opencode/skills"}) {
      candidates.push_back(*home / rel);
    }
  }
  if (workspace) candidates.push_back(*workspace / ".kestrune" / "skills");
  for (const auto& entry : skills_dirs) {
    // Blank entries are skipped; any other is used exactly as written, blanks included.
    if (text::trim(entry).empty()) continue;
    candidates.push_back(stdfs::path(entry));
  }
  std::vector<stdfs::path> out;
  for (auto& c : candidates) {
    if (folder_exists(c)) out.push_back(std::move(c));
  }
  return out;
}

std::vector<Skill> find_skills(const std::vector<stdfs::path>& dirs) {
  std::vector<Skill> found;
  Walk walk(found);
  for (const auto& dir : dirs) walk.root(dir);
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(found.size());
  for (std::size_t i = 0; i < found.size(); ++i) keys.emplace_back(text::lowercase(found[i].name), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Skill> sorted;
  sorted.reserve(found.size());
  for (const auto& [key, i] : keys) sorted.push_back(std::move(found[i]));
  return sorted;
}

void scan_skills(SkillList& list, const std::vector<stdfs::path>& dirs) {
  // The walk runs without the lock; only the finished list is swapped in.
  replace_skills(list, find_skills(dirs));
}

void refresh_enabled_skills(SkillList& list, const std::vector<std::string>& enabled) {
  list.list.write([&](std::vector<Skill>& skills) {
    std::erase_if(skills, [&](const Skill& s) {
      return std::none_of(enabled.begin(), enabled.end(),
                          [&](const std::string& e) { return same_skill_name(e, s.name); });
    });
  });
}

void replace_skills(SkillList& list, std::vector<Skill> skills) {
  list.list.set(std::move(skills));
  list.loaded.store(true);
}

SkillHeader read_skill_header(const stdfs::path& file) {
  std::string buf(kHeaderBytes, '\0');
  std::size_t got = 0;
  // Non-blocking: a file swapped for a pipe after the walk looked at it must not hang the scan.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    ssize_t n;
    do {
      n = ::read(fd, buf.data(), buf.size());
    } while (n < 0 && errno == EINTR);
    if (n > 0) got = static_cast<std::size_t>(n);
    ::close(fd);
  }
  buf.resize(got);
  return parse_skill_header(buf);
}

SkillHeader parse_skill_header(std::string_view bytes) {
  SkillHeader h;
  std::string text = fs::lossy_utf8(bytes);
  auto lines = split_lines(text);
  if (lines.empty() || text::trim(lines[0]) != "---") return h;
  bool block = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (text::trim(line) == "---") break;
    if (block) {
      block = false;
      if (line.empty()) continue;
      if (line[0] == ' ' || line[0] == '\t') {
        if (!h.description.empty()) h.description += ' ';
        h.description += text::trim(line);
        block = true;
        continue;
      }
    }
    if (line.starts_with("name:")) {
      h.name = key_value(line.substr(5));
    } else if (line.starts_with("description:")) {
      std::string v = key_value(line.substr(12));
      if (!v.empty() && (v[0] == '>' || v[0] == '|')) {
        h.description.clear();
        block = true;
      } else {
        h.description = std::move(v);
      }
    }
  }
  if (h.name && h.name->empty()) h.name.reset();
  return h;
}

}  // namespace kestrune::skills
