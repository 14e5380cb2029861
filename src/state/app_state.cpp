/*
 * Works out where the global and workspace memory files live, reads their entry lines, and offers
 * small locked reads of the run table plus a JSON form of one session's queue. memory_paths gives
 * the paths that read_memory_entries reads. With a workspace root, the file is read through
 * session::read_kept and refusals are logged; otherwise it is read as a plain file. Each run-table
 * helper takes the state.runs lock for one read and returns a copy.
 */
#include "state/app_state.hpp"

#include <algorithm>

#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "session/entry_state.hpp"
#include "session/hidden_folder.hpp"
#include "tray/app_log.hpp"

namespace kestrune::state {

MemoryPaths memory_paths(const std::filesystem::path& config_path, const config::Config& config) {
  // Looks the workspace up again on every call; the three-argument overload lets a caller reuse
  // one it already holds.
  return memory_paths(config_path, config, config::workspace_dir(config));
}

MemoryPaths memory_paths(const std::filesystem::path& config_path, const config::Config& config,
                         const std::optional<std::filesystem::path>& ws) {
  MemoryPaths p;
  std::filesystem::path config_dir = config_path.parent_path();
  std::string dir = text::trim(config.memory_dir);
  // A blank or whitespace-only memory_dir falls back to the config file's folder, e.g.
  // /a/b/config.json gives /a/b/memory/MEMORY.md.
  p.global = (dir.empty() ? config_dir / "memory" : std::filesystem::path(dir)) / "MEMORY.md";
  if (ws) {
    p.workspace = *ws / ".kestrune" / "memory.md";
    p.workspace_root = *ws;
  }
  return p;
}

std::vector<std::string> memory_entries_in(std::string_view rest) {
  std::vector<std::string> out;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // Without a newline the remainder is the last line and the loop ends, so a trailing newline
    // adds no empty line.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Drops the CR so CRLF files yield the same entries.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // An entry starts with "- " once leading white space is removed; it is kept trimmed at both ends.
    std::u32string s = text::decode(line);
    std::size_t b = 0;
    while (b < s.size() && text::is_unicode_whitespace(s[b])) ++b;
    std::string lead = text::encode(std::u32string_view(s).substr(b));
    // A prefix test; "-" alone or "-x" is not an entry.
    if (lead.rfind("- ", 0) == 0) out.push_back(text::trim(lead));
  }
  return out;
}

std::vector<std::string> read_memory_entries(const std::filesystem::path& path,
                                             const std::optional<std::filesystem::path>& root) {
  Result<std::string> bytes = fail("");
  if (root) {
    int err = 0;
    bytes = session::read_kept(*root, path, &err);
    // A file planted in the workspace's hidden folder in place of the memory (a link to something
    // elsewhere, a FIFO) must not put its text into every prompt; nobody waits for an answer here.
    if (!bytes && session::is_hidden_refusal(err))
      tray::log_skipped_source("файл памяти", path, err);
    else
      tray::forget_skipped_source(path);
  } else {
    bytes = fs::read_file(path);
  }
  // An unreadable or non-UTF-8 file yields no entries, like an empty one.
  if (!bytes || !fs::valid_utf8(*bytes)) return {};
  return memory_entries_in(*bytes);
}

std::vector<SkillEntry> list_skills(Skills& skills) { return skills.list.copy(); }

bool is_session_running(AppState& state, const std::string& session_id) {
  // Only presence is checked, so a run whose stop flag is set still counts as running.
  return state.runs.with([&](RunTable& t) { return t.runs.contains(session_id); });
}

std::vector<std::string> running_session_ids(AppState& state) {
  auto ids = state.runs.with([](RunTable& t) {
    std::vector<std::string> out;
    for (auto& [id, flags] : t.runs) out.push_back(id);
    return out;
  });
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<QueueItem> session_queue(AppState& state, const std::string& session_id) {
  return state.runs.with([&](RunTable& t) {
    auto it = t.queues.find(session_id);
    // Copied out under the lock; an unknown session gives an empty queue.
    return it == t.queues.end() ? std::vector<QueueItem>{} : it->second;
  });
}

json::Ordered queue_value(const std::vector<QueueItem>& queue) {
  json::Ordered arr = json::Ordered::array();
  for (const auto& q : queue) {
    json::Ordered o = json::Ordered::object();
    o["id"] = q.id;
    o["text"] = q.text;
    o["attachments"] = q.attachments;
    o["mode"] = q.mode;
    o["steer"] = q.steer;
    arr.push_back(std::move(o));
  }
  return arr;
}

}  // namespace kestrune::state
