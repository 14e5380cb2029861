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
#include "session/entry_state.hpp"
#include "session/hidden_folder.hpp"
#include "session/review.hpp"
#include "session/session.hpp"
#include "session/store.hpp"
#include "session/workspace_context.hpp"

namespace kestrune::session {

namespace stdfs = std::filesystem;

namespace {

// The workspace's folder of pasted and attached files, beside the hidden folder.
constexpr const char* kInboxFolder = "inbox";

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

// Whether the place `below` is one the program appends to or rewrites in place (a session's event log,
// the memory): a file there must take writes too, not only reads.
bool is_appended(const stdfs::path& below) {
  std::vector<std::string> parts;
  for (const auto& part : below) parts.push_back(part.native());
  for (const auto& place : hidden_places()) {
    if (place.kind != HiddenKind::File || !place.appended) continue;
    std::vector<std::string> tpl;
    for (const auto& part : stdfs::path(place.path)) tpl.push_back(part.native());
    if (tpl.size() != parts.size()) continue;
    bool fits = true;
    for (std::size_t i = 0; fits && i < tpl.size(); ++i) fits = part_fits(tpl[i], parts[i]);
    if (fits) return true;
  }
  return false;
}

// Gives the owner read and write back on the plain file `name` of `dir` (ours, one name), through a
// descriptor of exactly it: a file a script closed keeps its content. Whether its rights changed.
bool give_file_rights_at(int dir, const std::string& name) {
  fs::Fd file(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    return false;
  const std::string self = "/proc/self/fd/" + std::to_string(file.get());
  return ::chmod(self.c_str(), (st.st_mode & 07777) | S_IRUSR | S_IWUSR) == 0;
}

// The id of a session file `<id>.json` directly in the sessions folder, if `below` names one.
std::optional<std::string> session_file_id(const stdfs::path& below) {
  std::vector<std::string> parts;
  for (const auto& part : below) parts.push_back(part.native());
  if (parts.size() != 2 || parts[0] != kSessionsFolder) return std::nullopt;
  const std::string& name = parts[1];
  const std::string_view suffix = kSessionFileSuffix;
  if (!name.ends_with(suffix)) return std::nullopt;
  std::string id = name.substr(0, name.size() - suffix.size());
  if (!valid_session_id(id)) return std::nullopt;
  return id;
}

// Whether `below` names a session's own folder (sessions/<id>), which holds its out folder.
bool is_session_folder(const stdfs::path& below) {
  std::vector<std::string> parts;
  for (const auto& part : below)
    if (!part.empty()) parts.push_back(part.native());
  return parts.size() == 2 && parts[0] == kSessionsFolder && valid_session_id(parts[1]);
}

// What follows the way out of a session file: the session made again from its event log and title,
// which stayed where they were, so the list shows it as a usable session at once.
const std::string kRestored = " Сессия восстановлена из журнала: её история сообщений и название сохранены.";

bool restored(const stdfs::path& root, const std::string& id, const DamagedSession& damaged = {}) {
  return restore_session_from_log(root, id, damaged);
}

// The workspace's inbox, which lies beside the hidden folder rather than in it: a folder of another
// user's there is set aside in the workspace (only its own rights would let it leave), anything that is
// no folder (a file, a FIFO, a link, one that leads nowhere) goes into the trash, itself and never what
// it leads to, and the program makes its own folder again at the next paste or attachment.
Result<std::string> clear_inbox(const stdfs::path& root) {
  const std::string at = fs::shown_name((root / kInboxFolder).native());
  fs::Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir)
    return fail("«" + at + "»: " + fs::os_error_text(errno) + " (рабочая папка «" + fs::display(root) + "»)");
  struct stat st {};
  if (!fs::stat_at(dir.get(), kInboxFolder, st)) {
    if (errno == ENOENT) return std::string("«" + at + "» уже нет, убирать нечего.");
    return fail("«" + at + "»: " + fs::os_error_text(errno));
  }
  if (S_ISDIR(st.st_mode)) {
    if (::faccessat(dir.get(), kInboxFolder, R_OK | W_OK | X_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0)
      return fail("«" + at + "» — обычная папка, убирать нечего.");
    if (st.st_uid == ::geteuid()) {
      if (!give_owner_rights_at(dir.get(), kInboxFolder))
        return fail("«" + at + "»: " + fs::os_error_text(EACCES));
      return "Права на «" + at + "» возвращены.";
    }
    const auto aside = set_aside_at(dir.get(), kInboxFolder);
    if (!aside)
      return fail("«" + at + "»: " + fs::with_place(fs::os_error_text(errno), {fs::Place::kWorkspace, root}));
    const stdfs::path old = root / *aside;
    return "«" + at + "» (папка другого пользователя) переименована в «" + fs::shown_name(old.native()) +
           "»; программа создаст новую, когда она понадобится." +
           (fs::taken_back_by_owner_only(old)
                ? " " + fs::give_back_words(old, true) + "."
                : " Чтобы забрать файлы из прежней, верните её себе командой в терминале: " +
                      fs::give_back_command(old) + ".");
  }
  auto moved = move_to_trash_at(root, dir.get(), kInboxFolder);
  if (!moved) return fail("«" + at + "»: " + moved.error());
  return "«" + at + "» перемещено в корзину: " + fs::shown_name(moved->native()) +
         ". Программа создаст папку inbox, когда она понадобится.";
}

// An entry below the hidden folder as the way out found it: the workspace, the folder it lies in (also
// open as `dir`), its path below the hidden folder, its name, its place as the page writes it, what the
// judge of kept entries calls it and what stands there.
struct FoundEntry {
  const stdfs::path& root;
  const stdfs::path& parent;
  const stdfs::path& below;
  const std::string& name;
  const std::string& at;
  int dir;
  const std::optional<std::pair<Kept, std::string>>& kept;
  const struct stat& st;
};

// Places are written as the refusal that named them was (a byte that is not UTF-8 as \xHH), so two
// names that differ only there never read the same.
std::string shown(const stdfs::path& p) {
  return fs::shown_name(p.native());
}

// An entry the judge calls usable is left where it is, whatever it is (a log with a line the reader
// passes over, a title, pin or out folder of the user's): the way out acts only on what the list,
// the log and a run say is in trouble, so it never takes a history or a mark that still serves.
std::string nothing_to_clear(const FoundEntry& e, bool file) {
  const std::string& at = e.at;
  const auto& kept = e.kept;
  if (!file) return "«" + at + "» — обычная папка, убирать нечего.";
  const bool text = !kept || judged_as_text(kept->first);
  return "«" + at +
         "» — обычный файл, программа может им пользоваться, убирать нечего. В корзину убирается только "
         "то, что ей мешает: ссылка, канал или устройство, файл со вторым именем, чужой" +
         std::string(text ? ", закрытый или не в кодировке UTF-8 " : " или закрытый ") +
         "файл, файл на месте папки или папка на месте файла.";
}

// Set aside in its own folder: for the trash, which cannot take itself, and for a folder of another
// user's, which only its own folder's rights let us move. The program makes a new one when needed.
Result<std::string> set_aside(const FoundEntry& e, const char* what) {
  const auto& [root, parent, below, name, at, dir, kept, st] = e;
  const auto aside = set_aside_at(dir, name);
  if (!aside)
    return fail("«" + at + "»: " + fs::with_place(fs::os_error_text(errno), {fs::Place::kWorkspace, root}));
  const stdfs::path old = parent / *aside;
  std::string said = "«" + at + "» " + what + " переименована в «" + shown(old) + "»";
  if (const auto id = session_file_id(below))
    return said + "; перенести её в корзину нельзя, она не ваша." +
           (restored(root, *id) ? kRestored : std::string()) +
           " Чтобы убрать прежнюю папку, выполните в терминале: sudo rm -r " +
           fs::shell_quoted(old.string()) + ".";
  if ((kept && kept->first == Kept::SessionOut) || is_session_folder(below)) {
    // The files the session prepared are inside: said where they now are and how to have them back.
    return said +
           "; программа создаст новую, когда она понадобится. Подготовленные сессией файлы остались в «" +
           shown(old) + "» и в проверке больше не показываются." +
           (fs::taken_back_by_owner_only(old)
                ? " " + fs::give_back_words(old, true) + "."
                : " Чтобы забрать их, верните папку себе командой в терминале: " +
                      fs::give_back_command(old) + ".");
  }
  if (below == stdfs::path(kSessionsFolder)) {
    // Every earlier session is in the folder set aside: said, with how to have them back.
    const stdfs::path sessions = parent / name;
    if (fs::taken_back_by_owner_only(old))
      return said + "; программа создаст новую, когда она понадобится. Прежние сессии остались в «" +
             shown(old) + "». " + fs::give_back_words(old, true) + ".";
    return said + "; программа создаст новую, когда она понадобится. Прежние сессии остались в «" +
           shown(old) + "». Чтобы вернуть их, выполните в терминале: " + fs::give_back_command(old) +
           " && mkdir -p " + fs::shell_quoted(sessions.string()) + " && mv -n " +
           fs::shell_quoted(old.string()) + "/* " + fs::shell_quoted(sessions.string()) +
           "/ — и они снова появятся в списке.";
  }
  return said + "; программа создаст новую, когда она понадобится.";
}

// A folder where the entry is: its rights back when it is our own, into the trash when a file belongs
// there, set aside when it is another user's.
Result<std::string> clear_folder(const FoundEntry& e, bool trash_itself) {
  const auto& [root, parent, below, name, at, dir, kept, st] = e;
  const bool usable =
      ::faccessat(dir, name.c_str(), R_OK | W_OK | X_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0;
  const bool mine = st.st_uid == ::geteuid();
  // Our own folder closed to us: the owner's rights back, through a descriptor of exactly it. Where a
  // file belongs it then goes into the trash in the same step: one click ends the problem.
  if (!usable && mine && !give_owner_rights_at(dir, name))
    return fail("«" + at + "»: нет прав на папку, и вернуть их не удалось: " + fs::os_error_text(EACCES));
  if ((usable || mine) && is_place(below, HiddenKind::File)) {
    auto moved = move_to_trash_at(root, dir, name);
    if (!moved) return fail("«" + at + "»: " + moved.error());
    std::string said = "Папка «" + at + "» перемещена в корзину: " + shown(*moved);
    if (const auto id = session_file_id(below); id && restored(root, *id)) said += "." + kRestored;
    return said;
  }
  if (usable) return fail("«" + at + "» — обычная папка, убирать нечего.");
  if (mine) return "Права на «" + at + "» возвращены.";
  return set_aside(e, trash_itself ? "(корзина другого пользователя)" : "(папка другого пользователя)");
}

// Anything else where the entry is: its rights back when it is a file of our own, else into the trash,
// the session made again from its log where it was a session file.
Result<std::string> clear_other(const FoundEntry& e) {
  const auto& [root, parent, below, name, at, dir, kept, st] = e;
  // Only what is in the way goes: a plain file of the user's own, with one name and both rights, is one
  // the program can use (a session's good file, the memory, a prepared file waiting in review, a skill's
  // own file), unless only a folder belongs there. An entry the program keeps is the judge's to say
  // (it reads the text of those it reads as text); for any other, where the program reads it as text,
  // that text must read too, and a prepared file or a skill's picture is any bytes.
  auto in_order = [&] {
    if (kept) return judge_entry(root, kept->first, kept->second).usable;
    if (!is_place(below, HiddenKind::File)) return true;
    auto bytes = fs::read_file_at(dir, name, nullptr, true);
    return bytes && fs::valid_utf8(*bytes);
  };
  const bool own_file = S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid() &&
                        !is_place(below, HiddenKind::Folder, false);
  // Reading is all the program needs of most files it keeps (a prepared file open only to reading is
  // accepted as it is); the event log and the memory are written in place too.
  const int needed = is_appended(below) ? R_OK | W_OK : R_OK;
  auto has_rights = [&] {
    return ::faccessat(dir, name.c_str(), needed, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0;
  };
  // A file of our own closed to us keeps its content: the owner's rights come back, it is not moved.
  if (own_file && !has_rights() && give_file_rights_at(dir, name) && has_rights() && in_order())
    return "Права на «" + at +
           "» возвращены: программа снова может им пользоваться, его содержимое на месте.";
  if (!kept && own_file && has_rights() && in_order()) return fail(nothing_to_clear(e, true));
  const bool foreign = st.st_uid != ::geteuid();
  // A damaged session file still holds its title and project: read before it goes, for the session
  // made again from its log (only a plain file, never through a link or from a FIFO).
  const auto session_id = session_file_id(below);
  std::string damaged;
  if (session_id && S_ISREG(st.st_mode)) damaged = fs::read_file_at(dir, name, nullptr, false).value_or("");
  const std::int64_t modified_ms =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  auto moved = move_to_trash_at(root, dir, name);
  if (!moved) return fail("«" + at + "»: " + moved.error());
  std::string said = "«" + at + "» перемещено в корзину: " + shown(*moved);
  if (session_id && restored(root, *session_id, {damaged, modified_ms})) said += "." + kRestored;
  if (kept && kept->first == Kept::SessionLog && S_ISREG(st.st_mode)) {
    // The history the log held is there now, not lost: said, with how to read it when it is not ours.
    said += ". История сообщений сессии осталась в этом файле; новые события пойдут в новый журнал.";
    if (foreign && fs::taken_back_by_owner_only(*moved))
      said += " " + fs::give_back_words(*moved, false) + ".";
    else if (foreign)
      said += " Чтобы прочитать прежнюю историю, верните файл себе командой в терминале: " +
              fs::give_back_command(*moved) + ".";
  }
  return said;
}

}  // namespace

Result<std::string> clear_hidden_entry(const stdfs::path& root, const stdfs::path& path) {
  // The system would end the path at a NUL ("..\0" read as ".."), so such a path names nothing here.
  TRY_VOID(fs::refuse_nul(path.native(), kNotInHidden));
  // The workspace's inbox is the one entry outside the hidden folder that the program keeps.
  if (auto in_root = below_folder(root, path); in_root && *in_root == kInboxFolder) return clear_inbox(root);
  const auto below = below_hidden_folder(root, path);
  if (!below) return fail(kNotInHidden + fs::shown_name(path.native()));
  if (below->empty()) return fail(kHiddenItself + fs::shown_name(path.native()));
  // Both from the part below the hidden folder, so a trailing "/" names the entry itself.
  const stdfs::path parent = root / ".kestrune" / below->parent_path();
  const std::string name = below->filename().native();
  const std::string at = shown(parent / name);
  fs::Fd dir = kept_folder_fd(root, parent, FolderUse::kWrite);
  if (!dir) {
    const int err = errno;
    // The folder it lay in is gone already (set aside by an earlier way out, removed by hand): there
    // is nothing left to clear, said with the place rather than as the bare system text.
    if (err == ENOENT) return std::string("«" + at + "» уже нет, убирать нечего.");
    return fail(hidden_folder_error(parent, err));
  }
  // What the judge of the program's entries says of it: the way out it offered is the one taken here.
  const auto kept = kept_at(*below);
  const EntryState judged = kept ? judge_entry(root, kept->first, kept->second) : EntryState{};
  struct stat st {};
  if (!fs::stat_at(dir.get(), name, st)) {
    if (errno == ENOENT) {
      std::string said = "«" + at + "» уже нет, убирать нечего.";
      if (const auto id = session_file_id(*below); id && restored(root, *id)) said += kRestored;
      return said;
    }
    return fail("«" + at + "»: " + fs::os_error_text(errno));
  }
  const FoundEntry found{root, parent, *below, name, at, dir.get(), kept, st};
  if (kept && judged.usable) return fail(nothing_to_clear(found, !S_ISDIR(st.st_mode)));
  const bool trash_itself = *below == "trash";
  if (S_ISDIR(st.st_mode)) return clear_folder(found, trash_itself);
  if (trash_itself) return set_aside(found, "(не папка)");
  return clear_other(found);
}

}  // namespace kestrune::session
