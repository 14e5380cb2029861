#include "skill_store/install.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/fs.hpp"
#include "platform/thread_start.hpp"
#include "session/entry_state.hpp"
#include "session/hidden_folder.hpp"
#include "skill_store/package.hpp"
#include "skill_store/starter_texts.hpp"
#include "skills/safe_dir.hpp"

namespace kestrune::skill_store {
namespace stdfs = std::filesystem;

namespace {

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

struct SharedInstall {
  const std::vector<StarterSkill>& records;
  const stdfs::path& skills_dir;
  const stdfs::path& workspace;  // whose store cache holds the packages
  const InstallProgress& progress;
  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint64_t> done{0};
  std::mutex error_mutex;
  std::optional<std::string> error;
};

void install_worker(SharedInstall& s) {
  const std::uint64_t n = s.records.size();
  for (;;) {
    {
      std::lock_guard lock(s.error_mutex);
      if (s.error) return;
    }
    std::uint64_t i = s.next.fetch_add(1);
    if (i >= n) return;
    const StarterSkill& record = s.records[i];
    auto r = install_skill_package(record, s.workspace, s.skills_dir);
    if (!r) {
      std::lock_guard lock(s.error_mutex);
      s.error = record.label + ": " + r.error();
      return;
    }
    std::uint64_t done = s.done.fetch_add(1) + 1;
    if (s.progress) s.progress(done, n);
  }
}

}  // namespace

std::vector<StarterSkill> select_package_skills(const std::vector<StarterSkill>& catalog,
                                                const std::vector<std::string>& chosen,
                                                const std::vector<std::string>& installed) {
  std::vector<StarterSkill> out;
  for (const auto& r : catalog) {
    if (contains(chosen, r.id) && !contains(installed, r.id) && !starter_skill_text(r.id)) out.push_back(r);
  }
  return out;
}

Status install_packages_parallel(const stdfs::path& skills_dir, const stdfs::path& workspace,
                                 const std::vector<StarterSkill>& records, const InstallProgress& progress) {
  const std::uint64_t n = records.size();
  if (progress) progress(0, n);
  SharedInstall shared{records, skills_dir, workspace, progress, {0}, {0}, {}, std::nullopt};
  std::vector<std::thread> workers;
  const std::uint64_t wanted = std::min<std::uint64_t>(n, 4);
  for (std::uint64_t i = 0; i < wanted; ++i) {
    auto worker = threads::start_joinable([&shared] { install_worker(shared); });
    if (!worker) break;  // fewer workers share the records
    workers.push_back(std::move(*worker));
  }
  // Without any thread the caller's own does the work.
  if (workers.empty() && n > 0) install_worker(shared);
  for (auto& w : workers) w.join();
  if (shared.error) return fail(*shared.error);
  return {};
}

Status write_builtin_starter_skills(const stdfs::path& skills_dir, const std::vector<std::string>& chosen) {
  for (const auto& id : chosen) {
    auto text = starter_skill_text(id);
    if (!text) continue;
    const stdfs::path folder = skills_dir / id;
    TRY_VOID(reject_link_in_skill(folder));
    skills::Fd dir = TRY(skills::open_folder_below(skills_dir, id));
    TRY_VOID(reject_link_in_skill(folder / "SKILL.md"));
    if (path_exists(folder / "SKILL.md")) continue;
    TRY_VOID(skills::replace_file_in(dir.get(), "SKILL.md", *text, skills::temp_file_name()));
  }
  return {};
}

namespace {

Status install_chosen_skills_here(const stdfs::path& workspace, const std::vector<std::string>& chosen,
                                  const std::vector<std::string>& installed,
                                  const std::vector<StarterSkill>& catalog, const InstallProgress& progress) {
  const stdfs::path hidden = workspace / ".kestrune";
  for (const auto& id : chosen) {
    bool known = starter_skill_text(id) || contains(installed, id) ||
                 std::any_of(catalog.begin(), catalog.end(), [&](const StarterSkill& r) { return r.id == id; });
    if (known) continue;
    // A store's cache of another user's (one run with sudo leaves root's) kept no catalog: said with its
    // place and its way out, not as an unknown skill that opening the catalog again would not mend.
    TRY_VOID(session::require_hidden_folder_writable(workspace, skill_cache_dir(workspace), false));
    return fail(kUnknownSkill);
  }
  // Made and checked without following a link: skills are installed into this workspace only. A folder
  // of another user's there is said with its place before anything is fetched.
  TRY_VOID(session::require_hidden_folder_writable(workspace, hidden / "skills", true));
  TRY_VOID(session::require_hidden_folder_writable(workspace, skill_cache_dir(workspace), true));
  const std::vector<StarterSkill> packages = select_package_skills(catalog, chosen, installed);
  // A skill's own folder left by another user takes none of the package's files.
  for (const auto& r : packages)
    TRY_VOID(session::require_hidden_folder_writable(workspace, hidden / "skills" / r.id, false));
  std::error_code ec;
  const stdfs::path skills_dir = stdfs::canonical(hidden / "skills", ec);
  if (ec) return fail(fs::os_error_text(ec));

  TRY_VOID(install_packages_parallel(skills_dir, workspace, packages, progress));
  return write_builtin_starter_skills(skills_dir, chosen);
}

}  // namespace

Status install_chosen_skills(const stdfs::path& workspace, const std::vector<std::string>& chosen,
                             const std::vector<std::string>& installed, const std::vector<StarterSkill>& catalog,
                             const InstallProgress& progress) {
  // The skills go into the workspace's hidden folder: a full disk is said of the workspace.
  return fs::with_place(install_chosen_skills_here(workspace, chosen, installed, catalog, progress),
                        {fs::Place::kWorkspace, workspace});
}

}  // namespace kestrune::skill_store
