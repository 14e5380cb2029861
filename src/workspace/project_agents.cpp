#include "workspace/project_agents.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "platform/beneath.hpp"
#include "platform/fs.hpp"
#include "tools/fs/read_text.hpp"
#include "tray/app_log.hpp"
#include "workspace/paths.hpp"

namespace kestrune::workspace {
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
  struct ::stat st {};
  if ((err == EACCES || err == EPERM) && ::stat(shown.c_str(), &st) == 0 && st.st_uid != ::geteuid()) {
    // Another user's file (one run with sudo leaves root's): a command outside the program gives it back.
    return ProjectAgents{
        std::nullopt,
        kLeftOut + ("файл «" + fs::display(shown) + "» " + fs::foreign_owner_words(st.st_uid) +
                    ". " + fs::give_back_words(shown, false) + ".")};
  }
  return ProjectAgents{std::nullopt, kLeftOut + refused(err)};
}

}  // namespace

ProjectAgents read_project_agents(const session::WorkspaceContext& context, const std::string& id,
                                  const std::filesystem::path& folder) {
  const std::filesystem::path shown = folder / "AGENTS.md";
  // A folder gone with its disk, moved or closed: the agent sees none of it, and the panel says how on.
  struct ::stat where {};
  if (::stat(folder.c_str(), &where) != 0 || !S_ISDIR(where.st_mode)) {
    const int err = errno;
    const std::string why = where.st_mode != 0 ? "это не папка"
                            : err == EACCES    ? "нет прав на доступ к ней"
                                               : "её нет на месте";
    return ProjectAgents{std::nullopt,
                         kLeftOut + std::string("папка проекта недоступна — ") + why +
                             ". Верните папку на место (например, подключите диск) или отключите "
                             "этот проект в настройках."};
  }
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

namespace {

// What the file at a path is, as far as its reason can depend on it: the entry itself and, when it is
// a link, what it leads to. Equal stamps mean the reason found before still holds.
struct AgentsStamp {
  bool folder = false;     // the project's folder is there as a folder
  mode_t folder_mode = 0;  // what stands at the folder's place (0: nothing reached)
  bool seen = false, leads = false;
  struct ::stat entry {
  }, target{};
  bool operator==(const AgentsStamp& o) const {
    auto same = [](const struct ::stat& a, const struct ::stat& b) {
      return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode &&
             a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
             a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
             a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
    };
    return folder == o.folder && folder_mode == o.folder_mode && seen == o.seen && leads == o.leads &&
           (!seen || same(entry, o.entry)) && (!leads || same(target, o.target));
  }
};

AgentsStamp stamp_of(const std::filesystem::path& file) {
  AgentsStamp s;
  struct ::stat folder {};
  if (::stat(file.parent_path().c_str(), &folder) == 0) s.folder_mode = folder.st_mode;
  s.folder = S_ISDIR(s.folder_mode);
  s.seen = ::lstat(file.c_str(), &s.entry) == 0;
  s.leads = s.seen && S_ISLNK(s.entry.st_mode) && ::stat(file.c_str(), &s.target) == 0;
  return s;
}

}  // namespace

std::map<std::string, std::string> agents_left_out(const session::WorkspaceContext& context) {
  // Every status snapshot asks, and a project's memory may be large: the file is read again only when
  // it changed since the last answer for the same place.
  struct Known {
    AgentsStamp stamp;
    std::string left_out;
  };
  static std::mutex lock;
  static std::map<std::pair<std::string, std::string>, Known> known;
  std::map<std::string, std::string> out;
  for (const auto& p : context.projects) {
    const std::filesystem::path folder(p.path);
    const AgentsStamp stamp = stamp_of(folder / "AGENTS.md");
    const std::pair<std::string, std::string> key{p.id, folder.native()};
    std::string reason;
    bool found = false;
    {
      std::lock_guard held(lock);
      if (auto it = known.find(key); it != known.end() && it->second.stamp == stamp) {
        reason = it->second.left_out;
        found = true;
      }
    }
    if (!found) {
      reason = read_project_agents(context, p.id, folder).left_out;
      std::lock_guard held(lock);
      known[key] = Known{stamp, reason};
    }
    if (!reason.empty()) out.emplace(p.id, std::move(reason));
  }
  return out;
}

}  // namespace kestrune::workspace
