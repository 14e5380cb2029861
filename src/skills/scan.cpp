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

#include "platform/beneath.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "session/hidden_folder.hpp"
#include "tray/app_log.hpp"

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

// The names in the open folder `dir`, in the order the file system lists them; none when the folder
// cannot be read. A large folder costs only the time to list it: the walk runs on the seeding thread.
std::optional<std::vector<std::string>> folder_names(int dir) {
  int fd = ::dup(dir);
  if (fd < 0) return std::nullopt;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return std::nullopt;
  }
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

// The name and description from the first 8 KiB of the open file; one read, never waiting.
SkillHeader header_of(int fd) {
  std::string buf(kHeaderBytes, '\0');
  std::size_t got = 0;
  if (fd >= 0) {
    ssize_t n;
    do {
      n = ::read(fd, buf.data(), buf.size());
    } while (n < 0 && errno == EINTR);
    if (n > 0) got = static_cast<std::size_t>(n);
  }
  buf.resize(got);
  return parse_skill_header(buf);
}

constexpr const char* kSkipped = "файл навыка";

// Walks the search folders one descriptor at a time. The user's own folders (in the home folder, the
// ones the configuration lists) are theirs: a link there is followed. The workspace's skills folder
// lies in its hidden folder, which a prepared workspace may have filled: it is reached beneath the
// configured workspace, no link below it is followed or even looked through, and only a plain SKILL.md
// is read. What is passed over there gets a line in the log.
class Walk {
 public:
  Walk(std::vector<Skill>& found, const std::optional<stdfs::path>& workspace)
      : found_(found), workspace_(workspace) {}

  void root(const stdfs::path& dir) {
    hidden_ = workspace_ && session::below_hidden_folder(*workspace_, dir).has_value();
    fs::Fd fd;
    if (hidden_) {
      fd = session::open_hidden_fd(*workspace_, dir, false);
      if (!fd && session::is_hidden_refusal(errno)) tray::log_skipped_source("папка навыков", dir, errno);
    } else {
      fd = fs::Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    chain_.push_back({st.st_dev, st.st_ino});
    folder(fd.get(), dir, 0);
    chain_.pop_back();
  }

 private:
  void folder(int dir_fd, const stdfs::path& dir, int depth) {
    auto names = folder_names(dir_fd);
    if (!names) return;
    for (const auto& name : *names) {
      // An installation being written, or one a crash left: not a skill until it has its own name.
      if (fs::is_temp_file_name(name)) continue;
      stdfs::path p = dir / name;
      struct stat st;
      if (::fstatat(dir_fd, name.c_str(), &st, hidden_ ? AT_SYMLINK_NOFOLLOW : 0) != 0)
        continue;  // broken link or gone meanwhile
      const bool skill_file = same_skill_name(name, "SKILL.md");
      if (S_ISLNK(st.st_mode)) {
        tray::log_skipped_source(kSkipped, p, ELOOP);
      } else if (S_ISREG(st.st_mode)) {
        if (skill_file) add(dir_fd, name, p);
      } else if (S_ISDIR(st.st_mode)) {
        if (depth + 1 < kMaxDepth) enter(dir_fd, name, p, st, depth + 1);
      } else if (hidden_ && skill_file) {
        tray::log_skipped_source(kSkipped, p, fs::kNotPlainFile);
      }
    }
  }

  void enter(int dir_fd, const std::string& name, const stdfs::path& p, const struct stat& st, int depth) {
    FolderId id{st.st_dev, st.st_ino};
    // A link back to a folder on the way down would walk in circles.
    if (std::find(chain_.begin(), chain_.end(), id) != chain_.end()) return;
    fs::Fd sub(
        ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (hidden_ ? O_NOFOLLOW : 0)));
    if (!sub) return;
    chain_.push_back(id);
    folder(sub.get(), p, depth);
    chain_.pop_back();
  }

  void add(int dir_fd, const std::string& name, const stdfs::path& file) {
    Skill s;
    s.dir = file.parent_path();
    s.file = file;
    // Non-blocking, and in the hidden folder only a plain file that is no link and has no second name
    // (which may be a file of the user's elsewhere, whose text would go to every prompt): a file swapped
    // for a pipe after the walk looked at it must not hang the scan.
    fs::Fd fd = hidden_
                    ? fs::open_file_at(dir_fd, name, O_RDONLY, 0600, true)
                    : fs::Fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (hidden_ && !fd) {
      if (session::is_hidden_refusal(errno)) tray::log_skipped_source(kSkipped, file, errno);
      return;
    }
    SkillHeader h = header_of(fd.get());
    s.name = h.name ? *h.name : fs::lossy_utf8(s.dir.filename().native());
    s.description = std::move(h.description);
    // The first one found wins. The names taken so far are kept as keys, so that a scan of many
    // skills costs one lookup per skill rather than a comparison with every skill found before.
    if (!taken_.insert(name_key(s.name)).second) return;
    found_.push_back(std::move(s));
  }

  std::vector<Skill>& found_;
  const std::optional<stdfs::path>& workspace_;
  bool hidden_ = false;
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
  std::optional<std::size_t> own;  // where the workspace's own folder is among the candidates
  if (workspace) {
    own = candidates.size();
    candidates.push_back(*workspace / ".kestrune" / "skills");
  }
  for (const auto& entry : skills_dirs) {
    // Blank entries are skipped; any other is used exactly as written, blanks included.
    if (text::trim(entry).empty()) continue;
    candidates.push_back(stdfs::path(entry));
  }
  std::vector<stdfs::path> out;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // The workspace's skills folder counts only when reached without a link (find_skills walks it so).
    bool exists = false;
    if (own == i) {
      exists = static_cast<bool>(session::open_hidden_fd(*workspace, candidates[i], false));
      if (!exists && session::is_hidden_refusal(errno))
        tray::log_skipped_source("папка навыков", candidates[i], errno);
    } else {
      exists = folder_exists(candidates[i]);
    }
    if (exists) out.push_back(std::move(candidates[i]));
  }
  return out;
}

std::vector<Skill> find_skills(const std::vector<stdfs::path>& dirs,
                               const std::optional<stdfs::path>& workspace) {
  std::vector<Skill> found;
  Walk walk(found, workspace);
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

void scan_skills(SkillList& list, const std::vector<stdfs::path>& dirs,
                 const std::optional<stdfs::path>& workspace) {
  // The walk runs without the lock; only the finished list is swapped in.
  replace_skills(list, find_skills(dirs, workspace));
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
  // Non-blocking: a file swapped for a pipe after the walk looked at it must not hang the scan.
  fs::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  return header_of(fd.get());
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
