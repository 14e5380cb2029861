/*
 * Tracks which sandbox files a run's write, edit and python calls prepared, and accepts them when
 * the run ends. A snapshot maps each acceptable review item to its file stamp. Comparing the
 * snapshots taken before and after a tracked call feeds collect_new_prepared, which records the
 * stamp each call left behind. At the end, accept_at_run_end takes a fresh snapshot and keeps only
 * the recorded files whose stamp is unchanged. It sorts them and accepts each one, holding back
 * any pair that would land on the same destination. run_files then lists what the run made or
 * changed, plus what was accepted, for run_end.
 */
#include "agent/auto_accept.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include "platform/fs.hpp"

namespace kestrune::agent {

bool tracks_prepared_files(const std::string& tool) {
  return tool == "write" || tool == "edit" || tool == "python";
}

PreparedSnapshot list_prepared_files(const session::WorkspaceContext& context) {
  PreparedSnapshot out;
  for (const auto& item : session::collect_review_items(context)) {
    // What can only be rejected is left to the user.
    if (item.problem.empty()) out[item.rel] = session::file_stamp(item.path);
  }
  return out;
}

void collect_new_prepared(AutoAcceptSet& set, const PreparedSnapshot& after, const PreparedSnapshot& before) {
  for (const auto& [rel, stamp] : after) {
    auto it = before.find(rel);
    // A file whose stamp matches the one before the call was not touched by it, so its existing
    // entry stays. New or changed files overwrite their entry, so the set keeps the stamp from the
    // last tracked change.
    if (it != before.end() && it->second == stamp) continue;
    set[rel] = stamp;
  }
}

std::vector<std::string> auto_accept_candidates(const AutoAcceptSet& set, const PreparedSnapshot& now) {
  std::vector<std::string> out;
  for (const auto& [rel, stamp] : set) {
    auto it = now.find(rel);
    // A file missing now, or whose stamp differs because something changed it after its last
    // tracked call, is dropped. Two absent stamps compare equal as std::optional, so a file whose
    // metadata could not be read either time still qualifies.
    if (it != now.end() && it->second == stamp) out.push_back(rel);
  }
  // Byte order, whatever the map's ordering would be.
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      // The comparison goes through unsigned char so that bytes from 0x80 upward, which start
      // UTF-8 multibyte characters, sort after ASCII even where char is signed.
      return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
  });
  return out;
}

AutoAcceptResult auto_accept_files(const session::WorkspaceContext& context,
                                   const std::vector<std::string>& rels) {
  AutoAcceptResult result;
  session::ReviewBatch batch(context);  // the folders' canonical forms, found once for all the files
  // Two files that would land on one place are both left for the user, who is told why.
  std::set<std::string> held_back;
  // Each clash names two rels and carries a text. A rel that takes part in several clashes is held
  // back once, but each clash adds its own error.
  for (auto& clash : session::landing_clashes(batch, rels)) {
    held_back.insert(clash.first);
    held_back.insert(clash.second);
    result.errors.push_back(std::move(clash.text));
  }
  for (const auto& rel : rels) {
    if (held_back.contains(rel)) continue;
    auto accepted = session::accept_prepared_file(batch, rel);
    // The call yields either an error, or a value that may be empty. An error is recorded with its
    // rel and the loop moves on. An empty value adds neither a file nor an error.
    if (!accepted) {
      result.errors.push_back(rel + ": " + accepted.error());
      continue;
    }
    if (*accepted) result.files.push_back(**accepted);
  }
  // This runs once after all attempts, even when every acceptance failed or rels was empty.
  session::remove_empty_out_folders(context);
  return result;
}

AutoAcceptResult accept_at_run_end(const session::WorkspaceContext& context, const AutoAcceptSet& set,
                                   bool stopped, const std::string& reason) {
  if (stopped || set.empty()) return {};
  // For example, a run ending with reason "error" accepts nothing, even when it recorded files.
  if (reason != "done" && reason != "empty" && reason != "max_steps") return {};
  auto candidates = auto_accept_candidates(set, list_prepared_files(context));
  return auto_accept_files(context, candidates);
}

json::Json run_files(const session::WorkspaceContext& context, const std::vector<session::ReviewItem>& review,
                     const PreparedSnapshot& run_start, const std::vector<std::string>& accepted) {
  json::Json out = json::Json::array();
  std::set<std::string> listed;
  for (const auto& item : review) {
    auto it = run_start.find(item.rel);
    // An item with the same stamp as at run start was already waiting before the run, so it is not
    // listed. Items absent from run_start are always listed.
    if (it != run_start.end() && it->second == session::file_stamp(item.path)) continue;
    out.push_back({{"rel", item.rel}, {"abs", item.abs}, {"size", item.size}, {"target", item.target}});
    listed.insert(item.rel);
  }
  for (const auto& rel : accepted) {
    if (listed.contains(rel)) continue;
    // The address names the raw names, each one name at the destination (a backslash is part of it).
    const std::string dest = fs::raw_of_shown(rel).value_or(rel);
    const std::filesystem::path place = session::resolve_scoped_path(context, dest);
    std::error_code ec;
    // A size that cannot be read is reported as 0 rather than failing the whole listing.
    auto size = std::filesystem::file_size(place, ec);
    out.push_back({{"rel", rel},
                   {"abs", fs::shown_name(place.native())},
                   {"size", ec ? 0 : static_cast<std::uint64_t>(size)},
                   {"target", fs::shown_name(place.native())}});
    listed.insert(rel);
  }
  return out;
}

std::string join_accept_errors(const std::vector<std::string>& errors) {
  std::string out;
  for (std::size_t i = 0; i < errors.size(); ++i) {
    // An empty list gives an empty string, and a single error comes back unchanged.
    if (i > 0) out += "; ";
    out += errors[i];
  }
  return out;
}

}  // namespace kestrune::agent
