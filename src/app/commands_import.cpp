#include <memory>
#include <span>

#include "app/args.hpp"
#include "app/command_registry.hpp"
#include "state/app_state.hpp"
#include "workspace/import.hpp"

namespace kestrune::app {
namespace {

// The workspace is looked up on the task, so without one nothing is touched; the copying itself runs
// on the blocking pool.
void cmd_import_files(shell::App& app, shell::CommandCall& call, const ReadArgs& read) {
  auto& state = app.state<state::AppState>();
  // Each file is answered on its own: one the dispatcher's reader refused (a NUL, a path longer than the
  // system takes) is said among the others, with its reason, and the rest are imported.
  auto paths = read.list("paths");
  if (!paths) return call.reply.error(paths.error());
  auto context = session::workspace_from_state(state);
  if (!context) return call.reply.error(context.error());
  auto reply = std::make_shared<shell::Reply>(std::move(call.reply));
  app.runtime().spawn_blocking<workspace::ImportResult>(
      [context = std::move(*context), paths = std::move(*paths)] {
        std::vector<std::string> taken;
        std::vector<std::string> refused;
        for (const auto& path : paths) {
          if (path.refused)
            refused.push_back(*path.refused);
          else
            taken.push_back(path.raw);
        }
        auto result = workspace::import_files(context, taken);
        result.errors.insert(result.errors.begin(), refused.begin(), refused.end());
        return result;
      },
      [reply](Result<workspace::ImportResult> r) {
        if (!r) return reply->error(r.error());
        reply->ok(workspace::import_result_value(*r));
      });
}

// A paste of up to 64 MiB arrives in one call: its bytes as the request's own body, which is read
// as it arrives straight into the inbox file (or as base64 text, read whole). Its arguments are
// read and the file written on the blocking pool, so the immediate commands behind it do not wait
// for it.
void cmd_import_bytes(shell::App& app, shell::CommandCall& call, const ReadArgs& read) {
  auto& state = app.state<state::AppState>();
  auto owned = std::make_shared<shell::CommandCall>(std::move(call));
  app.runtime().spawn_blocking<Result<std::string>>(
      [&state, owned, name = read.text("name")]() -> Result<std::string> {
        if (!name) return fail(name.error());
        if (auto body = owned->body) {
          std::optional<std::uint64_t> size = TRY(arg_opt_size(*owned, "size"));
          workspace::PastedStream stream{body->length(),
                                         [&body](const auto& sink) { return body->read(sink); }};
          return workspace::import_pasted_stream(state.config.copy(), *name, stream, size);
        }
        std::string data = TRY(arg_bytes(*owned, "data"));
        std::optional<std::uint64_t> size = TRY(arg_opt_size(*owned, "size"));
        // The decoded text is not needed any more; 85 MiB of it need not stay while the file is written.
        owned->args.value = json::Json::object();
        std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
        return workspace::import_pasted_bytes(state.config.copy(), *name, bytes, size);
      },
      [owned](Result<Result<std::string>> r) {
        if (!r) return owned->reply.error(r.error());
        if (!*r) return owned->reply.error(r->error());
        owned->reply.ok(json::Json(**r));
      });
}

}  // namespace

KESTRUNE_COMMAND("import_files", cmd_import_files);
KESTRUNE_COMMAND("import_bytes", cmd_import_bytes);

}  // namespace kestrune::app
