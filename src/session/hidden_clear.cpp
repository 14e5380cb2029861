#include "session/hidden_clear.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/fs.hpp"
#include "platform/time.hpp"
#include "session/hidden_folder.hpp"
#include "session/review.hpp"

namespace kestrune::session {

namespace stdfs = std::filesystem;

namespace {

constexpr const char* kNotInHidden =
    "Убрать можно только то, что лежит внутри служебной папки .kestrune текущей рабочей папки: ";
constexpr const char* kHiddenItself =
    "Сама служебная папка .kestrune убрана быть не может. Выберите в настройках другую рабочую папку или "
    "замените .kestrune обычной папкой: ";

}  // namespace

Result<std::string> clear_hidden_entry(const stdfs::path& root, const stdfs::path& path) {
  const auto below = below_hidden_folder(root, path);
  if (!below) return fail(kNotInHidden + fs::display(path));
  if (below->empty()) return fail(kHiddenItself + fs::display(path));
  const stdfs::path parent = path.parent_path();
  const std::string name = below->filename().native();
  fs::Fd dir = TRY(open_hidden_folder(root, parent, false));
  struct stat st {};
  if (!fs::stat_at(dir.get(), name, st)) {
    if (errno == ENOENT) return std::string("«" + fs::display(path) + "» уже нет, убирать нечего.");
    return fail(fs::os_error_text(errno));
  }
  const bool trash_itself = path == trash_dir(root) || (parent == root / ".kestrune" && name == "trash");
  // A folder (not a link to one) is never at fault. Anything else a refusal can name is: a link, an
  // entry that is no plain file, a file with a second name, or a plain file where a folder belongs.
  if (S_ISDIR(st.st_mode)) return std::string("«" + fs::display(path) + "» — обычная папка, убирать нечего.");
  if (trash_itself) {
    // The trash cannot take itself: it is renamed aside, and the next move into the trash makes a new one.
    const std::string aside = "trash-" + std::to_string(timefmt::now_unix_ms()) + ".old";
    if (::renameat2(dir.get(), name.c_str(), dir.get(), aside.c_str(), RENAME_NOREPLACE) != 0)
      return fail(fs::os_error_text(errno));
    return "«" + fs::display(path) + "» переименована в «" + fs::display(parent / aside) +
           "»; новая корзина будет создана при следующем удалении.";
  }
  const stdfs::path moved = TRY(move_to_trash_at(root, dir.get(), name));
  return "«" + fs::display(path) + "» перемещено в корзину: " + fs::display(moved);
}

}  // namespace kestrune::session
