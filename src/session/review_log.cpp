#include "session/review_log.hpp"

namespace kestrune::session {

void log_review_outcome(const WorkspaceContext& context, std::string_view outcome,
                        const std::vector<std::string>& files, const EventSink& sink) {
  if (!context.session || files.empty()) return;
  SessionEventWriter writer{session_log_path(sessions_dir(context.root), *context.session), *context.session,
                            sink};
  writer.workspace = context.root;
  append_session_event(writer, kReviewedKind,
                       json::Json{{"outcome", std::string(outcome)}, {"files", files}});
}

}  // namespace kestrune::session
