// The platform account's commands: the browser sign-in and its controls, the account value, sign-out
// and the link to the cabinet; plus the restore of the sign-in at start.
#include <memory>

#include "app/command_registry.hpp"
#include "app/setup.hpp"
#include "config/addresses.hpp"
#include "platform/open.hpp"
#include "state/app_state.hpp"
#include "state/status.hpp"
#include "ulvo/account.hpp"

namespace kestrune::app {
namespace {

// Builds the callbacks the account code calls back into: opening an address with the default app,
// a "ulvo_login" event to the page carrying state and message, and a status broadcast. The lambdas
// hold `app` by reference, so they must not outlive it.
ulvo::AccountHooks hooks_of(shell::App& app) {
  auto h = ulvo::default_account_hooks();
  h.open = [](std::string_view address) { return opener::open_with_default_app(address); };
  h.login_event = [&app](const std::string& state, const std::string& message) {
    app.emit("ulvo_login", json::Json{{"message", message}, {"state", state}});
  };
  h.broadcast_status = [&app] { state::broadcast_status(app); };
  return h;
}

// Every command here works on this one account state inside the shared AppState.
state::AccountState& account_of(shell::App& app) {
  return app.state<state::AppState>().account;
}

void cmd_ulvo_login(shell::App& app, shell::CommandCall& call, const ReadArgs& read) {
  if (auto r = ulvo::start_ulvo_login(account_of(app), hooks_of(app)); !r) return call.reply.error(r.error());
  call.reply.ok_null();
}

void cmd_ulvo_login_reopen(shell::App& app, shell::CommandCall& call, const ReadArgs& read) {
  if (auto r = ulvo::reopen_ulvo_login(account_of(app), hooks_of(app)); !r)
    return call.reply.error(r.error());
  call.reply.ok_null();
}

void cmd_ulvo_login_cancel(shell::App& app, shell::CommandCall& call, const ReadArgs& read) {
  // Only sets the shared flag and answers at once; nothing here waits for the sign-in to stop.
  account_of(app).cancel.store(true);
  call.reply.ok_null();
}

void cmd_ulvo_login_poke(shell::App& app, shell::CommandCall& call, const ReadArgs& read) {
  account_of(app).poke.store(true);
  call.reply.ok_null();
}

void cmd_ulvo_cabinet(shell::App& app, shell::CommandCall& call, const ReadArgs& read) {
  if (auto r = opener::open_with_default_app(config::platform_site() + "/cabinet"); !r) {
    return call.reply.error(r.error());
  }
  call.reply.ok_null();
}

void cmd_ulvo_me(shell::App& app, shell::CommandCall& call, const ReadArgs& read) {
  // The reply moves into a shared pointer so the completion callback, run after the blocking
  // fetch, can still answer.
  auto reply = std::make_shared<shell::Reply>(std::move(call.reply));
  app.runtime().spawn_blocking<Result<json::Json>>(
      [&app] { return ulvo::fetch_ulvo_account(account_of(app), hooks_of(app)); },
      [reply](Result<Result<json::Json>> r) {
        // Two layers: the outer result fails when the blocking task itself failed, the inner when
        // the fetch returned an error.
        if (!r) return reply->error(r.error());
        if (!*r) return reply->error(r->error());
        reply->ok(**r);
      });
}

// Answers the status as it is after the sign-out.
void cmd_ulvo_logout(shell::App& app, shell::CommandCall& call, const ReadArgs& read) {
  auto reply = std::make_shared<shell::Reply>(std::move(call.reply));
  app.runtime().spawn_blocking<bool>(
      [&app] {
        // The task always yields true, so a completed task goes on to report the status.
        ulvo::ulvo_logout(account_of(app), hooks_of(app));
        return true;
      },
      [&app, reply](Result<bool> r) {
        if (!r) return reply->error(r.error());
        // Broadcasts first so other listeners see the new status, then builds it again for this
        // reply; a failure to build it answers with that error.
        state::broadcast_status(app);
        auto status = state::build_status(app.state<state::AppState>());
        if (!status) return reply->error(status.error());
        reply->ok(*status);
      });
}

}  // namespace

void spawn_login_restore(shell::App& app) {
  // Detached: no reply waits on the restore; it reports only through the hooks.
  app.runtime().spawn_blocking_detached([&app] { ulvo::restore_ulvo_login(account_of(app), hooks_of(app)); });
}

// Registers each command name with its handler; the page calls them by these names.
KESTRUNE_COMMAND("ulvo_login", cmd_ulvo_login);
KESTRUNE_COMMAND("ulvo_login_reopen", cmd_ulvo_login_reopen);
KESTRUNE_COMMAND("ulvo_login_cancel", cmd_ulvo_login_cancel);
KESTRUNE_COMMAND("ulvo_login_poke", cmd_ulvo_login_poke);
KESTRUNE_COMMAND("ulvo_cabinet", cmd_ulvo_cabinet);
KESTRUNE_COMMAND("ulvo_me", cmd_ulvo_me);
KESTRUNE_COMMAND("ulvo_logout", cmd_ulvo_logout);

}  // namespace kestrune::app
