#include "platform/linked_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/fs.hpp"

namespace kestrune::fs {
namespace {

namespace stdfs = std::filesystem;

// As many links as the system itself follows for one name before it calls it a circle.
constexpr int kMaxLinks = 40;

std::string quoted(const stdfs::path& path) {
  return "«" + display(path) + "»";
}

// The refusal of a write through the link `link` whose end `target` cannot take it.
std::string refused(const stdfs::path& link, const stdfs::path& target, const std::string& why,
                    const std::string& way_out) {
  const std::string lead = target.empty() ? std::string() : " на " + quoted(target);
  return quoted(link) + " — ссылка" + lead + ", и записать через неё нельзя: " + why +
         ". Ничего не заменено: ссылка и то, куда она ведёт, остались как были. " + way_out + ".";
}

bool closed(int err) {
  return err == EACCES || err == EPERM;
}

}  // namespace

Result<WriteTarget> write_target(const stdfs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return WriteTarget{path, false};
  const std::string remove = "удалите ссылку командой в терминале: rm " + shell_quoted(path.string());
  stdfs::path at = path;
  for (int hops = 0;; ++hops) {
    if (hops == kMaxLinks)
      return fail(refused(path, {}, "она ведёт по кругу",
                          "Направьте её на файл или " + remove + " — программа сделает файл заново"));
    std::error_code ec;
    const stdfs::path next = stdfs::read_symlink(at, ec);
    if (ec) return fail(refused(path, {}, os_error_text(ec), "Проверьте ссылку и повторите"));
    at = next.is_absolute() ? next : at.parent_path() / next;
    if (::lstat(at.c_str(), &st) != 0) {
      const int err = errno;
      if (err == ENOENT || err == ENOTDIR)
        return fail(
            refused(path, at, "там ничего нет",
                    "Верните на место то, на что она указывает (например, подключите диск), или " + remove));
      if (err == ELOOP)
        return fail(refused(path, at, "она ведёт по кругу",
                            "Направьте её на файл или " + remove + " — программа сделает файл заново"));
      if (closed(err))
        return fail(refused(path, at, "папка, в которой лежит этот файл, закрыта для вас",
                            "Верните себе доступ к ней и повторите"));
      return fail(
          refused(path, at, os_error_text(err), "Проверьте, что диск подключён и читается, и повторите"));
    }
    if (!S_ISLNK(st.st_mode)) break;
  }
  const stdfs::path folder = at.parent_path().empty() ? stdfs::path(".") : at.parent_path();
  if (!S_ISREG(st.st_mode))
    return fail(refused(path, at, S_ISDIR(st.st_mode) ? "там папка, а не файл" : "там не обычный файл",
                        "Направьте её на файл или " + remove + " — программа сделает файл заново"));
  // The new text is made beside the file and renamed over it: its folder must let the program in and
  // let it write there.
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    const int err = errno;
    struct stat dir {};
    if (err == EROFS)
      return fail(refused(path, at,
                          "диск, на котором лежит папка " + quoted(folder) + ", открыт только для чтения",
                          "Подключите его для записи и повторите"));
    if (closed(err) && ::stat(folder.c_str(), &dir) == 0 && dir.st_uid != ::geteuid())
      return fail(refused(path, at, "папка " + quoted(folder) + " " + foreign_owner_words(dir.st_uid),
                          give_back_words(folder, true) + " — и повторите"));
    if (closed(err))
      return fail(refused(path, at, "папка " + quoted(folder) + " закрыта для записи",
                          "Верните себе права на неё командой в терминале: chmod u+rwx " +
                              shell_quoted(folder.string()) + " — и повторите"));
    return fail(refused(path, at, os_error_text(err), "Проверьте, что диск подключён, и повторите"));
  }
  // The file itself: another user's is theirs even where the folder would let it be replaced, and one the
  // user made read-only is kept so, rather than silently replaced.
  if (st.st_uid != ::geteuid())
    return fail(refused(path, at, "файл " + foreign_owner_words(st.st_uid),
                        give_back_words(at, false) + " — и повторите"));
  if (::faccessat(AT_FDCWD, at.c_str(), W_OK, AT_EACCESS) != 0 && (closed(errno) || errno == EROFS))
    return fail(refused(path, at, "файл открыт только для чтения",
                        "Разрешите запись в него командой в терминале: chmod u+w " +
                            shell_quoted(at.string()) + " — и повторите"));
  return WriteTarget{at, true};
}

}  // namespace kestrune::fs
