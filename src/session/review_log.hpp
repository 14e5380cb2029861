#pragma once
// What became of reviewed files, kept in the session's event log beside its runs: the review list
// names only the files that still wait, so without this record a restart could no longer tell an
// accepted file from a rejected one.
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "session/event_log.hpp"
#include "session/workspace_context.hpp"

namespace kestrune::session {

// The event's kind; its payload is `outcome` (one of the two below) and `files`, the items as the
// command answered them. Each outcome belongs to the newest copy of its file that a run left for
// review before it in the log: the only copy that could still wait then.
inline constexpr const char* kReviewedKind = "reviewed";
inline constexpr const char* kAccepted = "accepted";
inline constexpr const char* kRejected = "rejected";

// Fails with the judge's text (as the sessions list and a run say it) when the context's session keeps an
// entry in trouble that review writes: the sessions folder, or its log (a link, a FIFO or a socket at its
// name is never replaced by a plain file that holds only review's lines). Review asks before it accepts
// or rejects anything. Passes for the sandbox without a session.
Status require_review_log(const WorkspaceContext& context);

// Appends the event to the log of the context's session and hands it to `sink`. Nothing for the
// sandbox without a session or for no files; like every logged event, a log that cannot be written
// loses only the line.
void log_review_outcome(const WorkspaceContext& context, std::string_view outcome,
                        const std::vector<std::string>& files, const EventSink& sink);

}  // namespace kestrune::session
