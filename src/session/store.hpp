#pragma once
// The session store: a workspace keeps each conversation as files in .kestrune/sessions, named by
// the session id (ID.json the session, ID.jsonl its event log, ID.title, ID.pin, ID.archive), and
// the store reads, lists and writes them and decides which session is current.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "session/session.hpp"

namespace kestrune::state {
struct AppState;
}

namespace kestrune::session {

class WorkspaceLook;

namespace stdfs = std::filesystem;

inline constexpr const char* kBadSessionId = "неверный id сессии";
inline constexpr const char* kNoSuchSession = "Нет такой сессии";
// The longest title a session has, in Unicode scalar values: a rename takes no longer one, and a title
// file is read only that far.
inline constexpr std::size_t kMaxTitleScalars = 120;

// One entry of the session list.
struct SessionInfo {
  std::string id;
  std::string title;          // the session's title, else one derived from its first user message
  std::uint64_t updated = 0;  // modification time of the session file, Unix ms
  std::optional<std::string> project;
  bool pinned = false;
  bool archived = false;
  // Set for a session whose file lies at its name but cannot be used (it does not parse, is empty, is
  // not UTF-8, cannot be read, is a link, a FIFO or a folder, or has a second name): what was found,
  // where, and what the user can do (unusable_session). Such a session is listed so that it can be
  // deleted from the page; its project is unknown (none). Set too, with a usable file, for the first
  // other entry of the session in trouble (its log, its prepared files, its title, its pin), as
  // judge_entry says it: a run of the session is refused with the same text.
  std::string problem;
  // With `problem`, the address of the entry its way out acts on (hidden_entry_clear), in the lossless
  // form: for a session file, only when the session's event log is kept beside it and reads (the
  // session is then made again from its log and title). Empty when the way out is a command or the
  // delete.
  std::string clear;
};

// id, title, updated, project, pinned, archived in that order, then `problem` when it is set.
json::Ordered session_info_value(const SessionInfo& info);
json::Ordered session_list_value(const std::vector<SessionInfo>& list);

// The session file: id, title, project, messages, checkpoint in that order, two-space indentation.
std::string render_session(const Session& session);
// The same into `out`, replacing what it held; a caller that saves again and again keeps its buffer.
void render_session(const Session& session, std::string& out);
// Reads a session file's text. Keys may come in any order or be missing; other keys are ignored.
Result<Session> parse_session_text(std::string_view text);

// Creates the sessions folder of `workspace` when missing (reached from the workspace without
// following a link) and replaces ID.json there whole, atomically.
Status save_session(const Session& session, const stdfs::path& workspace);
// The same, rendering the file into `buffer` (its old content is replaced): a run that saves after
// every step keeps one buffer instead of taking a fresh one for the whole conversation each time.
Status save_session(const Session& session, const stdfs::path& workspace, std::string& buffer);
// The session with that id in the sessions folder of `workspace` (the workspace the program was
// configured with), its title file taking precedence. Both are read only as plain files reached from
// the workspace without a link, and without blocking. "Нет такой сессии" for a bad id or a missing
// file; unusable_session's text for a session file that lies at its name but cannot be used; the
// hidden-folder text (hidden_folder_error) for a sessions folder that is, or lies below, a link. A
// title that cannot be read so is left out.
Result<Session> read_session(const stdfs::path& workspace, const std::string& id);
// The same, none for any failure: such files are treated as absent.
// (For a session file that lies at its name but cannot be used, read_session's text is
// unusable_session's.)
std::optional<Session> load_session(const stdfs::path& workspace, const std::string& id);
// Every session of the workspace's sessions folder, newest first; equal times keep the folder's order.
// Reached and read as read_session does; a session file that lies at its name but cannot be used is
// listed with its `problem`, a title or marker passed over because it is a link or no plain file is
// logged, and a sessions folder that is a link lists nothing.
std::vector<SessionInfo> list_sessions(const stdfs::path& workspace);
// The same for the workspace `look` took: the sessions folder is listed once through the look's
// descriptor, and each session's entries are judged once, relative to it; an entry the listing did not
// find is nothing at its name.
std::vector<SessionInfo> list_sessions(const WorkspaceLook& look);

// Why the session file of `id` cannot be used, in the page's words: what lies at
// .kestrune/sessions/ID.json (a file that does not parse, an empty one, bytes that are not UTF-8, no
// right to read it, a link, a FIFO, socket or device, a folder, a second name), that the session can
// be deleted and what then goes to the trash, its prepared files included. None when the file reads
// as a session, when nothing lies at its name, and when the sessions folder cannot be reached.
// Nothing at the name is followed or opened beyond a plain file with one name.
std::optional<std::string> unusable_session(const stdfs::path& workspace, const std::string& id);
std::optional<std::string> unusable_session(const WorkspaceLook& look, const std::string& id);
// The address of the session file of `id` for the way out that sets it aside alone, in the lossless
// form: only when something stands at its name and its event log reads, so that the session is made
// again from the log and title. "" otherwise (deleting the session is then the way out).
std::string session_file_clear(const stdfs::path& workspace, const std::string& id);
std::string session_file_clear(const WorkspaceLook& look, const std::string& id);

// The title of `id` as the list reads it from the open sessions folder `dir` (the folder `sessions`):
// a plain file with one name, reached without a link, its text UTF-8, cut at the rename limit; none
// otherwise. The judge of the title reads it through this too, so both say the same of one file.
std::optional<std::string> read_title_at(int dir, const stdfs::path& sessions, const std::string& id);

// Makes the session file of `id` again from what stayed beside it when nothing stands at its name: the
// messages of the user and the answers' texts from its event log, and its title file. Whether it was
// written; false when there is no log to make it from, or something stands at the name.
bool restore_session_from_log(const stdfs::path& workspace, const std::string& id);

// The id rule, then the session file, as every command on a stored session checks them:
// "неверный id сессии", "Нет такой сессии", unusable_session's text for a session whose file cannot
// be opened but which the list shows with its problem, or the hidden-folder text for a session file
// that is, or lies below, a link, or that is no plain file.
Status require_session_file(const stdfs::path& workspace, const std::string& id);
// Whether nothing lies at the session file's name (a missing sessions folder included); a link or a
// FIFO there is something.
bool session_file_missing(const stdfs::path& workspace, const std::string& id);
bool session_file_missing(const WorkspaceLook& look, const std::string& id);

// Splits at Unicode white space and joins the pieces with single blanks.
std::string fold_whitespace(std::string_view text);
// The first `n` Unicode scalar values of valid UTF-8.
std::string first_scalars(std::string_view text, std::size_t n);
// The title the list shows for a session whose own title is empty.
std::string derived_title(const Session& session);

// A new session whose id no entry of the workspace's sessions folder uses yet.
Session unused_new_session(const stdfs::path& workspace);

// Chooses the current session: the newest non-archived session of the active project, else a new
// one, which is written at once when there is a workspace.
void reload_sessions(state::AppState& state);
// Makes a stored session current and its project the active one; "Нет такой сессии" when it cannot be
// read. When writing the configuration fails nothing changes, in memory or on disk.
Status open_session(state::AppState& state, const std::string& id);

// The body of `session_list`: the empty list without a workspace.
std::vector<SessionInfo> session_list(state::AppState& state);

}  // namespace kestrune::session
