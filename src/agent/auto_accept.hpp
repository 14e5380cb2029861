#pragma once
// Prepared files and a run: which ones a run made or changed (the `files` of run_end), and, in auto
// mode, accepting at the end what the run's successful write, edit and python calls prepared, as long
// as nothing changed those files after their last tracked change.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "session/review.hpp"
#include "session/workspace_context.hpp"

namespace kestrune::agent {

struct EventContext;

// rel → stamp of the sandbox copy (none: its metadata could not be read; equal only to none).
using PreparedSnapshot = std::map<std::string, std::optional<session::FileStamp>>;
// rel → stamp right after the last successful tracked call that made or changed it.
using AutoAcceptSet = std::map<std::string, std::optional<session::FileStamp>>;

struct AutoAcceptResult {
  std::vector<std::string> files;   // accepted, in acceptance order
  std::vector<std::string> errors;  // "REL: TEXT" per candidate that failed
};

// Whether a tool's prepared files are tracked for automatic acceptance.
bool tracks_prepared_files(const std::string& tool);

PreparedSnapshot list_prepared_files(const session::WorkspaceContext& context);

// Adds every entry of `after` that `before` lacks or holds with another stamp.
void collect_new_prepared(AutoAcceptSet& set, const PreparedSnapshot& after, const PreparedSnapshot& before);

// The recorded files that still wait with the stamp recorded for them, in ascending byte order.
std::vector<std::string> auto_accept_candidates(const AutoAcceptSet& set, const PreparedSnapshot& now);

// Accepts each candidate in order; one failure never stops the others. Removes the out folders left
// empty afterwards.
AutoAcceptResult auto_accept_files(const session::WorkspaceContext& context,
                                   const std::vector<std::string>& rels);

// The end-of-run acceptance: nothing when the run was stopped, the set is empty or the reason is
// not "done", "empty" or "max_steps"; otherwise the candidates are accepted.
AutoAcceptResult accept_at_run_end(const session::WorkspaceContext& context, const AutoAcceptSet& set,
                                   bool stopped, const std::string& reason);

// The `files` of run_end: the review items new or changed against the run-start snapshot, then the
// accepted files not listed yet. Each {"abs","rel","size","target"}.
json::Json run_files(const session::WorkspaceContext& context, const std::vector<session::ReviewItem>& review,
                     const PreparedSnapshot& run_start, const std::vector<std::string>& accepted);

// The errors joined with "; ".
std::string join_accept_errors(const std::vector<std::string>& errors);

}  // namespace kestrune::agent
