/*
 * Builds the onboarding screen's list of starter skills from three sources. The built-in cards
 * come first. Next comes the store's catalog: a local copy younger than ten minutes, otherwise a
 * fresh download that then replaces the copy, otherwise any older copy. Last come the skills found
 * on disk, which mark matching cards installed or add local cards. Each path sets a source tag and
 * a user message, so a failure only changes which message is shown.
 */
#include "onboarding/catalog.hpp"

#include <sys/stat.h>

#include <chrono>

#include "platform/beneath.hpp"
#include "session/entry_state.hpp"
#include "session/hidden_folder.hpp"
#include "session/workspace_context.hpp"
#include "skill_store/package.hpp"
#include "skills/scan.hpp"

namespace kestrune::onboarding {
namespace stdfs = std::filesystem;
using skill_store::StarterSkill;

namespace {

constexpr const char* kNoWorkspace = "Сначала выберите рабочую папку Kestrune.";
constexpr const char* kRecentCache = "Каталог сохранён на компьютере. Выбранные навыки загрузятся при сохранении.";
constexpr const char* kDownloaded =
    "Базовый набор уже в приложении. Остальные навыки скачиваются по выбору и работают локально.";
constexpr const char* kOldCache =
    "Хранилище недоступно — показан сохранённый каталог. Установленные навыки работают без интернета.";
constexpr const char* kOffline =
    "Хранилище недоступно. Можно настроить базовые и уже установленные навыки, а дополнительные выбрать позже.";

// The cached catalog of `workspace` was written less than ten minutes ago, and not in the future. Looked
// at beneath the hidden folder, a link not followed, as the catalog itself is read.
bool recent(const stdfs::path& workspace) {
  // Opened through the hidden folder rather than by plain path, so a link in the way makes the
  // cache count as not recent.
  fs::Fd dir =
      session::kept_folder_fd(workspace, skill_store::skill_cache_dir(workspace), session::FolderUse::kRead);
  struct stat st;
  if (!dir || !fs::stat_at(dir.get(), "catalog.json", st) || !S_ISREG(st.st_mode)) return false;
  auto written = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                       std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  auto now = std::chrono::system_clock::now();
  // Written 9 minutes 59 seconds ago is recent, 10 minutes is not; an mtime ahead of a clock set
  // back also fails, which forces a download.
  return written <= now && now - written < std::chrono::seconds(600);
}

// Called against `out.skills` while it grows, so a catalog id repeated within the catalog is added
// only once.
bool has_card(const std::vector<StarterSkill>& cards, const std::string& id) {
  for (const auto& c : cards) {
    if (c.id == id) return true;
  }
  return false;
}

}  // namespace

std::vector<StarterSkill> builtin_starter_cards() {
  struct Card {
    const char* id;
    const char* label;
    const char* description;
  };
  static constexpr Card kCards[] = {
      {"xlsx", "Таблицы Excel", "Сверка, расчёты, объединение выгрузок и оформление таблиц"},
      {"docx", "Документы Word", "Отчёты и деловые документы с проверкой содержимого"},
      {"pdf", "PDF и сканы", "Извлечение текста и таблиц, OCR и работа со страницами"},
      {"research", "Исследования", "Поиск информации с проверяемыми источниками"},
      {"verification", "Проверка результата", "Контрольные суммы, сверка данных и готовых файлов"},
      {"pptx", "Презентации", "Подготовка читаемых слайдов PowerPoint"},
      {"find-skills", "Подбор навыков", "Поиск подходящих навыков для новых задач"},
      {"brainstorming", "Проработка идей", "Варианты решения, сравнение и план действий"},
  };
  std::vector<StarterSkill> cards;
  for (const auto& c : kCards) cards.push_back({c.id, c.label, c.description, "Базовые", "Kestrune", true, false, {}});
  return cards;
}

OnboardingCatalog onboarding_catalog_task(const config::Config& config) {
  OnboardingCatalog out;
  // Built-ins go in first, so a catalog entry with the same id is dropped below and the built-in
  // card wins.
  out.skills = builtin_starter_cards();

  std::vector<StarterSkill> entries;
  if (auto context = session::workspace_from_config(config); !context) {
    out.source = "offline";
    out.message = kNoWorkspace;
  } else {
    auto cached = skill_store::load_cached_catalog(context->root);
    // A copy that parses but is stale is still kept in `cached`, as the fallback if the download
    // fails.
    if (cached && recent(context->root)) {
      entries = std::move(cached->skills);
      out.source = "cache";
      out.message = kRecentCache;
    } else {
      auto bytes = skill_store::download_store_file(skill_store::catalog_url(), skill_store::kMaxCatalogBytes, 12);
      // A failed download carries its error into `fresh`, so both failures take the same fallback
      // branch.
      auto fresh = bytes ? skill_store::parse_skill_catalog(*bytes) : fail(bytes.error());
      if (fresh) {
        (void)skill_store::write_cache_file(context->root, "catalog.json", *bytes);
        entries = std::move(fresh->skills);
        out.source = "s3";
        out.message = kDownloaded;
      } else if (cached) {
        entries = std::move(cached->skills);
        out.source = "cache";
        out.message = kOldCache;
      } else {
        out.source = "offline";
        out.message = kOffline;
      }
    }
  }

  for (auto& e : entries) {
    if (has_card(out.skills, e.id)) continue;
    // Flags from the store are reset, because only the disk scan below decides what is installed.
    e.bundled = false;
    e.installed = false;
    out.skills.push_back(std::move(e));
  }

  // This scan runs on every path, the offline ones included, so local skills are listed even
  // without a workspace or network.
  const auto workspace = config::workspace_dir(config);
  auto found = skills::find_skills(skills::skill_search_dirs(workspace, config.skills_dirs), workspace);
  for (const auto& skill : found) {
    bool matched = false;
    for (auto& card : out.skills) {
      // With no break, every card with this id is marked. A name found twice matches the local
      // card added for its first find, so it gets no second card.
      if (card.id == skill.name) {
        card.installed = true;
        matched = true;
      }
    }
    if (!matched) {
      out.skills.push_back(
          {skill.name, skill.name, skill.description, "Локальные", "Установлено на компьютере", false, true, {}});
    }
  }
  return out;
}

json::Ordered catalog_answer(const OnboardingCatalog& catalog) {
  json::Ordered skills = json::Ordered::array();
  for (const auto& s : catalog.skills) skills.push_back(skill_store::to_json(s));
  json::Ordered out = json::Ordered::object();
  out["skills"] = std::move(skills);
  out["source"] = catalog.source;
  out["message"] = catalog.message;
  return out;
}

}  // namespace kestrune::onboarding
