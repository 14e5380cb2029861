#include "agent/project_agents.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "platform/beneath.hpp"
#include "platform/fs.hpp"
#include "tools/fs/read_text.hpp"
#include "tray/app_log.hpp"
#include "workspace/paths.hpp"

namespace kestrune::agent {
namespace {

constexpr const char* kLeftOut = "Агент не читает AGENTS.md этого проекта: ";

// What the panel says of a file left out: what lies there, and what the user can do about it.
std::string refused(int err) {
  switch (err) {
    case EXDEV:
      return "это ссылка, которая ведёт за пределы папки проекта или никуда не ведёт. Замените её обычным "
             "файлом.";
    case EISDIR:
      return "это папка, а не файл. Переименуйте её или перенесите записи в файл AGENTS.md.";
    case fs::kNotPlainFile:
      return "это не обычный файл (канал, сокет или устройство). Удалите его или замените обычным файлом.";
    default:
      return "файл не открывается (" + fs::os_error_text(err) + "). Проверьте права доступа к нему.";
  }
}

// A file the open refused: a line in the log (once until it is read again) and the reason.
ProjectAgents refused_open(const std::filesystem::path& shown, int err) {
  tray::log_skipped_source("AGENTS.md проекта", shown, err);
  return ProjectAgents{std::nullopt, kLeftOut + refused(err)};
}

}  // namespace

ProjectAgents read_project_agents(const session::WorkspaceContext& context, const std::string& id,
                                  const std::filesystem::path& folder) {
  const std::filesystem::path shown = folder / "AGENTS.md";
  auto checked =
      workspace::check_path_inside(context, std::string(workspace::kProjectsRoot) + "/" + id + "/AGENTS.md");
  if (!checked) {
    // Missing is no reason to say anything; a link leading out of the folder (or a dangling one) is.
    struct ::stat st;
    if (::lstat(shown.c_str(), &st) == 0) return refused_open(shown, EXDEV);
    return {};
  }
  // The file a link accepted so leads to, inside the same folder; then opened with no link followed.
  auto real = workspace::canonical_path(*checked);
  tools::fs::OpenedFile file = tools::fs::open_checked_file(real ? *real : *checked);
  if (file.is_dir || (file.fd < 0 && file.error != ENOENT)) {
    return refused_open(shown, file.is_dir ? EISDIR : file.error == EINVAL ? fs::kNotPlainFile : file.error);
  }
  tray::forget_skipped_source(shown);
  if (file.fd < 0) return {};
  // Opened: what keeps it out now is its size or its bytes.
  auto bytes = tools::fs::read_opened_file(file, tools::fs::kReadSizeLimit);
  if (!bytes && file.size > tools::fs::kReadSizeLimit)
    return ProjectAgents{std::nullopt, kLeftOut + std::string("файл больше 64 МБ. Сократите его.")};
  if (!bytes) return ProjectAgents{std::nullopt, kLeftOut + ("файл не читается: " + bytes.error())};
  if (!fs::valid_utf8(*bytes)) {
    return ProjectAgents{
        std::nullopt,
        kLeftOut + std::string("файл не в кодировке UTF-8. Откройте его в текстовом редакторе и "
                               "сохраните в кодировке UTF-8.")};
  }
  return ProjectAgents{std::move(*bytes), {}};
}

std::map<std::string, std::string> agents_left_out(const session::WorkspaceContext& context) {
  std::map<std::string, std::string> out;
  for (const auto& p : context.projects) {
    ProjectAgents agents = read_project_agents(context, p.id, std::filesystem::path(p.path));
    if (!agents.left_out.empty()) out.emplace(p.id, std::move(agents.left_out));
  }
  return out;
}

}  // namespace kestrune::agent
