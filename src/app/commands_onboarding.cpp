// The onboarding screen's commands: the starter-skill cards, one turn with the onboarding assistant,
// and the finish that installs the chosen skills and stores the profile.
#include <memory>

#include "app/args.hpp"
#include "app/command_registry.hpp"
#include "app/setup.hpp"
#include "onboarding/catalog.hpp"
#include "onboarding/chat.hpp"
#include "onboarding/finish.hpp"
#include "platform/text.hpp"
#include "state/app_state.hpp"
#include "state/status.hpp"

namespace kestrune::app {
namespace {

void cmd_onboarding_catalog(shell::App& app, shell::CommandCall& call, const ReadArgs& read) {
  config::Config copy = app.state<state::AppState>().config.copy();
  auto reply = std::make_shared<shell::Reply>(std::move(call.reply));
  app.runtime().spawn_blocking<json::Ordered>(
      [copy = std::move(copy)] {
        return onboarding::catalog_answer(onboarding::onboarding_catalog_task(copy));
      },
      [reply](Result<json::Ordered> r) {
        if (!r) return reply->error(r.error());
        reply->ok(*r);
      });
}

// The signed-in account's token, else the platform provider's own key, else nothing.
std::string platform_credential(state::AppState& st) {
  if (auto token = st.account.token.copy()) return *token;
  return st.config.with([](config::Config& c) -> std::string {
    auto it = c.providers.find("ulvo");
    return it == c.providers.end() ? std::string() : it->second.api_key;
  });
}

void cmd_onboarding_chat(shell::App& app, shell::CommandCall& call, const ReadArgs& read) {
  auto profile = arg_profile(call, "profile");
  if (!profile) return call.reply.error(profile.error());
  auto message = arg_text(call, "message");
  if (!message) return call.reply.error(message.error());
  auto history = arg_values(call, "history");
  if (!history) return call.reply.error(history.error());
  if (history->size() > onboarding::kMaxHistory ||
      text::scalar_count(*message) > onboarding::kMaxMessageChars) {
    return call.reply.error(onboarding::kDialogTooLong);
  }
  std::string token = platform_credential(app.state<state::AppState>());
  auto reply = std::make_shared<shell::Reply>(std::move(call.reply));
  app.runtime().spawn_blocking<Result<json::Json>>(
      [token = std::move(token), profile = std::move(*profile), message = std::move(*message),
       history = std::move(*history)] {
        return onboarding::onboarding_chat_task(token, profile, message, history);
      },
      [reply](Result<Result<json::Json>> r) {
        if (!r) return reply->error(r.error());
        if (!*r) return reply->error(r->error());
        reply->ok(**r);
      });
}

void cmd_onboarding_finish(shell::App& app, shell::CommandCall& call, const ReadArgs& read) {
  auto& st = app.state<state::AppState>();
  auto profile = arg_profile(call, "profile");
  if (!profile) return call.reply.error(profile.error());
  auto selected = read.raws("selected");
  if (!selected) return call.reply.error(selected.error());
  if (!state::running_session_ids(st).empty()) return call.reply.error(onboarding::kRunsGoing);
  // Finishing goes onto the settings the file holds, once it reads again, never onto the defaults.
  take_config_again(app);
  // A file still unread holds the user's settings: finishing onto the defaults would be refused at the
  // write anyway, so it is said at once with the file's place and what to do.
  if (config::config_unread(st.config_path)) {
    auto problem = config::config_folder_problem(st.config_path);
    if (!problem) problem = config::config_file_problem(st.config_path);
    if (problem) return call.reply.error(*problem);
  }
  config::Config copy = st.config.copy();

  // The three changes go onto the configuration as it is when the installation has ended, so a
  // save made meanwhile is kept; the file is written under the same lock.
  onboarding::SaveFinished save = [&st](const config::Profile& p,
                                        const std::vector<std::string>& enabled) -> Result<config::Config> {
    return st.config.with([&](config::Config& live) -> Result<config::Config> {
      config::Config next = live;
      next.profile = p;
      next.enabled_skills = enabled;
      next.onboarding_complete = true;
      TRY_VOID(config::write_config_file(st.config_path, next));
      live = next;
      return next;
    });
  };
  skill_store::InstallProgress progress = [&app](std::uint64_t done, std::uint64_t total) {
    app.emit("skill_install", json::Json{{"done", done}, {"total", total}});
  };
  auto reply = std::make_shared<shell::Reply>(std::move(call.reply));
  app.runtime().spawn_blocking<Result<onboarding::FinishResult>>(
      [copy = std::move(copy), profile = std::move(*profile), selected = std::move(*selected), progress,
       save] { return onboarding::onboarding_finish_task(copy, profile, selected, progress, save); },
      [&app, &st, reply](Result<Result<onboarding::FinishResult>> r) {
        if (!r) return reply->error(r.error());
        if (!*r) return reply->error(r->error());
        st.skills.passed_over.set(std::move((*r)->passed_over));
        skills::replace_skills(st.skills, std::move((*r)->skills));
        state::broadcast_status(app);
        auto status = state::build_status(st);
        if (!status) return reply->error(status.error());
        reply->ok(*status);
      });
}

}  // namespace

KESTRUNE_COMMAND("onboarding_catalog", cmd_onboarding_catalog);
KESTRUNE_COMMAND("onboarding_chat", cmd_onboarding_chat);
KESTRUNE_COMMAND("onboarding_finish", cmd_onboarding_finish);

}  // namespace kestrune::app
