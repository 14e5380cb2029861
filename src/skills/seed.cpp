#include "skills/seed.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <utility>

#include "config/config.hpp"
#include "platform/beneath.hpp"
#include "platform/fs.hpp"
#include "platform/temp_lock.hpp"
#include "platform/text.hpp"
#include "session/entry_state.hpp"
#include "session/hidden_folder.hpp"
#include "session/workspace_context.hpp"
#include "skills/safe_dir.hpp"
#include "skills/scan.hpp"
#include "tray/app_log.hpp"

namespace kestrune::skills {
namespace stdfs = std::filesystem;

namespace {

bool regular_file_exists(const stdfs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<std::vector<std::string>> list_names(const stdfs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return fail(fs::os_error_text(errno));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return fail(fs::os_error_text(err));
      return names;
    }
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
}

// Writes the file `name` inside `dir` from `source` by way of a temporary file and a rename.
Status copy_file_into(const stdfs::path& source, int dir, const std::string& name) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return fail(kLinkInSkill);
  // Non-blocking, so that anything but a plain file in the source cannot hang the copy.
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (in.get() < 0) return fail(fs::os_error_text(errno));
  struct stat sst;
  if (::fstat(in.get(), &sst) != 0) return fail(fs::os_error_text(errno));
  std::string tmp;
  Fd out;
  // Held while written, so that the start-up sweep of another instance leaves it alone.
  do {
    tmp = temp_file_name();
    out = Fd(
        ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, sst.st_mode & 0777));
    if (out.get() < 0) return fail(fs::os_error_text(errno));
  } while (!fs::hold_temp(out.get()));
  auto abandon = [&](int err) {
    out.reset();
    ::unlinkat(dir, tmp.c_str(), 0);
    return fail(fs::os_error_text(err));
  };
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;  // a pipe with nothing in it: nothing to copy
      return abandon(errno);
    }
    if (n == 0) break;
    if (!fs::write_all(out.get(), std::string_view(buf, static_cast<std::size_t>(n)))) return abandon(errno);
  }
  if (::fsync(out.get()) != 0) return abandon(errno);
  if (::close(out.release()) != 0) {
    int err = errno;
    ::unlinkat(dir, tmp.c_str(), 0);
    return fail(fs::os_error_text(err));
  }
  if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
    int err = errno;
    ::unlinkat(dir, tmp.c_str(), 0);
    return fail(fs::os_error_text(err));
  }
  return {};
}

struct FolderId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FolderId&) const = default;
};

Status copy_tree(const stdfs::path& source, int dest, std::vector<FolderId>& chain) {
  auto names = TRY(list_names(source));
  // The version goes last: a copy cut short leaves the old version behind, so the next seeding
  // still sees the skill as older and copies it again.
  std::stable_partition(names.begin(), names.end(), [](const std::string& n) { return n != "VERSION"; });
  for (const auto& name : names) {
    stdfs::path from = source / name;
    struct stat st;
    if (::stat(from.c_str(), &st) != 0) return fail(fs::os_error_text(errno));
    if (S_ISDIR(st.st_mode)) {
      // A link in the source back to a folder above it would copy without end.
      FolderId id{st.st_dev, st.st_ino};
      if (std::find(chain.begin(), chain.end(), id) != chain.end()) return fail(fs::os_error_text(ELOOP));
      Fd sub = TRY(enter_folder(dest, name));
      chain.push_back(id);
      auto r = copy_tree(from, sub.get(), chain);
      chain.pop_back();
      TRY_VOID(r);
    } else if (auto r = copy_file_into(from, dest, name); !r) {
      // Only the log shows it; the folders it walks may nest deep.
      return fail(fmt::format("{}: {}", tray::log_path(from), r.error()));
    }
  }
  ::fsync(dest);  // make the renames durable
  return {};
}

// Dotted numbers: digits, separated by single dots.
bool dotted(std::string_view v) {
  if (v.empty() || v.front() == '.' || v.back() == '.') return false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c == '.') {
      if (v[i + 1] == '.') return false;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

std::vector<std::string_view> numbers(std::string_view v) {
  std::vector<std::string_view> out;
  for (;;) {
    auto dot = v.find('.');
    std::string_view n = v.substr(0, dot);
    while (n.size() > 1 && n.front() == '0') n.remove_prefix(1);
    out.push_back(n);
    if (dot == std::string_view::npos) return out;
    v.remove_prefix(dot + 1);
  }
}

// <0, 0, >0 as the dotted number a is below, equal to or above b; missing places count as 0.
int compare_dotted(std::string_view a, std::string_view b) {
  auto na = numbers(a), nb = numbers(b);
  std::size_t n = std::max(na.size(), nb.size());
  for (std::size_t i = 0; i < n; ++i) {
    std::string_view x = i < na.size() ? na[i] : "0", y = i < nb.size() ? nb[i] : "0";
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    if (int c = x.compare(y); c != 0) return c;
  }
  return 0;
}

// The trimmed text of VERSION in the open folder `dir`, a plain file reached without a link; anything
// else reads as empty.
std::string version_in(int dir) {
  auto bytes = fs::read_file_at(dir, "VERSION");
  if (!bytes || !fs::valid_utf8(*bytes)) return {};
  return text::trim(*bytes);
}

}  // namespace

std::string read_skill_version(const stdfs::path& dir) {
  auto bytes = fs::read_file(dir / "VERSION");
  if (!bytes || !fs::valid_utf8(*bytes)) return {};
  return text::trim(*bytes);
}

bool version_older(std::string_view a, std::string_view b) {
  if (dotted(a) && dotted(b)) {
    if (int c = compare_dotted(a, b); c != 0) return c < 0;
  }
  return a < b;  // bytes as unsigned values; a prefix is older
}

Status copy_dir_recursive(const stdfs::path& source, const stdfs::path& base, const stdfs::path& below) {
  Fd dir = TRY(open_folder_below(base, below));
  std::vector<FolderId> chain;
  struct stat st;
  if (::stat(source.c_str(), &st) == 0) chain.push_back({st.st_dev, st.st_ino});
  return copy_tree(source, dir.get(), chain);
}

Result<std::vector<std::string>> seed_skill_folders(const stdfs::path& source_root,
                                                    const stdfs::path& workspace) {
  const stdfs::path below = stdfs::path(".kestrune") / "skills";
  std::vector<std::string> seeded;
  auto names = TRY(list_names(source_root));
  for (const auto& name : names) {
    stdfs::path from = source_root / name;
    if (!folder_exists(from) || !regular_file_exists(from / "SKILL.md")) continue;
    stdfs::path to = workspace / below / name;
    // The installed copy is looked at beneath the workspace, as the copy below writes it: a link in its
    // place, or in it at VERSION, is neither followed nor read (the copy then refuses the link).
    fs::Fd installed_dir = session::kept_folder_fd(workspace, to, session::FolderUse::kRead);
    if (!installed_dir && errno == ENOENT) {
      // A first copy is made under a temporary name and put in place whole: one cut short (a full
      // disk) leaves no skill folder that the next seeding would take for the user's installed copy
      // and so never enable; the start-up sweep takes what it left.
      // The skills folder is the judge's to hand out: one the status says cannot be used (a link,
      // another user's, a file in its place) is refused in its words before anything is copied.
      fs::Fd skills = TRY(session::open_kept_folder(workspace, workspace / below, session::FolderUse::kMake));
      const std::string tmp = fs::temp_file_name();
      // Into the very folder the judge handed out, never the skills folder looked up again by its path.
      TRY_VOID(copy_dir_recursive(from, fs::path_in(skills.get(), "."), tmp));
      if (::renameat2(skills.get(), tmp.c_str(), skills.get(), name.c_str(), RENAME_NOREPLACE) != 0)
        return fail(fs::os_error_text(errno));
      ::fsync(skills.get());
      seeded.push_back(fs::lossy_utf8(name));
      continue;
    }
    // An installed copy is replaced only by a newer built-in one; a copy the user made newer stays.
    std::string installed = installed_dir ? version_in(installed_dir.get()) : std::string();
    std::string builtin = read_skill_version(from);
    if (version_older(installed, builtin)) {
      fs::Fd skills =
          TRY(session::open_kept_folder(workspace, workspace / below, session::FolderUse::kWrite));
      TRY_VOID(copy_dir_recursive(from, fs::path_in(skills.get(), "."), name));
    }
  }
  return seeded;
}

std::string format_elapsed(std::chrono::nanoseconds d) {
  std::uint64_t ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  struct Unit {
    std::uint64_t size;
    const char* name;
    int digits;
  };
  for (Unit u : {Unit{1'000'000'000, "s", 9}, Unit{1'000'000, "ms", 6}, Unit{1'000, "µs", 3}}) {
    if (ns < u.size) continue;
    std::string out = std::to_string(ns / u.size);
    std::string frac = fmt::format("{:0{}}", ns % u.size, u.digits);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    if (!frac.empty()) out += "." + frac;
    return out + u.name;
  }
  return std::to_string(ns) + "ns";
}

void seed_and_rescan(state::AppState& state, const std::optional<stdfs::path>& resource_dir) {
  const config::Config snapshot = state.config.copy();
  const auto workspace = config::workspace_dir(snapshot);

  std::vector<std::string> seeded;
  bool seeding_ok = true;
  std::string problem;
  if (workspace && resource_dir) {
    stdfs::path source = *resource_dir / "skills";
    if (folder_exists(source)) {
      if (auto r = seed_skill_folders(source, *workspace)) {
        seeded = std::move(*r);
      } else {
        seeding_ok = false;
        tray::app_log("посев встроенных скиллов: " + r.error());
        // The skills go into the workspace's hidden folder: a full disk is said of the workspace.
        problem = fs::with_place(r.error(), {fs::Place::kWorkspace, *workspace});
      }
    }
  }

  if (seeding_ok && !seeded.empty()) {
    state.config.with([&](config::Config& c) {
      if (!c.onboarding_complete) return;
      for (const auto& name : seeded) {
        if (std::find(c.enabled_skills.begin(), c.enabled_skills.end(), name) == c.enabled_skills.end()) {
          c.enabled_skills.push_back(name);
        }
      }
      // A failed write leaves the names enabled in memory; the next save writes them.
      (void)config::write_config_file(state.config_path, c);
    });
  }

  state.skills.seed_problem.set(problem);
  rescan_skills(state);
}

std::optional<std::string> own_folder_problem(const stdfs::path& workspace) {
  const stdfs::path own = workspace / ".kestrune" / session::kSkillsFolder;
  const fs::Fd fd = session::kept_folder_fd(workspace, own, session::FolderUse::kRead);
  const int err = fd ? 0 : errno;
  // Another user's folder closed to us (one run with sudo leaves root's) hides every skill in it: said
  // as the rest are, with its place and the way out.
  const bool refused = !fd && (session::is_hidden_refusal(err) || err == EACCES || err == EPERM);
  struct stat st, hidden;
  const bool seen = ::lstat(own.c_str(), &st) == 0;
  const bool hidden_folder = ::lstat(own.parent_path().c_str(), &hidden) == 0 && S_ISDIR(hidden.st_mode);
  if (seen && S_ISLNK(st.st_mode) && hidden_folder) {
    // The folder itself is the link: the generic text would offer a file in its place. Named in the
    // lossless form, as every hidden-folder text is, for the page's way out to send back.
    return std::string(session::kHiddenPrefix) + "«" + fs::shown_name(own.native()) +
           "» — символическая ссылка, а папка навыков должна быть обычной папкой: программа не открывает " +
           "ссылки в этой папке, и навыки из неё не загружаются. Удалите ссылку или замените её обычной " +
           "папкой и повторите.";
  }
  if (refused) return session::hidden_folder_error(own, err);
  if (seen && !S_ISDIR(st.st_mode)) return session::hidden_folder_error(own, ENOTDIR);
  return std::nullopt;
}

std::optional<std::string> own_skills_folder_trouble(const stdfs::path& workspace) {
  const stdfs::path own = session::hidden_dir(workspace) / session::kSkillsFolder;
  auto folder = session::judge_entry(workspace, session::Kept::SkillsFolder);
  // A judgement of a place above the folder (the workspace gone, its hidden folder a link) is the
  // workspace's own problem, which the status says where it belongs.
  if (folder.usable || folder.place != fs::shown_name(own.native())) return std::nullopt;
  // Said as the scan says it where it has words of its own (a link in the folder's place).
  return own_folder_problem(workspace).value_or(std::move(folder.problem));
}

void rescan_skills(state::AppState& state) {
  const config::Config snapshot = state.config.copy();
  const auto workspace = config::workspace_dir(snapshot);
  // The workspace's own folder may have become a link or a file since the last scan: every scan looks
  // again, and its text says more than the seeding's own failure.
  std::optional<std::string> own = workspace ? own_folder_problem(*workspace) : std::nullopt;
  state.skills.problem.set(own ? *own : state.skills.seed_problem.copy());
  PassedOver passed;
  auto dirs = skill_search_dirs(workspace, snapshot.skills_dirs, &passed);
  auto started = std::chrono::steady_clock::now();
  scan_skills(state.skills, dirs, workspace, std::move(passed));
  config::Config now = state.config.copy();
  if (now.onboarding_complete) refresh_enabled_skills(state.skills, now.enabled_skills);
  std::size_t count = state::list_skills(state.skills).size();
  tray::app_log(
      fmt::format("skills: {} за {}", count, format_elapsed(std::chrono::steady_clock::now() - started)));
}

}  // namespace kestrune::skills
