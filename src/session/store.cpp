#include "session/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <unordered_set>

#include "config/config.hpp"
#include "platform/fs.hpp"
#include "platform/json_string.hpp"
#include "platform/text.hpp"
#include "session/entry_state.hpp"
#include "session/event_log.hpp"
#include "session/hidden_folder.hpp"
#include "session/review.hpp"
#include "session/skipped.hpp"
#include "session/workspace_context.hpp"
#include "state/app_state.hpp"

namespace kestrune::session {
namespace {

// The marker of attached files that the page appends to a message; a derived title stops before it.
constexpr std::string_view kAttachmentMarker = "\n\nПриложенные файлы";
constexpr std::size_t kDerivedTitleLength = 80;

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

// Modification time in Unix ms, or none when it lies before 1970.
std::optional<std::uint64_t> mtime_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

// The sessions folder of `workspace`, reached from it without following a link at any part; invalid
// with errno set when it cannot be.
fs::Fd open_sessions_folder(const stdfs::path& workspace) {
  return open_hidden_fd(workspace, sessions_dir(workspace), false);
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

std::string unusable_text(const stdfs::path& workspace, const std::string& id, int err, std::string_view bytes,
                          std::string_view parse_error, const FileFacts& facts) {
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
                                bool with_title = true) {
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
  if (!session) return fail(unusable_text(workspace, id, 0, *text, session.error(), file_facts(dir, sessions, id)));
  session->id = id;
  if (with_title)
    if (auto title = read_title_at(dir, sessions, id)) session->title = std::move(*title);
  return std::move(*session);
}

// The names the listing of the sessions folder found: an entry of a session that is not among them
// is nothing at its name, which the judge finds usable, so it is not looked at again. A list takes
// the folder as the one listing saw it.
struct Listed {
  std::unordered_set<std::string> names;
  bool has(const std::string& name) const { return names.contains(name); }
};

// The entries of session `id` beside its file, each judged once relative to the look's sessions
// folder: the row says the first in trouble (its log, its prepared files, its title, its pin, its
// archive mark) with its way out, as a run and the log answer it (only with `say`, for a session whose
// file reads: one that does not says its file), and takes its title and marks from what the
// judgement read.
void judge_row(const WorkspaceLook& look, const Listed& listed, SessionInfo& info, bool say,
               std::optional<std::string>* title) {
  const stdfs::path sessions = sessions_dir(look.root());
  const std::string& id = info.id;
  const auto judged = [&](Kept kept, const stdfs::path& entry, KeptText* text) -> bool {
    if (!listed.has(name_of(entry))) return true;
    EntryState state = judge_entry(look, kept, id, text);
    if (state.usable) return true;
    if (say && info.problem.empty()) {
      info.problem = std::move(state.problem);
      info.clear = std::move(state.clear);
    }
    return false;
  };
  if (say) {
    judged(Kept::SessionLog, session_log_path(sessions, id), nullptr);
    judged(Kept::SessionOut, sessions / id, nullptr);
  }
  KeptText title_text;
  if (!judged(Kept::SessionTitle, session_title_path(sessions, id), &title_text)) {
    // Read as the reader reads it, for its line in the application log.
    (void)read_title_at(look.sessions_fd(), sessions, id);
  }
  if (title != nullptr) *title = std::move(title_text.bytes);
  KeptText pin, archive;
  info.pinned = judged(Kept::SessionPin, session_pin_path(sessions, id), &pin) && pin.bytes.has_value();
  info.archived =
      judged(Kept::SessionArchive, session_archive_path(sessions, id), &archive) && archive.bytes.has_value();
}

}  // namespace

// The title file of `id` in the open sessions folder `dir`, read only as a plain file there (no link,
// nothing that could block); none when it cannot be read so (logged when it is a link or no plain
// file) or is not UTF-8.
// A title longer than a rename makes (a file written by hand, or grown by something else) is read
// only up to the limit and cut there: the list never reads, holds or sends more.
std::optional<std::string> read_title_at(int dir, const stdfs::path& sessions, const std::string& id) {
  const stdfs::path title_file = session_title_path(sessions, id);
  fs::Fd file = fs::open_file_at(dir, name_of(title_file), O_RDONLY, 0600, true);
  if (!file) {
    if (is_hidden_refusal(errno)) log_skipped(title_file, errno);
    return std::nullopt;
  }
  // Each scalar takes at most four bytes.
  constexpr std::size_t kLimit = kMaxTitleScalars * 4;
  std::string title(kLimit + 1, '\0');
  std::size_t got = 0;
  while (got < title.size()) {
    const ssize_t n = ::read(file.get(), title.data() + got, title.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  title.resize(got);
  if (got > kLimit) {
    // Cut at the limit, and before a scalar the cut split.
    title.resize(kLimit);
    std::size_t lead = title.size();
    while (lead > 0 && (static_cast<unsigned char>(title[lead - 1]) & 0xC0) == 0x80) --lead;
    if (lead > 0) {
      const auto byte = static_cast<unsigned char>(title[lead - 1]);
      const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
      if (title.size() - (lead - 1) < length) title.resize(lead - 1);
    }
  }
  if (!fs::valid_utf8(title)) return std::nullopt;
  return first_scalars(title, kMaxTitleScalars);
}

namespace {

// The top-level fields of a session file that a crash cut short or that was damaged otherwise, read
// as far as the bytes still read: from the opening brace, key by key, until the first byte that makes
// no sense there. A field's value is kept only when it is a whole string (or null); an object or array
// (the messages) is passed over whole where it ends, and the scan stops where it does not. The file is
// written with its title and project before its messages, so a file cut anywhere in them keeps both.
struct SalvagedFields {
  std::optional<std::string> title;
  std::optional<std::optional<std::string>> project;  // null kept as "no project"
};

SalvagedFields salvage_fields(std::string_view bytes) {
  SalvagedFields found;
  std::size_t at = 0;
  auto skip_space = [&] {
    while (at < bytes.size() && (bytes[at] == ' ' || bytes[at] == '\n' || bytes[at] == '\r' || bytes[at] == '\t'))
      ++at;
  };
  // A whole JSON string from `at` (at its opening quote), as its value; none when it is cut or bad.
  auto read_string = [&]() -> std::optional<std::string> {
    const std::size_t from = at;
    ++at;
    while (at < bytes.size() && bytes[at] != '"') at += bytes[at] == '\\' ? 2 : 1;
    if (at >= bytes.size()) return std::nullopt;
    ++at;
    auto doc = json::parse_strict(bytes.substr(from, at - from));
    if (!doc || !doc->value.is_string()) return std::nullopt;
    return doc->value.get<std::string>();
  };
  // Passes over an object or array whole, strings inside it included; false when it is cut.
  auto skip_nested = [&] {
    int depth = 0;
    while (at < bytes.size()) {
      const char c = bytes[at];
      if (c == '"') {
        ++at;
        while (at < bytes.size() && bytes[at] != '"') at += bytes[at] == '\\' ? 2 : 1;
        if (at >= bytes.size()) return false;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) {
          ++at;
          return true;
        }
      }
      ++at;
    }
    return false;
  };
  skip_space();
  if (at >= bytes.size() || bytes[at] != '{') return found;
  ++at;
  for (;;) {
    skip_space();
    if (at >= bytes.size() || bytes[at] != '"') return found;
    auto key = read_string();
    if (!key) return found;
    skip_space();
    if (at >= bytes.size() || bytes[at] != ':') return found;
    ++at;
    skip_space();
    if (at >= bytes.size()) return found;
    const char c = bytes[at];
    if (c == '"') {
      auto value = read_string();
      if (!value) return found;
      if (*key == "title" && !found.title) found.title = std::move(*value);
      if (*key == "project" && !found.project) found.project = std::optional<std::string>(std::move(*value));
    } else if (c == '{' || c == '[') {
      if (!skip_nested()) return found;
    } else {
      const std::size_t from = at;
      while (at < bytes.size() && bytes[at] != ',' && bytes[at] != '}' && bytes[at] != ' ' && bytes[at] != '\n')
        ++at;
      if (at >= bytes.size()) return found;
      if (*key == "project" && !found.project && bytes.substr(from, at - from) == "null")
        found.project = std::optional<std::string>();
    }
    skip_space();
    if (at >= bytes.size() || bytes[at] != ',') return found;
    ++at;
  }
}

constexpr std::string_view kRestoredNote =
    "Сессия восстановлена из журнала: её файл был повреждён или пропал. Сообщения, ответы, название и проект "
    "сохранены; подробности вызовов инструментов модель в этой сессии больше не увидит.";

// A note the program adds to a log about the log itself (this rebuild's, or events lost to a full
// disk, said at a later start): it is dated when it was added, which is not when anything happened in
// the session, so a rebuild takes its date from the events before it.
bool is_log_note(const json::Json& e) {
  const auto kind = e.find("kind");
  const auto message = e.find("message");
  if (kind == e.end() || *kind != "error" || message == e.end() || !message->is_string()) return false;
  const std::string& text = message->get_ref<const std::string&>();
  return text == kRestoredNote || text.starts_with("События сессии ");
}

}  // namespace

std::string title_from_message(std::string_view text) {
  return first_scalars(fold_whitespace(text), 80);
}

bool restore_session_from_log(const stdfs::path& workspace, const std::string& id, const DamagedSession& damaged) {
  if (!valid_session_id(id)) return false;
  const stdfs::path sessions = sessions_dir(workspace);
  fs::Fd dir = open_sessions_folder(workspace);
  if (!dir) return false;
  // Only where nothing at all stands at the session file's name: an entry there is the user's to judge.
  struct stat st {};
  if (fs::stat_at(dir.get(), name_of(session_file_path(sessions, id)), st) || errno != ENOENT) return false;
  auto log = fs::read_file_at(dir.get(), name_of(session_log_path(sessions, id)));
  if (!log) return false;
  // The conversation as the log kept it: each message of the user and each answer's text. Tool calls
  // and their answers are not in it whole, so they are left out; the feed still shows them from the log.
  Session session;
  session.id = id;
  std::optional<std::string> first_message;
  std::optional<std::optional<std::string>> logged_project;  // the last run_start's, when it names one
  std::optional<std::int64_t> last_ts;
  std::string_view rest = *log;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    auto doc = json::parse_strict(line);
    if (!doc || !doc->value.is_object()) continue;
    const json::Json& e = doc->value;
    if (const auto ts = e.find("ts"); ts != e.end() && ts->is_number_integer() && !is_log_note(e))
      last_ts = ts->get<std::int64_t>();
    if (!e.contains("kind") || !e["kind"].is_string()) continue;
    const std::string& kind = e["kind"].get_ref<const std::string&>();
    // A run_start of a log written before runs named their project has no such key: it tells nothing.
    if (kind == "run_start") {
      if (const auto project = e.find("project"); project != e.end()) {
        if (project->is_string())
          logged_project = std::optional<std::string>(project->get<std::string>());
        else if (project->is_null())
          logged_project = std::optional<std::string>();
      }
    }
    const auto text = e.find("text");
    if (text == e.end() || !text->is_string()) continue;
    const std::string& body = text->get_ref<const std::string&>();
    if (kind == "user") {
      if (!first_message) first_message = body;
      session.messages.push_back(json::Json{{"role", "user"}, {"content", body}});
    } else if (kind == "assistant" && !fold_whitespace(body).empty()) {
      session.messages.push_back(json::Json{{"role", "assistant"}, {"content", body}});
    }
  }
  // What the session had: its project and title as the damaged file still holds them, else as the log
  // does. A title made from the first message is written out, so that the next message does not make
  // another.
  const SalvagedFields kept = salvage_fields(damaged.bytes);
  if (kept.project)
    session.project = *kept.project;
  else if (logged_project)
    session.project = *logged_project;
  if (auto title = read_title_at(dir.get(), sessions, id))
    session.title = std::move(*title);
  else if (kept.title && !kept.title->empty())
    session.title = *kept.title;
  else if (first_message)
    session.title = title_from_message(*first_message);
  if (!save_session(session, workspace)) return false;
  // Its date, which orders the list: the last thing that happened in it, not this rebuild.
  if (const auto when = last_ts ? last_ts : damaged.modified_ms; when && *when > 0) {
    const struct timespec at{static_cast<time_t>(*when / 1000), static_cast<long>(*when % 1000) * 1000000};
    const struct timespec times[2] = {at, at};
    (void)::utimensat(dir.get(), name_of(session_file_path(sessions, id)).c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  // The feed says it: the tool calls' details are gone from what the model sees.
  SessionEventWriter writer{session_log_path(sessions, id), id, nullptr};
  writer.workspace = workspace;
  append_session_event(writer, "error", json::Json{{"message", std::string(kRestoredNote)}});
  return true;
}

json::Ordered session_info_value(const SessionInfo& info) {
  json::Ordered o = json::Ordered::object();
  o["id"] = info.id;
  o["title"] = info.title;
  o["updated"] = info.updated;
  o["project"] = info.project ? json::Ordered(*info.project) : json::Ordered(nullptr);
  o["pinned"] = info.pinned;
  o["archived"] = info.archived;
  if (!info.problem.empty()) o["problem"] = info.problem;
  if (!info.clear.empty()) o["clear"] = info.clear;
  return o;
}

json::Ordered session_list_value(const std::vector<SessionInfo>& list) {
  json::Ordered arr = json::Ordered::array();
  for (const auto& info : list) arr.push_back(session_info_value(info));
  return arr;
}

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
  const int dir = look.sessions_fd();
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
  const int dir = look.sessions_fd();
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
  if (look.sessions_fd() < 0) return look.sessions_error() == ENOENT;
  struct stat st;
  return !fs::stat_at(look.sessions_fd(), name_of(session_file_path(sessions_dir(look.root()), id)), st) &&
         errno == ENOENT;
}

bool session_file_missing(const stdfs::path& workspace, const std::string& id) {
  return session_file_missing(WorkspaceLook(workspace), id);
}

std::string fold_whitespace(std::string_view text) {
  std::u32string scalars = text::decode(text);
  std::u32string out;
  bool pending_blank = false;
  for (char32_t c : scalars) {
    if (text::is_unicode_whitespace(c)) {
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out.push_back(U' ');
    pending_blank = false;
    out.push_back(c);
  }
  return text::encode(out);
}

std::string first_scalars(std::string_view text, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == n) return std::string(text.substr(0, i));
      ++count;
    }
  }
  return std::string(text);
}

std::string derived_title(const Session& session) {
  for (const auto& m : session.messages) {
    if (!m.is_object()) continue;
    auto role = m.find("role");
    if (role == m.end() || !role->is_string() || role->get_ref<const std::string&>() != "user") continue;
    auto content = m.find("content");
    if (content == m.end() || !content->is_string()) return "";
    std::string_view body = content->get_ref<const std::string&>();
    body = body.substr(0, body.find(kAttachmentMarker));
    return first_scalars(fold_whitespace(body), kDerivedTitleLength);
  }
  return "";
}

std::vector<SessionInfo> list_sessions(const WorkspaceLook& look) {
  std::vector<SessionInfo> out;
  const stdfs::path& workspace = look.root();
  const stdfs::path sessions = sessions_dir(workspace);
  // The folder is reached without a link and listed through its own descriptor: a sessions folder
  // that is a link (or lies below one) lists nothing, and says so in the log.
  const int dfd = look.sessions_fd();
  if (dfd < 0) {
    const int err = look.sessions_error();
    if (is_hidden_refusal(err)) log_skipped(sessions, err);
    return out;
  }
  fs::Fd copy(::openat(dfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::unique_ptr<DIR, int (*)(DIR*)> listing(copy ? ::fdopendir(copy.get()) : nullptr, ::closedir);
  if (!listing) return out;
  copy.release();  // the listing owns it now
  static constexpr std::string_view suffix = ".json";
  std::vector<std::string> files;    // the ids of session files, in the folder's order
  std::vector<std::string> folders;  // entries with a session id's name: maybe sandboxes left alone
  std::vector<std::string> logs;     // the ids of event logs, whose session file may be gone
  static constexpr std::string_view log_suffix = ".jsonl";
  Listed listed_names;
  while (struct dirent* e = ::readdir(listing.get())) {
    listed_names.names.insert(e->d_name);
    std::string name = fs::lossy_utf8(e->d_name);
    if (valid_session_id(name)) {
      folders.push_back(std::move(name));
      continue;
    }
    if (name.size() > log_suffix.size() && name.ends_with(log_suffix)) {
      logs.push_back(name.substr(0, name.size() - log_suffix.size()));
      continue;
    }
    if (name.size() < suffix.size() || !name.ends_with(suffix)) continue;
    std::string id = name.substr(0, name.size() - suffix.size());
    if (!valid_session_id(id)) continue;
    files.push_back(std::move(id));
  }
  listing.reset();
  for (const auto& id : files) {
    // The entry's own time, as the listing sees it: a link is not followed here, nor read below.
    struct stat st;
    if (!fs::stat_at(dfd, name_of(session_file_path(sessions, id)), st)) continue;
    auto updated = mtime_ms(st);
    if (!updated) continue;
    int err = 0;
    auto session = read_session_at(dfd, workspace, id, err, false);
    // Gone since the folder was read (a delete): not listed.
    if (!session && session.error() == kNoSuchSession) continue;
    SessionInfo info;
    info.id = id;
    info.updated = *updated;
    std::optional<std::string> title;
    judge_row(look, listed_names, info, static_cast<bool>(session), &title);
    if (session) {
      if (title) session->title = std::move(*title);
      info.title = session->title.empty() ? derived_title(*session) : session->title;
      info.project = session->project;
    } else {
      // Listed with what was found, so that the page can say it and offer the delete; the title file,
      // when there is a readable one, still tells the user which conversation it was.
      info.title = title.value_or("");
      info.problem = session.error() + staged_note(workspace, id);
      // With its log kept, the entry alone can be set aside and the session made again from the rest.
      info.clear = session_file_clear(look, id);
    }
    out.push_back(std::move(info));
  }
  std::unordered_set<std::string> listed;
  for (const auto& info : out) listed.insert(info.id);
  // A log whose session file alone is gone (set aside, removed by hand): the session is made again from
  // it and listed as any other, with its history and title.
  for (const auto& id : logs) {
    if (listed.contains(id) || !valid_session_id(id)) continue;
    if (!restore_session_from_log(workspace, id)) {
      // A log that cannot be read (a second name, another user's closed one) makes nothing again; the
      // session is listed with it, so its history is never out of sight without a word.
      EntryState log = judge_entry(look, Kept::SessionLog, id);
      struct stat st;
      if (log.usable || !fs::stat_at(dfd, name_of(session_log_path(sessions, id)), st)) continue;
      SessionInfo info;
      info.id = id;
      info.updated = mtime_ms(st).value_or(0);
      info.title = read_title_at(dfd, sessions, id).value_or("");
      info.problem = std::move(log.problem);
      info.clear = std::move(log.clear);
      listed.insert(id);
      out.push_back(std::move(info));
      continue;
    }
    int err = 0;
    auto session = read_session_at(dfd, workspace, id, err, false);
    struct stat st;
    if (!session || !fs::stat_at(dfd, name_of(session_file_path(sessions, id)), st)) continue;
    SessionInfo info;
    info.id = id;
    info.updated = mtime_ms(st).value_or(0);
    info.project = session->project;
    std::optional<std::string> title;
    // The session file was made after the listing: it and what stands beside it are looked at as they are.
    Listed now = listed_names;
    now.names.insert(name_of(session_file_path(sessions, id)));
    judge_row(look, now, info, true, &title);
    if (title) session->title = std::move(*title);
    info.title = session->title.empty() ? derived_title(*session) : session->title;
    listed.insert(id);
    out.push_back(std::move(info));
  }
  // A sandbox whose session file is gone still holding prepared files is listed too, so that the page
  // shows them and can delete them; one holding none (an empty out, a script's run folder) stays quiet.
  for (const auto& id : folders) {
    if (listed.contains(id)) continue;
    struct stat st;
    if (!fs::stat_at(dfd, id.c_str(), st) || !S_ISDIR(st.st_mode)) continue;
    if (entry_exists(dfd, name_of(session_file_path(sessions, id)))) continue;
    const std::size_t staged = staged_count(workspace, id);
    if (staged == 0) continue;
    SessionInfo info;
    info.id = id;
    info.updated = mtime_ms(st).value_or(0);
    info.problem = orphan_text(id, staged);
    std::optional<std::string> title;
    judge_row(look, listed_names, info, false, &title);
    info.title = title.value_or("");
    out.push_back(std::move(info));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const SessionInfo& a, const SessionInfo& b) { return a.updated > b.updated; });
  return out;
}

std::vector<SessionInfo> list_sessions(const stdfs::path& workspace) {
  return list_sessions(WorkspaceLook(workspace));
}

Session unused_new_session(const stdfs::path& workspace) {
  // Ids are the local time to the millisecond; two sessions made within one millisecond would share
  // a file, so a taken id waits for the clock to move on. The bound only guards against a clock
  // that stands still. Anything at the name counts as taken, a link or a FIFO included.
  Session s = new_session();
  fs::Fd dir = open_sessions_folder(workspace);
  if (!dir) return s;
  const stdfs::path sessions = sessions_dir(workspace);
  for (int i = 0; i < 2000 && entry_exists(dir.get(), name_of(session_file_path(sessions, s.id))); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    s = new_session();
  }
  return s;
}

void reload_sessions(state::AppState& state) {
  config::Config cfg = state.config.copy();
  auto context = workspace_from_config(cfg);
  if (!context) {
    // Without a workspace the current session lives in memory only.
    state.session.set(new_session());
    return;
  }
  const stdfs::path& root = context->root;
  std::optional<Session> chosen;
  // The newest one that opens: a row may say an entry in trouble beside a session file that reads (its
  // log, its title), and such a session is still the one the user was working in; its row and the
  // status say the problem, and a run of it is refused with the same text until its way out.
  const WorkspaceLook look(root);
  for (const auto& info : list_sessions(look)) {
    if (info.archived || info.project != cfg.active_project) continue;
    if (!info.problem.empty() && unusable_session(look, info.id)) continue;
    chosen = load_session(root, info.id);
    if (chosen) break;
  }
  if (!chosen) {
    chosen = unused_new_session(root);
    chosen->project = cfg.active_project;
  }
  if (session_file_missing(root, chosen->id)) {
    // The current session of a workspace always has its file; failing to write it here is not fatal,
    // the first saving point of a run or a rename writes it again.
    (void)save_session(*chosen, context->root);
  }
  state.session.set(std::move(*chosen));
}

Status open_session(state::AppState& state, const std::string& id) {
  auto context = TRY(workspace_from_state(state));
  auto session = TRY(read_session(context.root, id));
  // Configuration first, then the current session: the one lock order of the program.
  return state.config.with([&](config::Config& cfg) -> Status {
    std::optional<std::string> wanted;
    if (session.project && find_project(context.projects, *session.project)) wanted = session.project;
    if (wanted != cfg.active_project) {
      config::Config next = cfg;
      next.active_project = wanted;
      TRY_VOID(config::write_config_file(state.config_path, next));
      cfg = std::move(next);
    }
    state.session.set(std::move(session));
    return {};
  });
}

std::vector<SessionInfo> session_list(state::AppState& state) {
  auto context = workspace_from_state(state);
  if (!context) return {};
  // The workspace taken once: the list and what is asked of it after are of the same folder.
  const WorkspaceLook look(context->root);
  auto list = list_sessions(look);
  // The current session whose file could not be written yet (a full disk) is no sandbox left alone:
  // its files are in its own review.
  const std::string current = state.session.with([](Session& s) { return s.id; });
  std::erase_if(list, [&](const SessionInfo& info) {
    return info.id == current && !info.problem.empty() && session_file_missing(look, info.id);
  });
  return list;
}

}  // namespace kestrune::session
