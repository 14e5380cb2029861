#include "workspace/project_folder.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/fs.hpp"

namespace kestrune::workspace {
namespace {

namespace stdfs = std::filesystem;

// The Part's own words lead; the place and the cause follow.
constexpr const char* kUnavailable = "Папка проекта недоступна: ";

// What keeps the folder from use, and what the user can do about it: as a clause ("верните …") that
// the texts of each use build on.
struct Cause {
  std::string why;
  std::string fix;
};

// What works for a folder gone from its place: putting it back, or giving the project its new place in
// the settings, where the project keeps its id and so its waiting files.
constexpr const char* kPutBack =
    "верните папку на место (например, подключите диск) или, если её переместили, укажите её новое место в "
    "настройках («Управлять папками» → «Указать новое место…»)";

// The nearest folder above `path` that the user may not search, when one stops the way to it: its
// words name that folder and its owner, not the project's folder, which nothing is wrong with.
std::optional<Cause> closed_above(const std::string& path) {
  stdfs::path above;
  for (const auto& part : stdfs::path(path).parent_path()) {
    above /= part;
    if (::faccessat(AT_FDCWD, above.c_str(), X_OK, AT_EACCESS) == 0) continue;
    if (errno != EACCES && errno != EPERM) return std::nullopt;
    struct ::stat st {};
    if (::stat(above.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    const std::string folder = "папка " + fs::display(above) + ", в которой она лежит, ";
    if (st.st_uid != ::geteuid())
      return Cause{folder + fs::foreign_owner_words(st.st_uid) + ", и войти в неё программе нельзя",
                   fs::taken_back_by_owner_only(above) ? "попросите владельца той папки открыть вам доступ"
                                                        : "верните ту папку себе командой в терминале: " +
                                                              fs::give_back_command(above)};
    return Cause{folder + fmt::format("закрыта для вас (права {:03o})", st.st_mode & 07777),
                 "верните себе права на ту папку командой в терминале: chmod u+rwx " +
                     fs::shell_quoted(above.string())};
  }
  return std::nullopt;
}

Cause cause(const std::string& path, int err, const struct ::stat* there) {
  if (there && !S_ISDIR(there->st_mode)) return {"на её месте теперь не папка", kPutBack};
  if (err == ENOENT || err == ENOTDIR)
    return {
        "её нет на месте: папку переместили, переименовали или удалили, или отключён диск, на котором она "
        "лежит",
        kPutBack};
  if (err == EACCES || err == EPERM) {
    if (!there) {
      if (auto above = closed_above(path)) return *above;
    }
    // Another user's folder (one run with sudo leaves root's): only a command outside the program gives
    // it back.
    if (there && there->st_uid != ::geteuid())
      return {"она " + fs::foreign_owner_words(there->st_uid) + ", и войти в неё программе нельзя",
              fs::taken_back_by_owner_only(path) ? "попросите её владельца открыть вам доступ"
                                                 : "верните её себе командой в терминале: " +
                                                       fs::give_back_command(path)};
    return {"нет прав на доступ к ней",
            "верните себе права на неё командой в терминале: chmod u+rwx " + fs::shell_quoted(path)};
  }
  return {
      "она не открывается (" + fs::os_error_text(err) + ")",
      "проверьте, что диск с ней подключён и читается, или укажите её новое место в настройках («Управлять "
      "папками» → «Указать новое место…»)"};
}

// The clause as a sentence: its first letter, a lower-case Russian one (U+0430–U+044F, two bytes in
// UTF-8), in upper case.
std::string sentence(std::string clause) {
  if (clause.size() < 2) return clause;
  const auto first = static_cast<unsigned char>(clause[0]), second = static_cast<unsigned char>(clause[1]);
  if (first == 0xD0 && second >= 0xB0 && second <= 0xBF) {
    clause[1] = static_cast<char>(second - 0x20);
  } else if (first == 0xD1 && second >= 0x80 && second <= 0x8F) {
    clause[0] = static_cast<char>(0xD0);
    clause[1] = static_cast<char>(second + 0x20);
  }
  return clause;
}

}  // namespace

std::optional<std::string> project_folder_problem(const config::ProjectFolder& folder, ProjectUse use) {
  const std::string& path = folder.path;
  struct ::stat st {};
  Cause found;
  if (::stat(path.c_str(), &st) != 0) {
    found = cause(path, errno, nullptr);
  } else if (!S_ISDIR(st.st_mode)) {
    found = cause(path, 0, &st);
  } else if (::faccessat(AT_FDCWD, path.c_str(), R_OK | X_OK, AT_EACCESS) != 0) {
    found = cause(path, errno, &st);
  } else {
    return std::nullopt;
  }
  std::string text = kUnavailable + fs::display(path) + " — " + found.why + ".";
  switch (use) {
    case ProjectUse::Shown:
      text += " " + sentence(found.fix) + ".";
      break;
    case ProjectUse::Run:
      text += " Задача не начата: " + found.fix + ", или выберите другой проект.";
      break;
    case ProjectUse::Accept:
      text += " Файл ждёт на проверке: " + found.fix + " и примите его снова, или отклоните его.";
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
