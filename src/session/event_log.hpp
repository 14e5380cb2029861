#pragma once
// The frame of every run event and the session's event log: one compact JSON object a line, only
// ever appended, read back line by line for the page's feed.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace kestrune::state {
struct AppState;
}

namespace kestrune::session {

namespace stdfs = std::filesystem;

// Receives every finished event by reference, with its text: the compact JSON (the log line's,
// without the line break), or with a `frame_head` the whole frame around it. The sink may take the
// text over (move from it); the run owns what it captures.
using EventSink = std::function<void(const json::Json& event, std::string& text)>;
// Takes an event already written as text (compact JSON, or its frame), which it may take over.
using EventTextSink = std::function<void(std::string& text)>;

struct HeldLog;

// The folder of a log, opened at the first logged event and then kept open for as long as the
// writer (and every copy of it) lives: an append then looks nothing up by path, and a link put in the
// folder's place meanwhile is never followed: the events go on into the folder that was opened.
class EventLogFolder {
 public:
  // Appends `text` to the file `name` of the folder `folder` in the hidden folder of `workspace`,
  // opening (and making) the folder from the workspace without following a link when it is not
  // open yet. A folder that cannot be opened loses the line and is tried again at the next one.
  // The file is appended to only when it is a plain file with no other link; a link, a FIFO or a
  // device at its name is replaced by a fresh file (renamed over it) that holds only the line, so
  // nothing elsewhere is written or carried over. A file that a second name reaches, or another
  // user's that cannot be read, is left as it is and the line is lost: it may hold the session's
  // history, which only its way out may move (judge_entry says it, and a run is refused).
  // A line the disk has no room for (full, over a quota) is never left cut in the file: it is taken
  // back whole and held by the log itself (one holder per log file in the process, whatever writer
  // met the full disk), up to kHeldLimit bytes. The held lines go in first, in their order, at the
  // log's next append by any writer, or once the disk has room again without one (see
  // held_event_lines); they outlive the run or review outcome whose writer held them.
  void append(const stdfs::path& workspace, const stdfs::path& folder, const stdfs::path& name,
              std::string_view text);

  static constexpr std::size_t kHeldLimit = 16 << 20;

 private:
  std::mutex mutex_;
  fs::Fd dir_;
  std::shared_ptr<HeldLog> log_;  // the holder of the log `log_name_` of `dir_`
  std::string log_name_;
};

// Held lines are tried again in the background, with a growing pause (a fraction of a second at
// first, then up to a few seconds), while any are held; nothing wakes while none are. How many lines
// are held now, over every log of the process.
std::size_t held_event_lines();
// Tries once, now, to write every log's held lines; gives how many lines are still held.
std::size_t write_held_lines();
// At the program's end: the background tries stop, every log's held lines are tried once more, and
// what still finds no room is said in the application log and noted beside its log, as an empty file
// "<log name>.lost-<N>-<unix ms>" (an empty file takes no room on a disk that has none), so that the
// next start says it in that session's feed. Gives how many lines were lost.
std::size_t held_lines_at_exit();
// While a log holds lines, an empty note "<log name>.held-<event id prefix>" stands beside it (gone
// once they are written, dropped or noted as lost), so that a process killed meanwhile is said too.
// At start: each such note of an earlier process, and each note of lost lines, in the sessions folder
// of `workspace` becomes an error event of its session's log, which the feed shows ("События сессии
// (N) не записаны в журнал: …", "События сессии не записаны в журнал: программа была прервана, …"),
// and goes; the note of a session that is no longer there only goes. Gives how many notes were said.
std::size_t say_lost_events(const stdfs::path& workspace);
// The session whose log is `log_name` in the open sessions folder `dir` is being deleted: the lines
// held for that log are dropped with their note, so that room found later never writes the log back.
// Gives how many lines were dropped.
std::size_t drop_held_lines(int dir, const std::string& log_name);
// How many logs the held-line registry knows now: one while a writer has it or lines are held for it.
std::size_t known_event_logs();

// What a run builds once and passes to every append.
struct SessionEventWriter {
  stdfs::path log_path;  // ID.jsonl in the workspace's sessions folder
  std::string session;   // written into `session`
  EventSink sink;
  // When set, the streamed pieces go here as text, written once, instead of to `sink` as values.
  EventTextSink delta_sink = {};
  // When not empty, the sinks get each event framed for the page's event stream: this head, the
  // compact JSON, then "\n\n", all written into one text, so that a long event is not copied again
  // on its way there.
  std::string frame_head = {};
  // The workspace the run was configured with, whose hidden folder holds the log: the log's folder
  // is reached from it, never from what the log's path seems to say.
  stdfs::path workspace = {};
  // Shared by the writer's copies.
  std::shared_ptr<EventLogFolder> folder = std::make_shared<EventLogFolder>();
};

// Frames the payload (kind, ts, session, event_id, then the payload's keys, which win), appends it
// to the log unless the kind ends in "_delta", and hands it to the sink. Never fails: a log that
// cannot be written loses the line, and the sink still gets the event. Gives the event back, so that
// a caller can take a long text of its payload on without copying it again.
json::Json append_session_event(const SessionEventWriter& writer, std::string_view kind, json::Json payload);

// One streamed piece ("text_delta", "reasoning_delta" with its `text`): never logged. With a delta
// sink the event's text is written directly, the same keys in the same order as the value's; the
// cost per piece then stays close to the chat client's own.
void append_delta_event(const SessionEventWriter& writer, std::string_view kind, std::string_view text);

// The values of a log's lines in file order. Lines that do not parse (a line cut short by a crash,
// an empty line, bytes that are not UTF-8) are skipped; a missing file gives none, and so does a link
// at the log's name or anything there that is no plain file (it is never opened).
std::vector<json::Json> read_session_log(const stdfs::path& log_path);

// A run whose log has no run_end was cut off with its process (killed, a crash, power lost): no
// process is left to end it. Such a run of an earlier process (its run_start's event-id prefix is
// not `own_prefix`) gets a run_end with reason "error" and `interrupted` true, placed after its last
// event, so the feed shows it ended ("Прервано ошибкой") instead of thinking for ever. The added
// event has neither `ts` nor `event_id` and is not written to the log. Runs of this process are
// left alone: each of them logs its own run_end.
std::vector<json::Json> close_interrupted_runs(std::vector<json::Json> events, const std::string& session,
                                               std::string_view own_prefix);

// The log's lines that parse, as the text of one JSON array, each line's text as it stands (no value
// is built: a long session is read in one pass), with the runs cut off as close_interrupted_runs says.
// Each value stands on a line of its own ("[", "\n" before each value, "\n]" after the last; an
// empty list is "[]"), so that a reader can take the values as the lines arrive.
std::string session_log_text(std::string_view log, const std::string& session, std::string_view own_prefix);

// The body of `session_log`: the empty list without a workspace or without a log; runs cut off
// with an earlier process are shown ended (close_interrupted_runs). The log is read beneath the
// workspace as read_kept reads. A log in trouble as judge_entry judges it (a link, no plain
// file, a second name, closed to us, another user's that cannot be read, a folder in its place), and
// a session with no history to show whose folder, file or prepared files are in trouble, fail with
// that judgement's text: its place and its way out, never an empty history.
Result<std::string> session_log_text(state::AppState& state, const std::string& id);
std::vector<json::Json> session_log(state::AppState& state, const std::string& id);

// Whether a run of session `id` may start: the sessions folder, the session's file (when there is
// one), its log and its prepared files are each usable as judge_entry judges them. Fails with that
// judgement's text (the place and the way out), the same the list and the log show, so a run is
// refused before it starts rather than act on an entry in trouble.
Status require_event_log(const stdfs::path& workspace, const std::string& id);

}  // namespace kestrune::session
