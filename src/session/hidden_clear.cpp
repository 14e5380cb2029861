#include "session/hidden_clear.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "platform/beneath.hpp"
#include "platform/fs.hpp"
#include "session/hidden_folder.hpp"
#include "session/review.hpp"
#include "session/session.hpp"
#include "session/workspace_context.hpp"

namespace kestrune::session {

namespace stdfs = std::filesystem;

namespace {

constexpr const char* kNotInHidden =
    "Убрать можно только то, что лежит внутри служебной папки .kestrune текущей рабочей папки: ";
constexpr const char* kHiddenItself =
    "Сама служебная папка .kestrune убрана быть не может. Выберите в настройках другую рабочую папку или "
    "замените .kestrune обычной папкой: ";

// Whether one part of a path fits one part of a place's template ("<id>.json", ".kestrune-tmp-<16hex>",
// "<name>", or a plain name).
bool part_fits(std::string_view tpl, std::string_view part) {
  const std::size_t open = tpl.find('<');
  if (open == std::string_view::npos) return tpl == part;
  const std::size_t close = tpl.find('>', open);
  const std::string_view prefix = tpl.substr(0, open), hole = tpl.substr(open + 1, close - open - 1),
                         suffix = tpl.substr(close + 1);
  if (part.size() <= prefix.size() + suffix.size() || !part.starts_with(prefix) || !part.ends_with(suffix))
    return false;
  const std::string_view middle = part.substr(prefix.size(), part.size() - prefix.size() - suffix.size());
  if (hole == "16hex")
    return middle.size() == 16 && middle.find_first_not_of("0123456789abcdef") == std::string_view::npos;
  if (hole == "id") return valid_session_id(middle);
  return true;
}

// Whether the program keeps an entry of `kind` at `below` (a path below the hidden folder). A folder
// standing where a file is kept is in the way (the reads answer "папка, а программе здесь нужен файл")
// and is moved into the trash whole; any other folder is the program's own and stays. A plain file
// where only a folder is kept is in the way likewise; any other plain file of the user's with one name
// is one the program can use, and stays. In a sandbox's out folder, where the model chooses the names
// ("out/<name>"), a file is as much at home as a folder: `prepared` false leaves those places out.
bool is_place(const stdfs::path& below, HiddenKind kind, bool prepared = true) {
  std::vector<std::string> parts;
  for (const auto& part : below) parts.push_back(part.native());
  for (const auto& place : hidden_places()) {
    if (place.kind != kind) continue;
    std::vector<std::string> tpl;
    for (const auto& part : stdfs::path(place.path)) tpl.push_back(part.native());
    if (tpl.size() != parts.size()) continue;
    if (!prepared && tpl.size() >= 2 && tpl.back() == "<name>" && tpl[tpl.size() - 2] == kOutFolder) continue;
    bool fits = true;
    for (std::size_t i = 0; fits && i < tpl.size(); ++i) fits = part_fits(tpl[i], parts[i]);
    if (fits) return true;
  }
  return false;
}

}  // namespace

Result<std::string> clear_hidden_entry(const stdfs::path& root, const stdfs::path& path) {
  // The system would end the path at a NUL ("..\0" read as ".."), so such a path names nothing here.
  TRY_VOID(fs::refuse_nul(path.native(), kNotInHidden));
  const auto below = below_hidden_folder(root, path);
  if (!below) return fail(kNotInHidden + fs::shown_path(path.native()));
  if (below->empty()) return fail(kHiddenItself + fs::shown_path(path.native()));
  // Both from the part below the hidden folder, so a trailing "/" names the entry itself.
  const stdfs::path parent = root / ".kestrune" / below->parent_path();
  const std::string name = below->filename().native();
  // Places are written as the refusal that named them was (a byte that is not UTF-8 as \xHH), so two
  // names that differ only there never read the same.
  auto shown = [](const stdfs::path& p) { return fs::lossless_name(p.native()); };
  const std::string at = shown(parent / name);
  fs::Fd dir = TRY(open_hidden_folder(root, parent, false));
  struct stat st {};
  if (!fs::stat_at(dir.get(), name, st)) {
    if (errno == ENOENT) return std::string("«" + at + "» уже нет, убирать нечего.");
    return fail("«" + at + "»: " + fs::os_error_text(errno));
  }
  const bool trash_itself = *below == "trash";
  // Set aside in its own folder: for the trash, which cannot take itself, and for a folder of another
  // user's, which only its own folder's rights let us move. The program makes a new one when needed.
  auto set_aside = [&](const char* what) -> Result<std::string> {
    const auto aside = set_aside_at(dir.get(), name);
    if (!aside)
      return fail("«" + at + "»: " + fs::with_place(fs::os_error_text(errno), {fs::Place::kWorkspace, root}));
    return "«" + at + "» " + what + " переименована в «" + shown(parent / *aside) +
           "»; программа создаст новую, когда она понадобится.";
  };
  if (S_ISDIR(st.st_mode)) {
    const bool usable =
        ::faccessat(dir.get(), name.c_str(), R_OK | W_OK | X_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0;
    if (usable && is_place(*below, HiddenKind::File)) {
      auto moved = move_to_trash_at(root, dir.get(), name);
      if (!moved) return fail("«" + at + "»: " + moved.error());
      return "Папка «" + at + "» перемещена в корзину: " + shown(*moved);
    }
    if (usable) return fail("«" + at + "» — обычная папка, убирать нечего.");
    if (st.st_uid == ::geteuid()) {
      // Our own folder closed to us: the owner's rights back, through a descriptor of exactly it.
      if (!give_owner_rights_at(dir.get(), name)) return fail("«" + at + "»: " + fs::os_error_text(EACCES));
      return "Права на «" + at + "» возвращены.";
    }
    return set_aside(trash_itself ? "(корзина другого пользователя)" : "(папка другого пользователя)");
  }
  if (trash_itself) return set_aside("(не папка)");
  // Only what is in the way goes: a plain file of the user's own, with one name and both rights, is one
  // the program can use (a session's good file, the memory, a prepared file waiting in review, a skill's
  // own file), unless only a folder belongs there. Where the program reads it as text (every such file
  // it keeps is UTF-8 text), that text must read too; a prepared file or a skill's picture is any bytes.
  auto readable_text = [&] {
    if (!is_place(*below, HiddenKind::File)) return true;
    auto bytes = fs::read_file_at(dir.get(), name, nullptr, true);
    return bytes && fs::valid_utf8(*bytes);
  };
  if (S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid() &&
      ::faccessat(dir.get(), name.c_str(), R_OK | W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0 &&
      !is_place(*below, HiddenKind::Folder, false) && readable_text())
    return fail(
        "«" + at +
        "» — обычный файл, программа может им пользоваться, убирать нечего. В корзину убирается только "
        "то, что ей мешает: ссылка, канал или устройство, файл со вторым именем, чужой, закрытый или не в "
        "кодировке UTF-8 "
        "файл, файл на месте папки или папка на месте файла.");
  auto moved = move_to_trash_at(root, dir.get(), name);
  if (!moved) return fail("«" + at + "»: " + moved.error());
  return "«" + at + "» перемещено в корзину: " + shown(*moved);
}

}  // namespace kestrune::session
