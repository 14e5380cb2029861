#define KESTRUNE_JUDGE_MODULE
#include "session/entry_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "config/config_places.hpp"
#include "platform/beneath.hpp"
#include "platform/fs.hpp"
#include "platform/linked_file.hpp"
#include "session/hidden_folder.hpp"
#include "session/judge_detail.hpp"
#include "session/review.hpp"
#include "session/session.hpp"
#include "session/store.hpp"
#include "session/workspace_context.hpp"
#include "skills/scan.hpp"
#include "skills/seed.hpp"
#include "tools/memory/memory_files.hpp"
#include "workspace/import.hpp"

namespace kestrune::session {

namespace stdfs = std::filesystem;

namespace {

std::string shown(const stdfs::path& p) {
  return fs::shown_name(p.native());
}

// The place a refusal names (between the « after its prefix and the last "» — "), as the page reads
// it: the entry really at fault, which may lie above the one asked about (a link on the way). The way
// out acts on exactly that.
std::string named_place(const std::string& text) {
  const std::string_view open = "«";
  const std::size_t at = text.find(open);
  if (at == std::string::npos) return {};
  const std::size_t from = at + open.size();
  std::size_t end = std::string::npos;
  for (std::string_view close : {std::string_view("» — "), std::string_view("» есть второе имя")}) {
    const std::size_t found = text.rfind(close);
    if (found != std::string::npos && found >= from && (end == std::string::npos || found < end)) end = found;
  }
  if (end == std::string::npos) return {};
  return text.substr(from, end - from);
}

// Whether entries can be made, renamed and removed in `folder` by this user.
bool folder_takes_changes(const stdfs::path& folder) {
  return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

// The state of an entry refused with `err` at `path`, in the hidden-folder words; its way out is the
// page's clearing of the place the text names, and another user's entry carries its command too.
EntryState refused(const stdfs::path& path, int err) {
  EntryState s;
  s.usable = false;
  s.place = shown(path);
  s.problem = hidden_folder_error(path, err);
  s.clear = named_place(s.problem);
  // The way out moves the entry within its folder: a folder that takes no change (another user's)
  // would refuse it, so none is offered; that folder's own state says what to do.
  if (!s.clear.empty()) {
    auto raw = fs::raw_of_shown(s.clear);
    if (raw && !folder_takes_changes(stdfs::path(*raw).parent_path())) s.clear.clear();
  }
  // Another user's entry carries the command that gives it back: where it is closed, and wherever else
  // the text offers that very command (another user's folder where a file belongs).
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && st.st_uid != ::geteuid()) {
    std::string command = fs::give_back_command(path);
    if (err == EACCES || err == EPERM || (!command.empty() && s.problem.find(command) != std::string::npos))
      s.command = std::move(command);
  }
  return s;
}

EntryState usable(const stdfs::path& path) {
  EntryState s;
  s.place = shown(path);
  return s;
}

// A folder on the way to an entry that could not be reached with `err`: when the hidden folder itself
// is at fault (a link, no folder, another user's), the workspace cannot serve at all, and that is said
// as the status says it; else the part of the way at fault, with its way out.
EntryState unreachable(const WorkspaceLook& look, const stdfs::path& folder, int err) {
  if (const auto& problem = look.problem()) {
    EntryState s;
    s.usable = false;
    s.place = shown(hidden_dir(look.root()));
    s.problem = *problem;
    return s;
  }
  return refused(folder, err);
}

// A folder the program keeps in the hidden folder and writes in, opened (or not, with `err`) as
// `dir`: reached without a link, and taking entries. A missing one is made when needed.
EntryState judge_folder(const WorkspaceLook& look, const stdfs::path& folder, int dir, int err) {
  if (dir < 0) {
    if (err == ENOENT && !look.problem()) return usable(folder);
    return unreachable(look, folder, err);
  }
  if (::faccessat(dir, ".", W_OK | X_OK, AT_EACCESS) != 0) return refused(folder, errno);
  return usable(folder);
}

EntryState judge_folder_below(const WorkspaceLook& look, std::string_view below) {
  fs::Fd dir = detail::LookOpener::below(look, stdfs::path(below));
  const int err = dir ? 0 : errno;
  return judge_folder(look, hidden_dir(look.root()) / below, dir.get(), err);
}

// A file the program keeps in the open folder `dir` (the folder `folder`): a plain file with one
// name that the program may read (and write, with `write`). Nothing at its name is usable. `st` gets
// what lies there (st_mode 0 for nothing).
EntryState judge_file(int dir, const stdfs::path& folder, const std::string& name, bool write,
                      struct stat& st) {
  const stdfs::path path = folder / name;
  st = {};
  if (!fs::stat_at(dir, name, st)) {
    st = {};
    return usable(path);
  }
  int err = 0;
  if (S_ISLNK(st.st_mode))
    err = ELOOP;
  else if (S_ISDIR(st.st_mode))
    err = EISDIR;
  else if (!S_ISREG(st.st_mode))
    err = fs::kNotPlainFile;
  else if (st.st_nlink > 1)
    err = EMLINK;
  else if (::faccessat(dir, name.c_str(), write ? R_OK | W_OK : R_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)
    err = EACCES;
  if (err == 0) return usable(path);
  return refused(path, err);
}

// The sessions folder of the look, or the state of the way to it when it could not be opened; none
// (with the folder's descriptor in `dir`) when it is open. A missing one holds nothing: every entry
// in it is usable.
std::optional<EntryState> sessions_unopened(const WorkspaceLook& look, const stdfs::path& entry) {
  if (detail::LookOpener::sessions_fd(look) >= 0) return std::nullopt;
  const int err = detail::LookOpener::sessions_error(look);
  if (err == ENOENT) return usable(entry);
  return unreachable(look, sessions_dir(look.root()), err);
}

// The session's file: as the list reads it (unusable_session's text). Its way out sets the entry
// aside alone when the session can be made again from a log that reads; else deleting the session is
// the way out.
EntryState judge_session_file(const WorkspaceLook& look, const std::string& id) {
  const stdfs::path file = session_file_path(sessions_dir(look.root()), id);
  auto problem = unusable_session(look, id);
  if (!problem) return usable(file);
  EntryState s;
  s.usable = false;
  s.place = shown(file);
  s.problem = std::move(*problem);
  s.clear = session_file_clear(look, id);
  struct stat st {};
  if (detail::LookOpener::sessions_fd(look) >= 0 &&
      fs::stat_at(detail::LookOpener::sessions_fd(look), file.filename().native(), st) &&
      st.st_uid != ::geteuid())
    s.command = fs::give_back_command(file);
  return s;
}

// The session's event log: every event of a run is appended to it, and the feed reads it. A log the
// program cannot read is never replaced by a new one while the list still shows the old: a run is
// refused with this text, and the user chooses its way out (the command keeps it where it is, the
// clearing moves it into the trash, saying where).
EntryState judge_session_log(const WorkspaceLook& look, const std::string& id) {
  const stdfs::path sessions = sessions_dir(look.root());
  const stdfs::path log = session_log_path(sessions, id);
  if (auto unopened = sessions_unopened(look, log)) return *unopened;
  const int dir = detail::LookOpener::sessions_fd(look);
  const std::string name = log.filename().native();
  struct stat st {};
  if (!fs::stat_at(dir, name, st)) return usable(log);
  // Another user's log that can still be read is carried over whole into one of ours at the first
  // event (the old one kept in the trash): the history stays.
  if (S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid != ::geteuid()) {
    if (::faccessat(dir, name.c_str(), R_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0) return usable(log);
    return refused(log, EACCES);
  }
  return judge_file(dir, sessions, name, true, st);
}

// The session's own folder and its out folder, where the prepared files wait. Anything else at either
// name (a link, a FIFO, a file) takes no prepared file: a run would write into it and fail inside, so
// it is said here, and its way out moves that entry itself into the trash, never what a link leads to.
// Another user's folder that cannot be read hides every prepared file from review and takes no new one.
EntryState judge_session_out(const WorkspaceLook& look, const std::string& id) {
  const stdfs::path sessions = sessions_dir(look.root());
  const stdfs::path holder = sessions / id;
  const stdfs::path out = holder / kOutFolder;
  // A sessions folder that cannot be reached is its own judge's to say (a run and the list ask it
  // first); here only what lies in it.
  const int folder = detail::LookOpener::sessions_fd(look);
  if (folder < 0) return usable(out);
  struct stat at {};
  if (!fs::stat_at(folder, id, at)) return usable(out);
  if (S_ISLNK(at.st_mode)) return refused(holder, ELOOP);
  if (!S_ISDIR(at.st_mode)) return refused(holder, S_ISREG(at.st_mode) ? ENOTDIR : fs::kNotPlainFile);
  fs::Fd dir = detail::open_hidden_fd_at(folder, id);
  if (!dir) {
    const int err = errno;
    if (err == ENOENT) return usable(out);
    EntryState s = refused(holder, err);
    s.problem +=
        " В ней лежат файлы, подготовленные сессией: пока она недоступна, их нельзя ни увидеть при "
        "проверке, ни принять.";
    return s;
  }
  const std::string name(kOutFolder);
  struct stat st {};
  if (!fs::stat_at(dir.get(), name, st)) {
    // The run makes its out folder here: a session folder that opens but takes no entry (root's 0755,
    // left by one run with sudo) fails the run's first write.
    if (::faccessat(dir.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) return refused(holder, EACCES);
    return usable(out);
  }
  if (S_ISLNK(st.st_mode)) return refused(out, ELOOP);
  if (!S_ISDIR(st.st_mode)) return refused(out, S_ISREG(st.st_mode) ? ENOTDIR : fs::kNotPlainFile);
  // The run writes its files into the out folder and review moves them out of it: it must be entered,
  // listed and changed, not only read (root's 0755 reads but takes nothing).
  if (st.st_uid == ::geteuid()) return usable(out);
  if (::faccessat(dir.get(), name.c_str(), R_OK | W_OK | X_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0)
    return usable(out);
  EntryState s = refused(out, EACCES);
  s.problem +=
      " В ней лежат файлы, подготовленные сессией: пока она чужая, их нельзя ни принять, ни отклонить, и "
      "новые туда не записать.";
  return s;
}

// A file the program reads as text whose bytes are not UTF-8: the reader passes it over, so it is said,
// and its way out moves it into the trash.
EntryState not_text(const stdfs::path& path, const std::string& passed_over) {
  EntryState s;
  s.usable = false;
  s.place = shown(path);
  s.problem = std::string(kHiddenPrefix) + "«" + s.place +
              "» — в файле есть байты не в кодировке UTF-8, программа его не читает" + passed_over +
              " Уберите его в корзину или исправьте и повторите.";
  s.clear = s.place;
  return s;
}

EntryState judge_session_title(const WorkspaceLook& look, const std::string& id, KeptText* text) {
  const stdfs::path sessions = sessions_dir(look.root());
  const stdfs::path title = session_title_path(sessions, id);
  if (auto unopened = sessions_unopened(look, title)) return *unopened;
  const int dir = detail::LookOpener::sessions_fd(look);
  constexpr const char* kShownInstead =
      " Пока название не читается, в списке вместо него показано первое сообщение сессии.";
  struct stat st {};
  EntryState s = judge_file(dir, sessions, title.filename().native(), false, st);
  if (!s.usable) {
    s.problem += kShownInstead;
    return s;
  }
  if (st.st_mode == 0) return s;
  // Read as the list reads it: a title that is not UTF-8 is passed over there.
  auto read = read_title_at(dir, sessions, id);
  if (!read) return not_text(title, "." + std::string(kShownInstead));
  if (text != nullptr) text->bytes = std::move(*read);
  return s;
}

// A mark the list reads only by whether a plain file lies there (the pin, the archive mark); its
// content is never read. `set` (when given) gets whether the mark is set: a plain file lies there.
EntryState judge_session_mark(const WorkspaceLook& look, const stdfs::path& mark, KeptText* set) {
  if (auto unopened = sessions_unopened(look, mark)) return *unopened;
  struct stat st {};
  if (!fs::stat_at(detail::LookOpener::sessions_fd(look), mark.filename().native(), st)) return usable(mark);
  if (S_ISREG(st.st_mode)) {
    if (set != nullptr) set->bytes.emplace();
    return usable(mark);
  }
  return refused(mark, S_ISLNK(st.st_mode) ? ELOOP : S_ISDIR(st.st_mode) ? EISDIR : fs::kNotPlainFile);
}

// The memory and USER.md, which the prompt takes as text: one that is not UTF-8 is left out of it. The
// file is read once, and what was read handed to `text` for a caller that wants it.
EntryState judge_text_file(const WorkspaceLook& look, std::string_view name, bool write, KeptText* text) {
  const stdfs::path path = hidden_dir(look.root()) / name;
  const int dir = detail::LookOpener::hidden_fd(look);
  if (dir < 0) {
    const int err = detail::LookOpener::hidden_error(look);
    if (err == ENOENT) return usable(path);
    return unreachable(look, hidden_dir(look.root()), err);
  }
  struct stat st {};
  EntryState s = judge_file(dir, hidden_dir(look.root()), std::string(name), write, st);
  if (!s.usable || st.st_mode == 0) return s;
  int err = 0;
  auto bytes = fs::read_file_at(dir, std::string(name), &err);
  if (!bytes) {
    if (text != nullptr) text->error = err;
    return s;
  }
  if (!fs::valid_utf8(*bytes)) return not_text(path, ", и в подсказку модели он не попадает.");
  if (text != nullptr) text->bytes = std::move(*bytes);
  return s;
}

// A skill's own file in the workspace's skills folder: a plain file with one name that reads as text.
EntryState judge_skill_file(const WorkspaceLook& look, const std::string& folder) {
  const stdfs::path dir = hidden_dir(look.root()) / kSkillsFolder / folder;
  const stdfs::path file = dir / "SKILL.md";
  fs::Fd fd = detail::LookOpener::below(look, stdfs::path(kSkillsFolder) / folder);
  if (!fd) {
    const int err = errno;
    if (err == ENOENT && !look.problem()) return usable(file);
    return unreachable(look, dir, err);
  }
  struct stat st {};
  EntryState s = judge_file(fd.get(), dir, "SKILL.md", false, st);
  if (!s.usable || st.st_mode == 0) return s;
  auto bytes = fs::read_file_at(fd.get(), "SKILL.md");
  if (bytes && !fs::valid_utf8(*bytes)) return not_text(file, ", и агент не может загрузить этот навык.");
  return s;
}

EntryState judge_inbox(const stdfs::path& workspace) {
  const stdfs::path inbox = workspace / "inbox";
  auto problem = workspace::inbox_problem(inbox);
  if (!problem) return usable(inbox);
  EntryState s;
  s.usable = false;
  s.place = shown(inbox);
  s.problem = std::move(*problem);
  struct stat st {};
  if (::lstat(inbox.c_str(), &st) == 0 && st.st_uid != ::geteuid() && S_ISDIR(st.st_mode))
    s.command = fs::give_back_command(inbox);
  else
    s.clear = s.place;
  return s;
}

}  // namespace

EntryState judge_entry(const WorkspaceLook& look, Kept kept, const std::string& id, KeptText* text) {
  const bool of_session = kept == Kept::SessionFile || kept == Kept::SessionLog ||
                          kept == Kept::SessionTitle || kept == Kept::SessionPin ||
                          kept == Kept::SessionArchive || kept == Kept::SessionOut;
  if (of_session && !valid_session_id(id)) return {};
  switch (kept) {
    case Kept::SessionsFolder:
      return judge_folder(look, sessions_dir(look.root()), detail::LookOpener::sessions_fd(look),
                          detail::LookOpener::sessions_error(look));
    case Kept::SessionFile:
      return judge_session_file(look, id);
    case Kept::SessionLog:
      return judge_session_log(look, id);
    case Kept::SessionTitle:
      return judge_session_title(look, id, text);
    case Kept::SessionPin:
      return judge_session_mark(look, session_pin_path(sessions_dir(look.root()), id), text);
    case Kept::SessionArchive:
      return judge_session_mark(look, session_archive_path(sessions_dir(look.root()), id), text);
    case Kept::SessionOut:
      return judge_session_out(look, id);
    case Kept::Trash:
      return judge_folder_below(look, kTrashFolder);
    case Kept::Inbox:
      return judge_inbox(look.root());
    case Kept::Memory:
      return judge_text_file(look, kMemoryFile, true, text);
    case Kept::UserFile:
      return judge_text_file(look, kUserFile, false, text);
    case Kept::SkillsFolder: {
      EntryState s = judge_folder_below(look, kSkillsFolder);
      // Said as the skills' own line says it where it has words of its own (a link in the folder's
      // place); a judgement of a place above it is the workspace's own.
      if (!s.usable && s.place == shown(hidden_dir(look.root()) / kSkillsFolder))
        if (auto own = skills::own_folder_problem(look.root())) s.problem = std::move(*own);
      return s;
    }
    case Kept::SkillFile:
      if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos) return {};
      return judge_skill_file(look, id);
    case Kept::GlobalMemoryFolder:
    case Kept::GlobalMemory:
    case Kept::ConfigFolder:
    case Kept::ConfigFile:
    case Kept::ConfiguredSkillsFolder:
      return {};  // judged by their path: judge_place
  }
  return {};
}

EntryState judge_entry(const stdfs::path& workspace, Kept kept, const std::string& id) {
  return judge_entry(WorkspaceLook(workspace), kept, id);
}

EntryState judge_session(const WorkspaceLook& look, const std::string& id) {
  for (Kept kept : {Kept::SessionsFolder, Kept::SessionFile, Kept::SessionLog, Kept::SessionOut,
                    Kept::SessionTitle, Kept::SessionPin, Kept::SessionArchive}) {
    EntryState s = judge_entry(look, kept, id);
    if (!s.usable) return s;
  }
  return {};
}

const char* kept_kind_word(Kept kept) {
  switch (kept) {
    case Kept::SessionsFolder:
      return "sessions_folder";
    case Kept::SessionFile:
    case Kept::SessionLog:
    case Kept::SessionTitle:
    case Kept::SessionPin:
    case Kept::SessionArchive:
    case Kept::SessionOut:
      return "session";
    case Kept::Trash:
      return "trash";
    case Kept::Inbox:
      return "inbox";
    case Kept::Memory:
      return "memory";
    case Kept::UserFile:
      return "user_file";
    case Kept::SkillsFolder:
      return "skills_folder";
    case Kept::SkillFile:
      return "skill";
    case Kept::GlobalMemoryFolder:
    case Kept::GlobalMemory:
      return "global_memory";
    case Kept::ConfigFolder:
    case Kept::ConfigFile:
      return "config";
    case Kept::ConfiguredSkillsFolder:
      return "skills_dir";
  }
  return "";
}

namespace {

// The place of a kept entry below the workspace's hidden folder, for opening it.
std::optional<stdfs::path> kept_path(const stdfs::path& workspace, Kept kept, const std::string& id) {
  const stdfs::path sessions = sessions_dir(workspace);
  switch (kept) {
    case Kept::SessionsFolder:
      return sessions;
    case Kept::SessionFile:
      return session_file_path(sessions, id);
    case Kept::SessionLog:
      return session_log_path(sessions, id);
    case Kept::SessionTitle:
      return session_title_path(sessions, id);
    case Kept::SessionPin:
      return session_pin_path(sessions, id);
    case Kept::SessionArchive:
      return session_archive_path(sessions, id);
    case Kept::SessionOut:
      return sessions / id / kOutFolder;
    case Kept::Trash:
      return trash_dir(workspace);
    case Kept::Memory:
      return hidden_dir(workspace) / kMemoryFile;
    case Kept::UserFile:
      return hidden_dir(workspace) / kUserFile;
    case Kept::SkillsFolder:
      return hidden_dir(workspace) / kSkillsFolder;
    case Kept::SkillFile:
      return hidden_dir(workspace) / kSkillsFolder / id / "SKILL.md";
    default:
      return std::nullopt;
  }
}

bool kept_folder(Kept kept) {
  return kept == Kept::SessionsFolder || kept == Kept::SessionOut || kept == Kept::Trash ||
         kept == Kept::SkillsFolder;
}

// The folder `below` the look's hidden folder, opened for writing in it: reached without following a
// link, made when missing (the hidden folder and what lies below it, never the workspace), and taking
// new entries. An invalid Fd with errno set (ENOENT for a workspace gone from its place) on failure.
fs::Fd writing_folder(const WorkspaceLook& look, const stdfs::path& below) {
  if (look.root_fd() < 0) {
    errno = look.root_error();
    return fs::Fd();
  }
  fs::Fd dir = detail::LookOpener::below(look, below);
  if (!dir && errno == ENOENT)
    dir = detail::open_hidden_fd_at(look.root_fd(), stdfs::path(".kestrune") / below, true);
  if (dir && ::faccessat(dir.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) return fs::Fd();
  return dir;
}

// The refusal of a folder that writing_folder could not give: a workspace gone from its place, else
// the part of the way at fault (the hidden folder itself when it is a link), with its way out.
std::string writing_refusal(const WorkspaceLook& look, const stdfs::path& below, int err) {
  if (look.root_fd() < 0 && (err == ENOENT || err == ENOTDIR)) return workspace_gone_text(look.root());
  return hidden_folder_error(hidden_dir(look.root()) / below, err);
}

}  // namespace

OpenedEntry open_entry(const WorkspaceLook& look, Kept kept, const std::string& id, bool write) {
  OpenedEntry opened;
  opened.state = judge_entry(look, kept, id);
  if (!opened.state.usable) return opened;
  // The inbox is the user's own folder, reached as they see it; it is opened by its own door.
  const auto path = kept_path(look.root(), kept, id);
  const auto below = path ? below_hidden_folder(look.root(), *path) : std::nullopt;
  if (!below || below->empty()) return opened;
  // Relative to the look's hidden folder, without following a link; made only for writing.
  const auto reach = [&](const stdfs::path& folder_below) {
    if (write) return writing_folder(look, folder_below);
    return detail::LookOpener::below(look, folder_below);
  };
  if (kept_folder(kept)) {
    opened.fd = reach(*below);
    if (!opened.fd && (write || errno != ENOENT)) opened.state = refused(*path, errno);
    return opened;
  }
  fs::Fd dir = reach(below->parent_path());
  if (!dir) {
    if (write || errno != ENOENT) opened.state = refused(path->parent_path(), errno);
    return opened;
  }
  opened.fd = fs::open_file_at(dir.get(), below->filename().native(),
                               write ? O_RDWR | O_APPEND | O_CREAT : O_RDONLY, 0600, write);
  // Swapped after the judge looked: said as the judge would have said it.
  if (!opened.fd && (write || errno != ENOENT)) opened.state = refused(*path, errno);
  return opened;
}

OpenedEntry open_entry(const stdfs::path& workspace, Kept kept, const std::string& id, bool write) {
  return open_entry(WorkspaceLook(workspace), kept, id, write);
}

namespace {

// The kept folders that `below` (a path below the hidden folder) is or lies in, the outermost first.
std::vector<std::pair<Kept, std::string>> kept_folders_on(const stdfs::path& below) {
  std::vector<std::pair<Kept, std::string>> found;
  stdfs::path prefix;
  for (const auto& part : below) {
    if (part.empty()) continue;
    prefix /= part;
    if (auto kept = kept_at(prefix); kept && kept_folder(kept->first)) found.push_back(std::move(*kept));
  }
  return found;
}

// The first of `kept` that the judge calls unusable, judged as the status judges it (one look).
std::optional<EntryState> first_unusable(const stdfs::path& root,
                                         const std::vector<std::pair<Kept, std::string>>& kept) {
  if (kept.empty()) return std::nullopt;
  const WorkspaceLook look(root);
  for (const auto& [entry, id] : kept) {
    EntryState state = judge_entry(look, entry, id);
    if (!state.usable) return state;
  }
  return std::nullopt;
}

// open_kept_folder's work: the folder, or an invalid Fd with `err` and, when the judge refused it or
// the reader met a kept folder in trouble, the judge's state in `judged`.
// A reader that wants no text (kept_folder_fd) is never judged: the judge's own words for a folder may
// come from such a reader (the skills folder's).
fs::Fd reach_kept_folder(const stdfs::path& root, const stdfs::path& folder, FolderUse use, bool want_text,
                         int& err, std::optional<EntryState>& judged) {
  const auto below = below_hidden_folder(root, folder);
  const auto kept = below ? kept_folders_on(*below) : std::vector<std::pair<Kept, std::string>>{};
  if (use != FolderUse::kRead) {
    // A writer meets the judge first: it never gets a handle on what the status says cannot be used.
    if ((judged = first_unusable(root, kept))) {
      // The cause, for a caller that tests it: what reaching the folder meets, else the rights it lacks
      // (never ENOENT, which a caller takes for a folder simply not made yet).
      fs::Fd dir = detail::open_hidden_fd(root, folder, false);
      err = !dir && errno != ENOENT ? errno : EACCES;
      return fs::Fd();
    }
  }
  fs::Fd dir = detail::open_hidden_fd(root, folder, use == FolderUse::kMake);
  if (dir) {
    err = 0;
    return dir;
  }
  err = errno;
  if (use == FolderUse::kRead && want_text && err != ENOENT) judged = first_unusable(root, kept);
  return fs::Fd();
}

}  // namespace

Result<fs::Fd> open_kept_folder(const stdfs::path& root, const stdfs::path& folder, FolderUse use, int* err) {
  int e = 0;
  std::optional<EntryState> judged;
  fs::Fd dir = reach_kept_folder(root, folder, use, true, e, judged);
  if (err != nullptr) *err = e;
  if (dir) return dir;
  return fail(judged ? std::move(judged->problem) : hidden_folder_error(folder, e));
}

fs::Fd kept_folder_fd(const stdfs::path& root, const stdfs::path& folder, FolderUse use) {
  int e = 0;
  std::optional<EntryState> judged;
  fs::Fd dir = reach_kept_folder(root, folder, use, false, e, judged);
  if (!dir) errno = e;
  return dir;
}

Status require_hidden_folder_writable(const stdfs::path& root, const stdfs::path& folder, bool create) {
  int e = 0;
  auto dir = open_kept_folder(root, folder, create ? FolderUse::kMake : FolderUse::kWrite, &e);
  if (!dir && !create && e == ENOENT) return {};
  if (!dir) return fail(std::move(dir).error());
  if (::faccessat(dir->get(), ".", W_OK | X_OK, AT_EACCESS) != 0)
    return fail(hidden_folder_error(folder, errno));
  return {};
}

namespace {

bool of_session(Kept kept) {
  return kept == Kept::SessionFile || kept == Kept::SessionLog || kept == Kept::SessionTitle ||
         kept == Kept::SessionPin || kept == Kept::SessionArchive || kept == Kept::SessionOut;
}

// The kept file `kept` of `id` below the hidden folder, for a writer: none for a folder, the inbox, an
// entry outside the workspace or a bad id.
std::optional<stdfs::path> kept_file_below(const WorkspaceLook& look, Kept kept, const std::string& id) {
  if (kept_folder(kept) || (of_session(kept) && !valid_session_id(id))) return std::nullopt;
  const auto path = kept_path(look.root(), kept, id);
  if (!path) return std::nullopt;
  auto below = below_hidden_folder(look.root(), *path);
  if (!below || below->empty()) return std::nullopt;
  return below;
}

}  // namespace

Status replace_entry(const WorkspaceLook& look, Kept kept, const std::string& id, std::string_view bytes,
                     int mode) {
  const auto below = kept_file_below(look, kept, id);
  if (!below) return fail(kBadSessionId);
  const stdfs::path path = hidden_dir(look.root()) / *below;
  // A session's file is judged by what lies at its name, below; every other file as the list judges it.
  if (kept != Kept::SessionFile) {
    if (EntryState state = judge_entry(look, kept, id); !state.usable) return fail(state.problem);
  }
  const stdfs::path folder = below->parent_path();
  fs::Fd dir = writing_folder(look, folder);
  if (!dir) return fail(writing_refusal(look, folder, errno));
  // Looked at again on the folder it is written in, right before: an entry swapped meanwhile (a link,
  // a FIFO) is refused as the judge refuses it, never renamed over.
  struct stat st {};
  if (EntryState state = judge_file(dir.get(), path.parent_path(), below->filename().native(), false, st);
      !state.usable)
    return fail(state.problem);
  auto written = fs::write_file_atomic_at(dir.get(), below->filename(), bytes, mode);
  if (!written) {
    const bool no_rights =
        written.error() == fs::os_error_text(EACCES) || written.error() == fs::os_error_text(EPERM);
    return fail(fs::with_place(no_rights ? hidden_folder_error(path, EACCES) : written.error(),
                               {fs::Place::kWorkspace, look.root()}));
  }
  return {};
}

Status mark_entry(const WorkspaceLook& look, Kept kept, const std::string& id, bool on) {
  if (kept != Kept::SessionPin && kept != Kept::SessionArchive) return fail(kBadSessionId);
  const auto below = kept_file_below(look, kept, id);
  if (!below) return fail(kBadSessionId);
  if (EntryState state = judge_entry(look, kept, id); !state.usable) return fail(state.problem);
  const stdfs::path path = hidden_dir(look.root()) / *below;
  const std::string name = below->filename().native();
  fs::Fd dir = writing_folder(look, below->parent_path());
  if (!dir) return fail(writing_refusal(look, below->parent_path(), errno));
  struct stat st {};
  if (fs::stat_at(dir.get(), name, st)) {
    // Swapped after the judge looked: refused as it would have refused it.
    if (!S_ISREG(st.st_mode))
      return fail(refused(path, S_ISLNK(st.st_mode)   ? ELOOP
                                : S_ISDIR(st.st_mode) ? EISDIR
                                                      : fs::kNotPlainFile)
                      .problem);
    if (on) return {};
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT)
      return fail(fs::with_place(hidden_folder_error(path, errno), {fs::Place::kWorkspace, look.root()}));
    return {};
  }
  if (errno != ENOENT) return fail(hidden_folder_error(path, errno));
  if (!on) return {};
  if (fs::Fd fd = fs::open_file_at(dir.get(), name, O_WRONLY | O_CREAT | O_EXCL, 0600); !fd)
    return fail(fs::with_place(hidden_folder_error(path, errno), {fs::Place::kWorkspace, look.root()}));
  return {};
}

Status remove_entry(const WorkspaceLook& look, Kept kept, const std::string& id, bool keep) {
  const auto below = kept_file_below(look, kept, id);
  if (!below) return fail(kBadSessionId);
  const stdfs::path path = hidden_dir(look.root()) / *below;
  fs::Fd dir = detail::LookOpener::below(look, below->parent_path());
  if (!dir) {
    if (errno == ENOENT && look.root_fd() >= 0) return {};
    return fail(writing_refusal(look, below->parent_path(), errno));
  }
  const std::string name = below->filename().native();
  struct stat st {};
  if (!fs::stat_at(dir.get(), name, st)) {
    if (errno == ENOENT) return {};
    return fail(hidden_folder_error(path, errno));
  }
  // A second name may be a file of the user's elsewhere: it goes to the trash with the rest.
  if (!keep && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid()) {
    if (::unlinkat(dir.get(), name.c_str(), 0) == 0 || errno == ENOENT) return {};
    return fail(fs::with_place(hidden_folder_error(path, errno), {fs::Place::kWorkspace, look.root()}));
  }
  // What the program did not make as it makes it goes to the trash whole, as the way out moves it.
  auto moved = move_to_trash_at(look.root(), dir.get(), name);
  if (moved) return {};
  // A folder of another user's cannot leave its own folder: renamed aside there, where it no longer
  // stands for the session.
  if (fs::stat_at(dir.get(), name, st) && closed_foreign_folder(dir.get(), name, st) &&
      set_aside_at(dir.get(), name))
    return {};
  return fail(moved.error());
}

Result<std::string> read_kept(const stdfs::path& root, const stdfs::path& path, int* err) {
  return detail::read_hidden_file(root, path, err);
}

Result<fs::Fd> open_kept_for_reading(const stdfs::path& root, const stdfs::path& path, int* err) {
  return detail::open_hidden_file(root, path, O_RDONLY, 0600, err);
}

EntryState judge_place(Kept kept, const stdfs::path& path) {
  EntryState s;
  s.place = shown(path);
  std::optional<std::string> problem;
  fs::ProblemWhere where;
  switch (kept) {
    case Kept::GlobalMemoryFolder:
    case Kept::GlobalMemory: {
      // The memory's own file: the folder is judged with it (a save makes both).
      const stdfs::path file = kept == Kept::GlobalMemory ? path : path / "MEMORY.md";
      problem = tools::memory::foreign_memory_problem(tools::memory::MemoryFile(file), true, &where);
      if (!problem) {
        // A file that reads but is not UTF-8 text (or fails to read past every check above): the file.
        if (auto doc = tools::memory::read_memory_file(tools::memory::MemoryFile(file)); !doc) {
          problem = doc.error();
          where = {file, {}};
        }
      }
      break;
    }
    case Kept::ConfigFolder:
    case Kept::ConfigFile: {
      const stdfs::path file = kept == Kept::ConfigFile ? path : path / "config.json";
      problem = config::config_folder_problem(file, &where);
      if (!problem && kept == Kept::ConfigFile) problem = config::config_file_problem(file, &where);
      break;
    }
    case Kept::ConfiguredSkillsFolder:
      problem = skills::configured_folder_problem(path, &where);
      break;
    default:
      return s;
  }
  // Read through a link the user made, the file is written through it too: an end that cannot take the
  // write is the entry's problem, as every writer of it says it.
  if (!problem && (kept == Kept::GlobalMemory || kept == Kept::ConfigFile))
    if (auto target = fs::write_target(path); !target) problem = target.error();
  if (!problem) return s;
  s.usable = false;
  s.problem = std::move(*problem);
  // The place at fault (it may lie above the one asked about) and the command, as the text's maker
  // handed them on. None of these places is the program's to move: their way out is the command, the
  // memory dialog or the settings, never hidden_entry_clear.
  if (!where.place.empty()) s.place = shown(where.place);
  s.command = std::move(where.command);
  return s;
}

EntryState judge_session(const stdfs::path& workspace, const std::string& id) {
  return judge_session(WorkspaceLook(workspace), id);
}

bool judged_as_text(Kept kept) {
  return kept == Kept::SessionFile || kept == Kept::SessionTitle || kept == Kept::Memory ||
         kept == Kept::UserFile;
}

std::optional<std::pair<Kept, std::string>> kept_at(const stdfs::path& below) {
  std::vector<std::string> parts;
  for (const auto& part : below)
    if (!part.empty()) parts.push_back(part.native());
  if (parts.empty()) return std::nullopt;
  if (parts.size() == 1) {
    if (parts[0] == kSessionsFolder) return std::make_pair(Kept::SessionsFolder, std::string());
    if (parts[0] == kTrashFolder) return std::make_pair(Kept::Trash, std::string());
    if (parts[0] == kMemoryFile) return std::make_pair(Kept::Memory, std::string());
    if (parts[0] == kUserFile) return std::make_pair(Kept::UserFile, std::string());
    if (parts[0] == kSkillsFolder) return std::make_pair(Kept::SkillsFolder, std::string());
    return std::nullopt;
  }
  if (parts[0] != kSessionsFolder) return std::nullopt;
  if (parts.size() == 3 && parts[2] == kOutFolder && valid_session_id(parts[1]))
    return std::make_pair(Kept::SessionOut, parts[1]);
  if (parts.size() != 2) return std::nullopt;
  const std::string& name = parts[1];
  for (const auto& [suffix, kept] :
       std::vector<std::pair<std::string_view, Kept>>{{kSessionLogSuffix, Kept::SessionLog},
                                                      {kSessionFileSuffix, Kept::SessionFile},
                                                      {kSessionTitleSuffix, Kept::SessionTitle},
                                                      {kSessionPinSuffix, Kept::SessionPin},
                                                      {kSessionArchiveSuffix, Kept::SessionArchive}}) {
    if (!name.ends_with(suffix)) continue;
    std::string id = name.substr(0, name.size() - suffix.size());
    if (valid_session_id(id)) return std::make_pair(kept, std::move(id));
  }
  return std::nullopt;
}

}  // namespace kestrune::session
