// The commands that act on one session or choose the project, and the two session readers that run
// on the blocking pool (the list and a session's event log).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "app/args.hpp"
#include "app/command_registry.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "session/entry_state.hpp"
#include "session/event_log.hpp"
#include "session/hidden_folder.hpp"
#include "session/review.hpp"
#include "session/store.hpp"
#include "session/workspace_context.hpp"
#include "state/app_state.hpp"
#include "state/status.hpp"

namespace kestrune::app {
namespace {

using session::Session;
using session::stdfs::path;

constexpr const char* kTitleLength = "Название должно содержать от 1 до 120 символов";
constexpr const char* kSessionRunning = "В этой сессии работает агент — сначала остановите его";
constexpr const char* kSessionHasFiles = "Сначала примите или отклоните файлы этой сессии";
constexpr std::size_t kMaxTitle = session::kMaxTitleScalars;

state::AppState& app_state(shell::App& app) {
  return app.state<state::AppState>();
}

void answer(shell::Reply& reply, const Result<json::Json>& r) {
  if (!r) return reply.error(r.error());
  reply.ok(*r);
}

// Removes the session's five files, each through the judge: a plain file of the user's own goes, and
// anything else at a companion's name (a link, a FIFO, a socket, a folder, another user's file) is moved
// into the trash as it lies, never deleted nor followed. The session file goes last: a delete that stops
// half-way leaves a session that is still listed and can be deleted again, never files no listing
// reaches. The sandbox folder stays; the caller has found it free of prepared files. With `unusable`,
// the session file is one that cannot be used (the listing said what was found): it is moved into the
// trash as it lies, never followed or opened, rather than checked and removed. Log lines held for a
// full disk are dropped first (counted in `dropped`): room found later must not bring the log back.
Status delete_session_files(const path& workspace, const std::string& id, bool unusable,
                            std::size_t& dropped) {
  if (!unusable) TRY_VOID(session::require_session_file(workspace, id));
  const path sessions = session::sessions_dir(workspace);
  fs::Fd dir = TRY(session::open_kept_folder(workspace, sessions, session::FolderUse::kWrite));
  const std::string log = session::session_log_path(sessions, id).filename().native();
  dropped += session::drop_held_lines(dir.get(), log);
  const session::WorkspaceLook look(workspace);
  for (session::Kept kept : {session::Kept::SessionLog, session::Kept::SessionTitle,
                             session::Kept::SessionPin, session::Kept::SessionArchive})
    TRY_VOID(session::remove_entry(look, kept, id));
  // A line held between the first drop and the log's removal (a review outcome of the session) too.
  dropped += session::drop_held_lines(dir.get(), log);
  return session::remove_entry(look, session::Kept::SessionFile, id, unusable);
}

// The out folder a deleted session leaves goes when it is empty, so no empty folder of prepared files
// stays behind. The session's folder and its run folder stay, as a delete has always left them (a
// script's leftovers may live there); a folder that cannot be removed is left as it is.
void remove_empty_out(const path& workspace, const std::string& id) {
  // Taken from the judge as a writer's: a sessions folder the status says cannot be used is left alone.
  const fs::Fd sandbox =
      session::kept_folder_fd(workspace, session::sessions_dir(workspace) / id, session::FolderUse::kWrite);
  if (!sandbox) return;
  (void)::unlinkat(sandbox.get(), std::string(session::kOutFolder).c_str(), AT_REMOVEDIR);
}

Result<json::Json> session_new(state::AppState& st) {
  auto context = TRY(session::workspace_from_state(st));
  Session s = session::unused_new_session(context.root);
  s.project = st.config.with([](config::Config& c) { return c.active_project; });
  TRY_VOID(session::save_session(s, context.root));
  std::string id = s.id;
  st.session.set(std::move(s));
  return json::Json(id);
}

Result<json::Json> session_rename(state::AppState& st, const std::string& id, const std::string& title) {
  auto context = TRY(session::workspace_from_state(st));
  // Held until the answer is ready: the current session cannot be replaced between the check of its
  // file and the writes.
  return st.session.with([&](Session& current) -> Result<json::Json> {
    if (id == current.id && session::session_file_missing(context.root, id)) {
      TRY_VOID(session::save_session(current, context.root));
    }
    TRY_VOID(session::require_session_file(context.root, id));
    std::string folded = session::fold_whitespace(title);
    std::size_t length = text::scalar_count(folded);
    if (length == 0 || length > kMaxTitle) return fail(kTitleLength);
    // Through the judge: a title the list shows in trouble (a link, a FIFO, a socket, a folder, another
    // user's closed file) is refused with the list's text and way out, never written over.
    TRY_VOID(session::replace_entry(session::WorkspaceLook(context.root), session::Kept::SessionTitle, id,
                                    folded));
    return json::Json(nullptr);
  });
}

// Pin and archive markers are plain empty files: their presence is the whole state. Set and cleared
// through the judge, which refuses anything else at the name as the list says it.
Result<json::Json> session_marker(state::AppState& st, const std::string& id, session::Kept kept, bool on) {
  auto context = TRY(session::workspace_from_state(st));
  TRY_VOID(session::require_session_file(context.root, id));
  TRY_VOID(session::mark_entry(session::WorkspaceLook(context.root), kept, id, on));
  return json::Json(nullptr);
}

// What the run table holds for a deleted session's queue is dropped with it.
void drop_session_queue(state::AppState& st, const std::string& id) {
  st.runs.with([&](state::RunTable& t) { t.queues.erase(id); });
}

Result<json::Json> session_delete(shell::App& app, const std::string& id) {
  state::AppState& st = app_state(app);
  auto context = TRY(session::workspace_from_state(st));
  if (state::is_session_running(st, id)) return fail(kSessionRunning);
  auto scoped = TRY(session::set_context_session(context, id));
  // Prepared files in a folder of another user's that cannot be read would stay behind unseen, with
  // the delete answered as done: refused with what the list and review say of it, its command and its
  // way out.
  if (auto out = session::judge_entry(context.root, session::Kept::SessionOut, id); !out.usable)
    return fail(out.problem);
  // A session whose file cannot be used cannot be opened, so its review is never shown: deleting it
  // moves its prepared files into the trash, as its entry in the list said, then its file.
  const bool unusable = session::unusable_session(context.root, id).has_value();
  if (unusable) {
    std::vector<std::string> items;
    for (const auto& item : session::collect_review_items(scoped)) items.push_back(item.rel);
    if (!items.empty()) TRY_VOID(session::reject_items(scoped, items));
  } else {
    // The session file first: a session reached through a link is refused before its sandbox is looked at.
    TRY_VOID(session::require_session_file(context.root, id));
    if (!session::collect_review_items(scoped).empty()) return fail(kSessionHasFiles);
  }
  bool was_current = st.session.with([&](Session& s) { return s.id == id; });
  std::size_t dropped = 0;
  TRY_VOID(delete_session_files(context.root, id, unusable, dropped));
  session::remove_empty_out_folders(scoped);
  remove_empty_out(context.root, id);
  drop_session_queue(st, id);
  if (was_current) session::reload_sessions(st);
  state::broadcast_status(app);
  json::Json status = TRY(state::build_status(st));
  // The events that were waiting for room on a full disk go with the session: said, as the feed that
  // would have said their loss is gone.
  if (dropped > 0)
    status["notice"] = "События сессии (" + std::to_string(dropped) +
                       ") не записаны в журнал: сессия удалена, пока они ждали места на диске.";
  return status;
}

Result<json::Json> project_select(state::AppState& st, const std::optional<std::string>& project) {
  auto context = TRY(session::workspace_from_state(st));
  if (project) {
    if (auto found = session::find_project(context.projects, *project); !found) return fail(found.error());
  }
  TRY_VOID(st.config.with([&](config::Config& cfg) -> Status {
    // Memory follows the file: a configuration that could not be saved is not the one in use.
    config::Config next = cfg;
    next.active_project = project;
    TRY_VOID(config::write_config_file(st.config_path, next));
    cfg = std::move(next);
    return {};
  }));
  session::reload_sessions(st);
  return state::build_status(st);
}

void cmd_session_new(shell::App& app, CommandCall& call, const ReadArgs& read) {
  answer(call.reply, session_new(app_state(app)));
}

void cmd_session_open(shell::App& app, CommandCall& call, const ReadArgs& read) {
  state::AppState& st = app_state(app);
  auto id = read.text("id");
  if (!id) return call.reply.error(id.error());
  if (auto r = session::open_session(st, *id); !r) return call.reply.error(r.error());
  call.reply.ok(json::Json(*id));
}

void cmd_session_rename(shell::App& app, CommandCall& call, const ReadArgs& read) {
  state::AppState& st = app_state(app);
  auto id = read.text("id");
  if (!id) return call.reply.error(id.error());
  auto title = arg_text(call, "title");
  if (!title) return call.reply.error(title.error());
  answer(call.reply, session_rename(st, *id, *title));
}

void cmd_session_pin(shell::App& app, CommandCall& call, const ReadArgs& read) {
  state::AppState& st = app_state(app);
  auto id = read.text("id");
  if (!id) return call.reply.error(id.error());
  auto pinned = arg_flag(call, "pinned");
  if (!pinned) return call.reply.error(pinned.error());
  answer(call.reply, session_marker(st, *id, session::Kept::SessionPin, *pinned));
}

void cmd_session_archive(shell::App& app, CommandCall& call, const ReadArgs& read) {
  state::AppState& st = app_state(app);
  auto id = read.text("id");
  if (!id) return call.reply.error(id.error());
  auto archived = arg_flag(call, "archived");
  if (!archived) return call.reply.error(archived.error());
  answer(call.reply, session_marker(st, *id, session::Kept::SessionArchive, *archived));
}

void cmd_session_delete(shell::App& app, CommandCall& call, const ReadArgs& read) {
  auto id = read.text("id");
  if (!id) return call.reply.error(id.error());
  answer(call.reply, session_delete(app, *id));
}

void cmd_project_select(shell::App& app, CommandCall& call, const ReadArgs& read) {
  state::AppState& st = app_state(app);
  auto project = read.opt_text("project");
  if (!project) return call.reply.error(project.error());
  answer(call.reply, project_select(st, *project));
}

// Reads every session file in full, so it runs on the blocking pool.
void cmd_session_list(shell::App& app, CommandCall& call, const ReadArgs& read) {
  auto reply = std::make_shared<shell::Reply>(std::move(call.reply));
  app.runtime().spawn_blocking<json::Ordered>(
      [&app] { return session::session_list_value(session::session_list(app_state(app))); },
      [reply](Result<json::Ordered> r) {
        if (!r) return reply->error(r.error());
        reply->ok(*r);
      });
}

void cmd_session_log(shell::App& app, CommandCall& call, const ReadArgs& read) {
  auto id = read.text("id");
  if (!id) return call.reply.error(id.error());
  // An id that could not name a session is refused as every command on a session refuses it: an empty
  // feed would say that a session of that id has no history.
  if (!session::valid_session_id(*id)) return call.reply.error(session::kBadSessionId);
  auto reply = std::make_shared<shell::Reply>(std::move(call.reply));
  app.runtime().spawn_blocking<Result<std::string>>(
      [&app, id = *id] { return session::session_log_text(app_state(app), id); },
      [reply](Result<Result<std::string>> r) {
        if (!r) return reply->error(r.error());
        if (!*r) return reply->error(r->error());
        reply->ok_json(std::move(**r));
      });
}

}  // namespace

KESTRUNE_COMMAND("session_new", cmd_session_new);
KESTRUNE_COMMAND("session_open", cmd_session_open);
KESTRUNE_COMMAND("session_rename", cmd_session_rename);
KESTRUNE_COMMAND("session_pin", cmd_session_pin);
KESTRUNE_COMMAND("session_archive", cmd_session_archive);
KESTRUNE_COMMAND("session_delete", cmd_session_delete);
KESTRUNE_COMMAND("project_select", cmd_project_select);
KESTRUNE_COMMAND("session_list", cmd_session_list);
KESTRUNE_COMMAND("session_log", cmd_session_log);

}  // namespace kestrune::app
