#include "session/review_log.hpp"

#include "session/entry_state.hpp"

namespace kestrune::session {

Status require_review_log(const WorkspaceContext& context) {
  if (!context.session) return {};
  // What review writes besides the prepared files: the outcome's line in the session's log. The
  // prepared files' own folder is review's to say, file by file (rejecting carries another user's
  // whole folder into the trash).
  for (Kept kept : {Kept::SessionsFolder, Kept::SessionLog}) {
    const EntryState judged = judge_entry(context.root, kept, *context.session);
    if (!judged.usable) return fail(judged.problem);
  }
  return {};
}

void log_review_outcome(const WorkspaceContext& context, std::string_view outcome,
                        const std::vector<std::string>& files, const EventSink& sink) {
  if (!context.session || files.empty()) return;
  // Only into a log the judge calls usable: one it refuses stays as it is, whatever review did.
  if (!judge_entry(context.root, Kept::SessionLog, *context.session).usable) return;
  SessionEventWriter writer{session_log_path(sessions_dir(context.root), *context.session), *context.session,
                            sink};
  writer.workspace = context.root;
  append_session_event(writer, kReviewedKind,
                       json::Json{{"outcome", std::string(outcome)}, {"files", files}});
}

}  // namespace kestrune::session
