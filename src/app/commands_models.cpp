// The settings screen's model list: the provider record the page sends, with the platform token
// filled in for the platform kind, listed on the blocking pool.
#include <memory>

#include "app/args.hpp"
#include "app/command_registry.hpp"
#include "provider/connection.hpp"
#include "state/app_state.hpp"
#include "ulvo/provider_token.hpp"

namespace kestrune::app {
namespace {

void cmd_list_models(shell::App& app, shell::CommandCall& call, const ReadArgs& read) {
  auto kind = arg_text(call, "kind");
  if (!kind) return call.reply.error(kind.error());
  auto provider = arg_provider(call, "provider");
  if (!provider) return call.reply.error(provider.error());
  auto& state = app.state<state::AppState>();
  config::Provider filled = ulvo::with_ulvo_token(state, *kind, std::move(*provider));
  auto reply = std::make_shared<shell::Reply>(std::move(call.reply));
  app.runtime().spawn_blocking<Result<std::vector<provider::ModelEntry>>>(
      [filled = std::move(filled)] { return provider::list_models(filled); },
      [reply](Result<Result<std::vector<provider::ModelEntry>>> r) {
        if (!r) return reply->error(r.error());
        if (!*r) return reply->error(r->error());
        reply->ok(provider::model_entries_value(**r));
      });
}

}  // namespace

KESTRUNE_COMMAND("list_models", cmd_list_models);

}  // namespace kestrune::app
