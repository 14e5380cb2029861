#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "app/args.hpp"
#include "app/command_registry.hpp"
#include "platform/fs.hpp"
#include "session/entry_state.hpp"
#include "session/review.hpp"
#include "session/review_log.hpp"
#include "state/app_state.hpp"

namespace kestrune::app {
namespace {

json::Json text_list(const std::vector<std::string>& texts) {
  json::Json out = json::Json::array();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

// Walking the out folder may take a while on a big sandbox, so it runs on the blocking pool.
void cmd_review_list(shell::App& app, shell::CommandCall& call, const ReadArgs& read) {
  auto scope = read.opt_text("scope");
  if (!scope) return call.reply.error(scope.error());
  auto reply = std::make_shared<shell::Reply>(std::move(call.reply));
  app.runtime().spawn_blocking<Result<json::Ordered>>(
      [&app, scope = *scope]() -> Result<json::Ordered> {
        auto context = TRY(session::scope_context(app.state<state::AppState>(), scope));
        // An out folder nothing of which can be read (another user's, closed) would list nothing: said
        // with its place, its command and its way out, as the sessions list says it.
        if (context.session) {
          if (auto out = session::judge_entry(context.root, session::Kept::SessionOut, *context.session);
              !out.usable) {
            // One that reads but takes nothing (root's 0755) still lists: rejecting is a way out of it.
            const auto raw = fs::raw_of_shown(out.place);
            struct stat st {};
            if (!raw || ::lstat(raw->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
                ::faccessat(AT_FDCWD, raw->c_str(), R_OK | X_OK, AT_EACCESS) != 0)
              return fail(out.problem);
          }
        }
        json::Ordered items = json::Ordered::array();
        for (const auto& item : session::collect_review_items(context))
          items.push_back(session::review_item_value(item));
        return items;
      },
      [reply](Result<Result<json::Ordered>> r) {
        if (!r) return reply->error(r.error());
        if (!*r) return reply->error(r->error());
        reply->ok(**r);
      });
}

using ItemsBody = Result<std::vector<std::string>> (*)(const session::WorkspaceContext&,
                                                       const std::vector<std::string>&,
                                                       std::vector<std::string>*);

void review_items(shell::App& app, shell::CommandCall& call, const ReadArgs& read, ItemsBody body,
                  std::string_view outcome) {
  auto& state = app.state<state::AppState>();
  // Each address as the listing gives it, read back to its bytes by the dispatcher: in the one name form
  // again for the review, which reads it as the listing's address.
  auto items = read.raws("items");
  if (items)
    for (auto& item : *items) item = fs::shown_name(item);
  if (!items) return call.reply.error(items.error());
  auto scope = read.opt_text("scope");
  if (!scope) return call.reply.error(scope.error());
  auto context = session::ensure_scope_not_running(state, *scope);
  if (!context) return call.reply.error(context.error());
  // A session whose entries the list shows in trouble is refused with the list's text, before anything
  // is moved: its log is never replaced by one that holds only this outcome.
  if (auto judged = session::require_review_log(*context); !judged) return call.reply.error(judged.error());
  std::vector<std::string> handled;
  auto done = body(*context, *items, &handled);
  // What was done stays done when a later item fails, so it is recorded all the same; every page
  // showing the session gets the record as one of its events.
  session::log_review_outcome(*context, outcome, handled,
                              [&app](const json::Json& event, std::string&) { app.emit("agent", event); });
  if (!done) return call.reply.error(done.error());
  call.reply.ok(text_list(*done));
}

void cmd_review_accept(shell::App& app, shell::CommandCall& call, const ReadArgs& read) {
  review_items(app, call, read, session::accept_items, session::kAccepted);
}
void cmd_review_reject(shell::App& app, shell::CommandCall& call, const ReadArgs& read) {
  review_items(app, call, read, session::reject_items, session::kRejected);
}

}  // namespace

KESTRUNE_COMMAND("review_list", cmd_review_list);
KESTRUNE_COMMAND("review_accept", cmd_review_accept);
KESTRUNE_COMMAND("review_reject", cmd_review_reject);

}  // namespace kestrune::app
