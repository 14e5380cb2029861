#include "onboarding/finish.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "config/folder_check.hpp"
#include "platform/beneath.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "session/entry_state.hpp"
#include "session/hidden_folder.hpp"
#include "session/workspace_context.hpp"
#include "skill_store/catalog.hpp"
#include "skill_store/package.hpp"

namespace kestrune::onboarding {
namespace stdfs = std::filesystem;

namespace {

std::vector<std::string> found_names(const config::Config& config) {
  std::vector<std::string> names;
  const auto workspace = config::workspace_dir(config);
  for (auto& s : skills::find_skills(skills::skill_search_dirs(workspace, config.skills_dirs), workspace)) {
    names.push_back(std::move(s.name));
  }
  return names;
}

// A USER.md whose bytes are not UTF-8 is never rewritten (the profile block would spoil what the user
// keeps there): said in the hidden-folder form, so the page offers to move it into the trash.
std::string user_file_not_utf8(const stdfs::path& file) {
  return std::string(session::kHiddenPrefix) + "«" + fs::shown_name(file.native()) +
         "» — файл не в кодировке UTF-8, и программа не может дописать в него профиль, не испортив его. "
         "Сохраните его в кодировке UTF-8 или уберите в корзину и повторите.";
}

}  // namespace

std::string profile_block(const config::Profile& profile) {
  std::string b;
  b += kProfileStart;
  b += "\n# Пользователь и работа\n\nИмя: " + text::trim(profile.name) + "\nОбласть: " + text::trim(profile.domain) +
       "\n\n" + text::trim(profile.about) + "\n";
  b += kProfileEnd;
  return b;
}

std::string place_profile_block(std::string_view old, const std::string& block) {
  auto i = old.find(kProfileStart);
  auto j = old.find(kProfileEnd);
  if (i != std::string_view::npos && j != std::string_view::npos && j >= i) {
    return std::string(old.substr(0, i)) + block + std::string(old.substr(j + kProfileEnd.size()));
  }
  return std::string(old) + "\n" + block + "\n";
}

Status write_profile_block(const stdfs::path& workspace, const config::Profile& profile) {
  const stdfs::path file = session::hidden_dir(workspace) / "USER.md";
  // Its folder is reached without following a link, and the old text read from it as every file of
  // the hidden folder is: a link there (to a key elsewhere, say) or a FIFO is refused, never read nor
  // waited on, and the new file replaces whatever name held the old one.
  fs::Fd dir =
      TRY(fs::with_place(session::open_kept_folder(workspace, file.parent_path(), session::FolderUse::kMake),
                         fs::WritePlace{fs::Place::kWorkspace, workspace}));
  const std::string name = file.filename().native();
  std::string old;
  int mode = 0644;
  int err = 0;
  if (auto bytes = fs::read_file_at(dir.get(), name, &err)) {
    // Rewriting a file whose text cannot be read would damage what the user keeps in it.
    if (!fs::valid_utf8(*bytes)) return fail(user_file_not_utf8(file));
    old = std::move(*bytes);
    struct stat st;
    if (fs::stat_at(dir.get(), name, st)) mode = static_cast<int>(st.st_mode & 0777);
  } else if (err != ENOENT) {
    return fail(session::hidden_folder_error(file, err));
  }
  return fs::with_place(
      fs::write_file_atomic_at(dir.get(), name, place_profile_block(old, profile_block(profile)), mode),
      {fs::Place::kWorkspace, workspace});
}

Result<FinishResult> onboarding_finish_task(const config::Config& config, const config::Profile& profile,
                                            const std::vector<std::string>& selected,
                                            const skill_store::InstallProgress& progress, const SaveFinished& save) {
  const std::vector<std::string> found = found_names(config);
  // Finishing changes no folder: one connected before whose disk is away holds nothing up.
  TRY_VOID(config::validate_changed_folders(config, config));
  if (text::scalar_count(profile.name) > 120 || text::scalar_count(profile.domain) > 120 ||
      text::scalar_count(profile.about) > 4000) {
    return fail(kProfileTooLong);
  }
  auto context = TRY(session::workspace_from_config(config));
  auto catalog = skill_store::load_cached_catalog(context.root);
  const std::vector<skill_store::StarterSkill> entries = catalog ? catalog->skills : std::vector<skill_store::StarterSkill>{};

  TRY_VOID(skill_store::install_chosen_skills(context.root, selected, found, entries, progress));
  TRY_VOID(write_profile_block(context.root, profile));
  config::Config saved = TRY(save(profile, selected));

  skills::SkillList list;
  const auto saved_workspace = config::workspace_dir(saved);
  skills::PassedOver passed;
  auto dirs = skills::skill_search_dirs(saved_workspace, saved.skills_dirs, &passed);
  skills::scan_skills(list, dirs, saved_workspace, std::move(passed));
  skills::refresh_enabled_skills(list, saved.enabled_skills);
  return FinishResult{std::move(saved), state::list_skills(list), list.passed_over.copy()};
}

}  // namespace kestrune::onboarding
