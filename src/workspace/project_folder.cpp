#include "workspace/project_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs.hpp"

namespace kestrune::workspace {
namespace {

// The Part's own words lead; the place and the cause follow.
constexpr const char* kUnavailable = "папка проекта недоступна: ";

std::string cause(const std::string& path, int err, const struct ::stat* there) {
  if (there && !S_ISDIR(there->st_mode)) return "на её месте теперь не папка";
  if (err == ENOENT || err == ENOTDIR)
    return "её нет на месте: папку переместили, переименовали или удалили, или отключён диск, на котором "
           "она лежит";
  if (err == EACCES || err == EPERM) {
    if (there && there->st_uid != ::geteuid())
      return "она " + fs::foreign_owner_words(there->st_uid) +
             ", и войти в неё программе нельзя. Верните её себе командой в терминале: " +
             fs::give_back_command(path);
    return "нет прав на доступ к ней";
  }
  return "она не открывается (" + fs::os_error_text(err) + ")";
}

}  // namespace

std::optional<std::string> project_folder_problem(const config::ProjectFolder& folder, ProjectUse use) {
  const std::string& path = folder.path;
  struct ::stat st {};
  std::string why;
  if (::stat(path.c_str(), &st) != 0) {
    why = cause(path, errno, nullptr);
  } else if (!S_ISDIR(st.st_mode)) {
    why = cause(path, 0, &st);
  } else if (::faccessat(AT_FDCWD, path.c_str(), R_OK | X_OK, AT_EACCESS) != 0) {
    why = cause(path, errno, &st);
  } else {
    return std::nullopt;
  }
  std::string text = kUnavailable + fs::display(path) + " — " + why + ".";
  switch (use) {
    case ProjectUse::Shown:
      text +=
          " Верните папку на место (например, подключите диск) или подключите её заново в настройках "
          "(«Управлять папками»).";
      break;
    case ProjectUse::Run:
      text +=
          " Задача не начата: верните папку на место, подключите её заново в настройках («Управлять "
          "папками») или выберите другой проект.";
      break;
    case ProjectUse::Accept:
      text += " Файл ждёт на проверке: верните папку на место и примите его снова, или отклоните его.";
      break;
  }
  return text;
}

std::map<std::string, std::string> unavailable_projects(const std::vector<config::ProjectFolder>& folders) {
  std::map<std::string, std::string> out;
  for (const auto& f : folders) {
    if (auto why = project_folder_problem(f)) out.emplace(f.id, std::move(*why));
  }
  return out;
}

}  // namespace kestrune::workspace
