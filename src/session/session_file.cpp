// The session store's readers are the judge's own: the judgement of a session's file, title and marks
// is theirs, read beneath the look's sessions folder.
#define KESTRUNE_JUDGE_MODULE
// The session file: its format, its reading and writing, and the texts that say why one cannot be used.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/beneath.hpp"
#include "platform/fs.hpp"
#include "platform/json_string.hpp"
#include "session/entry_state.hpp"
#include "session/hidden_folder.hpp"
#include "session/judge_detail.hpp"
#include "session/review.hpp"
#include "session/store.hpp"
#include "session/store_detail.hpp"
#include "session/workspace_context.hpp"

namespace kestrune::session {

using namespace store_detail;

namespace {

Result<std::optional<std::string>> read_optional_string(const json::Json& v) {
  if (v.is_null()) return std::optional<std::string>();
  return std::optional<std::string>(TRY(json::read_string(v)));
}

Result<std::optional<Checkpoint>> read_checkpoint(const json::Cursor& c) {
  const json::Json& v = c.value();
  if (v.is_null()) return std::optional<Checkpoint>();
  if (!v.is_object()) return fail(json::invalid_type(v, "struct Checkpoint"));
  TRY_VOID(json::check_repeated_fields(c, {"covered", "summary"}));
  if (!v.contains("covered")) return fail("missing field `covered`");
  if (!v.contains("summary")) return fail("missing field `summary`");
  Checkpoint cp;
  cp.covered = TRY(json::read_u64(v["covered"]));
  cp.summary = TRY(json::read_string(v["summary"]));
  return std::optional<Checkpoint>(std::move(cp));
}

// The number that follows `word` in the reader's description of a failed parse, or "".
std::string number_after(std::string_view text, std::string_view word) {
  const std::size_t at = text.find(word);
  if (at == std::string_view::npos) return "";
  std::size_t end = at + word.size();
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  return std::string(text.substr(at + word.size(), end - at - word.size()));
}

// What keeps the session file of `id` from being used, for a read that failed with `err`, or (`err`
// 0) that gave `bytes` which did not parse with `parse_error`. What was found and where, then what
// deleting the session does with it; short enough for the sidebar's row.
// What the entry at the session file's name is, as it matters for its way out: who owns it (when it is
// another user's) and whether the session's event log lies beside it, from which the session is made
// again once the entry alone is set aside.
struct FileFacts {
  std::optional<unsigned> foreign_owner;
  bool log_kept = false;
};

std::string unusable_text(const stdfs::path& workspace, const std::string& id, int err,
                          std::string_view bytes, std::string_view parse_error, const FileFacts& facts) {
  const std::string at = "«" + shown_session_file(id) + "»";
  const stdfs::path place = session_file_path(sessions_dir(workspace), id);
  std::string found;
  std::string goes = "файл уйдёт в корзину .kestrune/trash";
  // The way out that keeps the session: only the entry goes, the history and the title stay.
  std::string only = "только этот файл";
  std::string give_back;  // for another user's entry: the command that gives it back
  switch (err) {
    case 0:
      if (bytes.empty()) {
        found = "файл " + at + " пуст: его запись прервалась";
      } else if (!fs::valid_utf8(bytes)) {
        found = "в файле " + at + " есть байты не в кодировке UTF-8";
      } else {
        const std::string line = number_after(parse_error, "line "),
                          column = number_after(parse_error, "column ");
        found = "файл " + at + " повреждён";
        if (!line.empty() && !column.empty()) found += " (строка " + line + ", позиция " + column + ")";
        found += ": его запись прервалась или его правили вручную";
      }
      break;
    case ELOOP:
    case EXDEV:
      found = at + " — символическая ссылка, программа по ней не переходит";
      goes = "в корзину .kestrune/trash уйдёт сама ссылка, а не то, на что она указывает";
      only = "только ссылку";
      break;
    case fs::kNotPlainFile:
      found = at + " — канал, сокет или устройство, а не файл";
      goes = "он уйдёт в корзину .kestrune/trash, не открываясь";
      only = "только его";
      break;
    case EISDIR:
      if (facts.foreign_owner) {
        // Another user's folder cannot leave its own folder: it is renamed beside it instead.
        found = at + " — папка, а не файл; она " + fs::foreign_owner_words(*facts.foreign_owner);
        goes = "папка будет переименована рядом (в корзину чужую папку перенести нельзя)";
        only = "в сторону только эту папку";
        give_back = fs::taken_back_by_owner_only(place)
                        ? fs::give_back_words(place, true) + "."
                        : "Чтобы её можно было убрать в корзину, верните её себе командой в терминале: " +
                              fs::give_back_command(place) + ".";
      } else {
        found = at + " — папка, а не файл";
        goes = "папка уйдёт в корзину .kestrune/trash";
        only = "только эту папку";
      }
      break;
    case EMLINK:
      found = "у файла " + at + " есть второе имя (жёсткая ссылка), через него файл связан с другим местом";
      goes = "в корзину .kestrune/trash уйдёт только это имя, файл под другим именем не изменится";
      only = "только это имя";
      break;
    case EACCES:
    case EPERM:
      found = "нет прав на чтение файла " + at + " (например, его создали от root)";
      if (facts.foreign_owner)
        give_back = fs::taken_back_by_owner_only(place)
                        ? fs::give_back_words(place, false) + "."
                        : "Чтобы прочитать его, верните его себе командой в терминале: " +
                              fs::give_back_command(place) + ".";
      break;
    default:
      found = "файл " + at + " не читается: " + fs::os_error_text(err);
      break;
  }
  std::string text = "Сессию нельзя открыть: " + found + ".";
  if (!give_back.empty()) text += " " + give_back;
  if (facts.log_kept) {
    const bool aside = only.starts_with("в сторону");
    text += std::string(aside ? " Уберите " : " Уберите в корзину ") + only +
            " — история сообщений и название сессии сохранятся, и она откроется снова.";
  }
  text += " Удалите сессию — " + goes + (facts.log_kept ? ", а история сообщений будет стёрта." : ".");
  return text;
}

// The facts of the entry `name` of the open sessions folder `dir` for session `id`.
FileFacts file_facts(int dir, const stdfs::path& sessions, const std::string& id) {
  FileFacts facts;
  struct stat st {};
  if (fs::stat_at(dir, name_of(session_file_path(sessions, id)), st) && st.st_uid != ::geteuid())
    facts.foreign_owner = st.st_uid;
  // Only a log that reads makes the session again: one with a second name, another user's closed one
  // or one closed to us would leave the entry's way out with nothing to make the session from.
  const std::string log = name_of(session_log_path(sessions, id));
  facts.log_kept = fs::stat_at(dir, log, st) && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                   ::faccessat(dir, log.c_str(), R_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0;
  return facts;
}

}  // namespace

namespace store_detail {

// The sessions folder of `workspace`, reached from it without following a link at any part; invalid
// with errno set when it cannot be.
fs::Fd open_sessions_folder(const stdfs::path& workspace) {
  return kept_folder_fd(workspace, sessions_dir(workspace), FolderUse::kRead);
}

std::string name_of(const stdfs::path& file) {
  return file.filename().native();
}

// Whether anything at all lies at `name` in the open folder `dir` (a link or a FIFO included).
bool entry_exists(int dir, const std::string& name) {
  struct stat st;
  return fs::stat_at(dir, name, st);
}

// The session file of `id` as the page names it: relative to the workspace.
std::string shown_session_file(const std::string& id) {
  return ".kestrune/sessions/" + id + std::string(kSessionFileSuffix);
}

// How many prepared files the sandbox of session `id` holds.
std::size_t staged_count(const stdfs::path& workspace, const std::string& id) {
  auto context = set_context_session(WorkspaceContext{workspace, {}, std::nullopt}, id);
  return context ? collect_review_items(*context).size() : 0;
}

// The text of a sandbox whose session file is gone (removed by hand, or never written since the disk
// was full) while it still holds `staged` prepared files: nothing else would ever show them.
std::string orphan_text(const std::string& id, std::size_t staged) {
  return "Файла сессии «" + shown_session_file(id) + "» нет, а подготовленные ею файлы (" +
         std::to_string(staged) + ") остались в «.kestrune/sessions/" + id +
         "». Удалите сессию — они уйдут в корзину .kestrune/trash.";
}

// What deleting a session that cannot be used does with its prepared files, "" when it has none.
std::string staged_note(const stdfs::path& workspace, const std::string& id) {
  const std::size_t staged = staged_count(workspace, id);
  if (staged == 0) return "";
  return " Подготовленные файлы сессии (" + std::to_string(staged) + ") тоже уйдут в корзину.";
}

// The session `id` of the open sessions folder `dir` of `workspace`. Its file and its title are read
// only as plain files in that folder (no link, nothing that could block); a title that cannot be read
// so is left out (and logged when it is a link or no plain file). A session file that cannot be used
// fails with unusable_text's text (without the note on prepared files); `err` gets the errno of a
// session file that could not be read, 0 for one that was read.
Result<Session> read_session_at(int dir, const stdfs::path& workspace, const std::string& id, int& err,
                                bool with_title) {
  const stdfs::path sessions = sessions_dir(workspace);
  const stdfs::path file = session_file_path(sessions, id);
  err = 0;
  auto text = fs::read_file_at(dir, name_of(file), &err);
  if (!text) {
    if (err == ENOENT) return fail(kNoSuchSession);
    // A folder closed to us is refused before it is known to be a folder: said as the folder it is.
    if (struct stat st;
        (err == EACCES || err == EPERM) && fs::stat_at(dir, name_of(file), st) && S_ISDIR(st.st_mode))
      err = EISDIR;
    return fail(unusable_text(workspace, id, err, {}, {}, file_facts(dir, sessions, id)));
  }
  auto session = parse_session_text(*text);
  if (!session)
    return fail(unusable_text(workspace, id, 0, *text, session.error(), file_facts(dir, sessions, id)));
  session->id = id;
  if (with_title)
    if (auto title = read_title_at(dir, sessions, id)) session->title = std::move(*title);
  return std::move(*session);
}

}  // namespace store_detail

void render_session(const Session& session, std::string& out) {
  // Written piece by piece in the general writer's layout: the messages, which may hold megabytes,
  // go out as they are held, with no ordered copy of them and no document built around them.
  out.clear();
  out += "{\n  \"id\": ";
  json::append_string(out, session.id);
  out += ",\n  \"title\": ";
  json::append_string(out, session.title);
  out += ",\n  \"project\": ";
  if (session.project)
    json::append_string(out, *session.project);
  else
    out += "null";
  out += ",\n  \"messages\": [";
  for (std::size_t i = 0; i < session.messages.size(); ++i) {
    out += i == 0 ? "\n    " : ",\n    ";
    json::append_pretty(out, session.messages[i], 2);
  }
  out += session.messages.empty() ? "]" : "\n  ]";
  out += ",\n  \"checkpoint\": ";
  if (session.checkpoint) {
    out += "{\n    \"covered\": ";
    out += std::to_string(session.checkpoint->covered);
    out += ",\n    \"summary\": ";
    json::append_string(out, session.checkpoint->summary);
    out += "\n  }";
  } else {
    out += "null";
  }
  out += "\n}";
}

std::string render_session(const Session& session) {
  std::string out;
  render_session(session, out);
  return out;
}

Result<Session> parse_session_text(std::string_view text) {
  auto doc = TRY(json::parse_strict(text));
  json::Cursor c(doc);
  const json::Json& v = doc.value;
  if (!v.is_object()) return fail(json::invalid_type(v, "struct Session"));
  TRY_VOID(json::check_repeated_fields(c, {"id", "title", "project", "messages", "checkpoint"}));
  Session s;
  if (v.contains("id")) s.id = TRY(json::read_string(v["id"]));
  if (v.contains("title")) s.title = TRY(json::read_string(v["title"]));
  if (v.contains("project")) s.project = TRY(read_optional_string(v["project"]));
  if (v.contains("messages")) {
    const json::Json& m = v["messages"];
    if (!m.is_array()) return fail(json::invalid_type(m, "a sequence"));
    s.messages.assign(m.begin(), m.end());
  }
  if (v.contains("checkpoint")) s.checkpoint = TRY(read_checkpoint(c.child("checkpoint")));
  return s;
}

Status save_session(const Session& session, const stdfs::path& workspace) {
  std::string buffer;
  return save_session(session, workspace, buffer);
}

Status save_session(const Session& session, const stdfs::path& workspace, std::string& buffer) {
  // The id becomes a file name; one that could leave the folder is never written.
  if (!valid_session_id(session.id)) return fail(kBadSessionId);
  // Through the judge, beneath the workspace as it stands now: one gone from its place is said and
  // never made again at its path, another user's folder left open to reading (one run with sudo leaves
  // root's 0755) is said with its place, and a link, FIFO or socket at the file's name is refused, never
  // replaced. A full disk is said with the workspace it lies under.
  render_session(session, buffer);
  return replace_entry(WorkspaceLook(workspace), Kept::SessionFile, session.id, buffer);
}

Result<Session> read_session(const stdfs::path& workspace, const std::string& id) {
  if (!valid_session_id(id)) return fail(kNoSuchSession);
  const stdfs::path file = session_file_path(sessions_dir(workspace), id);
  fs::Fd dir = open_sessions_folder(workspace);
  if (!dir) {
    const int err = errno;
    return fail(is_hidden_refusal(err) || err == ENOTDIR || err == EACCES || err == EPERM
                    ? hidden_folder_error(file, err)
                    : std::string(kNoSuchSession));
  }
  int err = 0;
  auto session = read_session_at(dir.get(), workspace, id, err);
  // A session whose file alone is gone (set aside, removed by hand) is made again from its log.
  if (!session && session.error() == kNoSuchSession && restore_session_from_log(workspace, id))
    session = read_session_at(dir.get(), workspace, id, err);
  if (!session && session.error() != kNoSuchSession)
    return fail(session.error() + staged_note(workspace, id));
  if (!session) {
    if (const std::size_t staged = staged_count(workspace, id); staged > 0)
      return fail(orphan_text(id, staged));
  }
  return session;
}

std::optional<std::string> unusable_session(const WorkspaceLook& look, const std::string& id) {
  if (!valid_session_id(id)) return std::nullopt;
  const int dir = detail::LookOpener::sessions_fd(look);
  if (dir < 0) return std::nullopt;
  int err = 0;
  auto session = read_session_at(dir, look.root(), id, err, false);
  if (session) return std::nullopt;
  if (session.error() == kNoSuchSession) {
    const std::size_t staged = staged_count(look.root(), id);
    if (staged == 0) return std::nullopt;
    return orphan_text(id, staged);
  }
  return session.error() + staged_note(look.root(), id);
}

std::optional<std::string> unusable_session(const stdfs::path& workspace, const std::string& id) {
  return unusable_session(WorkspaceLook(workspace), id);
}

std::string session_file_clear(const WorkspaceLook& look, const std::string& id) {
  if (!valid_session_id(id)) return {};
  const int dir = detail::LookOpener::sessions_fd(look);
  if (dir < 0) return {};
  const stdfs::path sessions = sessions_dir(look.root());
  const stdfs::path file = session_file_path(sessions, id);
  if (!entry_exists(dir, name_of(file)) || !file_facts(dir, sessions, id).log_kept) return {};
  // Another user's sessions folder takes no change: its own way out comes first (the status says it).
  if (::faccessat(dir, ".", W_OK | X_OK, AT_EACCESS) != 0) return {};
  return fs::shown_name(file.native());
}

std::string session_file_clear(const stdfs::path& workspace, const std::string& id) {
  return session_file_clear(WorkspaceLook(workspace), id);
}

std::optional<Session> load_session(const stdfs::path& workspace, const std::string& id) {
  auto session = read_session(workspace, id);
  if (!session) return std::nullopt;
  return std::move(*session);
}

Status require_session_file(const stdfs::path& workspace, const std::string& id) {
  if (!valid_session_id(id)) return fail(kBadSessionId);
  const stdfs::path file = session_file_path(sessions_dir(workspace), id);
  fs::Fd dir = open_sessions_folder(workspace);
  int err = 0;
  if (!dir) {
    err = errno;
  } else if (fs::Fd opened = fs::open_file_at(dir.get(), name_of(file), O_RDONLY); !opened) {
    err = errno;
    // Its file alone gone, its log kept: the session is made again from the log, as the list shows it.
    if (err == ENOENT && restore_session_from_log(workspace, id)) err = 0;
  }
  if (err == 0) return {};
  // A session the list shows with its problem (another user's file, a folder in its place, a link, a
  // sandbox left without its file) is answered with that problem, as opening it is: its place and the
  // way out, not that there is no such session.
  if (dir) {
    if (auto problem = unusable_session(workspace, id)) return fail(*problem);
  }
  // A sessions folder that is a file, or another user's: said with its place and way out, never as a
  // session that does not exist.
  if (is_hidden_refusal(err) || err == ENOTDIR || err == EACCES || err == EPERM || err == EEXIST)
    return fail(hidden_folder_error(file, err));
  return fail(kNoSuchSession);
}

bool session_file_missing(const WorkspaceLook& look, const std::string& id) {
  if (detail::LookOpener::sessions_fd(look) < 0) return detail::LookOpener::sessions_error(look) == ENOENT;
  struct stat st;
  return !fs::stat_at(detail::LookOpener::sessions_fd(look),
                      name_of(session_file_path(sessions_dir(look.root()), id)), st) &&
         errno == ENOENT;
}

bool session_file_missing(const stdfs::path& workspace, const std::string& id) {
  return session_file_missing(WorkspaceLook(workspace), id);
}

}  // namespace kestrune::session
