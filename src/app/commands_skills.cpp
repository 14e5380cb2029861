// What the skill scan passed over, for the skills set-up: each entry with why and whether the folder it
// lies in can be opened for the user.
#include <filesystem>
#include <memory>
#include <string_view>

#include "app/args.hpp"
#include "app/command_registry.hpp"
#include "app/commands_files.hpp"
#include "platform/fs.hpp"
#include "session/hidden_folder.hpp"
#include "skills/seed.hpp"
#include "state/app_state.hpp"
#include "state/status.hpp"

namespace kestrune::app {
namespace {

// The entry that a hidden-folder refusal among the reasons names (the entry itself, or a folder on its
// way), in the name form (fs::shown_name) that hidden_entry_clear reads back: the page's way out reaches
// exactly that entry, also when its name is not UTF-8 and reads the same as another's. None for any other
// reason.
json::Ordered cleared_by(const state::SkillPassedOver& e) {
  std::string_view rest = e.reason;
  if (!rest.starts_with(session::kHiddenPrefix)) return nullptr;
  rest.remove_prefix(std::string_view(session::kHiddenPrefix).size());
  for (std::filesystem::path p = e.path; !p.empty(); p = p.parent_path()) {
    const std::string at = "«" + fs::shown_name(p.native()) + "»";
    if (rest.starts_with(at + " — ") || rest.starts_with("у файла " + at + " есть второе имя"))
      return fs::shown_name(p.native());
    if (p == p.parent_path()) break;
  }
  return nullptr;
}

json::Ordered passed_over_value(state::AppState& state) {
  const state::SkillsPassedOver passed = state.skills.passed_over.copy();
  const config::Config config = state.config.copy();
  json::Ordered entries = json::Ordered::array();
  for (const auto& e : passed.entries) {
    json::Ordered o = json::Ordered::object();
    // In the one name form: two entries never read as one.
    o["path"] = fs::shown_name(e.path.native());
    const std::filesystem::path dir = e.path.parent_path();
    o["dir"] = fs::shown_name(dir.native());
    o["reason"] = e.reason;
    o["note"] = e.note;
    // Whether open_path takes the folder (the workspace, a connected folder); else the page shows its path.
    o["opens"] = static_cast<bool>(open_path_target(config, fs::shown_name(dir.native())));
    o["clear"] = cleared_by(e);
    entries.push_back(std::move(o));
  }
  json::Ordered answer = json::Ordered::object();
  answer["entries"] = std::move(entries);
  answer["faults"] = passed.faults;
  answer["notes"] = passed.notes;
  return answer;
}

// With `rescan`, the skill folders are scanned again first (the user has put something right) and a
// fresh status follows; the scan walks the disk, so it runs on the blocking pool.
void cmd_skills_passed_over(shell::App& app, shell::CommandCall& call, const ReadArgs& read) {
  auto rescan = arg_opt_flag(call, "rescan");
  if (!rescan) return call.reply.error(rescan.error());
  auto& state = app.state<state::AppState>();
  if (!rescan->value_or(false)) return call.reply.ok(passed_over_value(state));
  auto reply = std::make_shared<shell::Reply>(std::move(call.reply));
  app.runtime().spawn_blocking<json::Ordered>(
      [&app, &state] {
        skills::rescan_skills(state);
        state::broadcast_status(app);
        return passed_over_value(state);
      },
      [reply](Result<json::Ordered> r) {
        if (!r) return reply->error(r.error());
        reply->ok(*r);
      });
}

}  // namespace

KESTRUNE_COMMAND("skills_passed_over", cmd_skills_passed_over);

}  // namespace kestrune::app
