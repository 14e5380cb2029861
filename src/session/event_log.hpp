#pragma once
// The frame of every run event and the session's event log: one compact JSON object a line, only
// ever appended, read back line by line for the page's feed.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace kestrune::state {
struct AppState;
}

namespace kestrune::session {

namespace stdfs = std::filesystem;

// Receives every finished event by reference; the run owns what it captures.
using EventSink = std::function<void(const json::Json& event)>;

// What a run builds once and passes to every append.
struct SessionEventWriter {
  stdfs::path log_path;  // ID.jsonl in the workspace's sessions folder
  std::string session;   // written into `session`
  EventSink sink;
};

// Frames the payload (kind, ts, session, event_id, then the payload's keys, which win), appends it
// to the log unless the kind ends in "_delta", and hands it to the sink. Never fails: a log that
// cannot be written loses the line, and the sink still gets the event.
void append_session_event(const SessionEventWriter& writer, std::string_view kind, const json::Json& payload);

// The values of a log's lines in file order. Lines that do not parse (a line cut short by a crash,
// an empty line, bytes that are not UTF-8) are skipped; a missing file gives none.
std::vector<json::Json> read_session_log(const stdfs::path& log_path);

// The body of `session_log`: the empty list without a workspace or without a log.
std::vector<json::Json> session_log(state::AppState& state, const std::string& id);

}  // namespace kestrune::session
