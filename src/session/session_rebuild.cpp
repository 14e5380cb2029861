// Making a session file again from its event log when the file is damaged or gone.
#include <fcntl.h>
#include <sys/stat.h>

#include "platform/beneath.hpp"
#include "platform/fs.hpp"
#include "session/event_log.hpp"
#include "session/store.hpp"
#include "session/store_detail.hpp"
#include "session/workspace_context.hpp"

namespace kestrune::session {

using namespace store_detail;

namespace {

// The top-level fields of a session file that a crash cut short or that was damaged otherwise, read
// as far as the bytes still read: from the opening brace, key by key, until the first byte that makes
// no sense there. A field's value is kept only when it is a whole string (or null); an object or array
// (the messages) is passed over whole where it ends, and the scan stops where it does not. The file is
// written with its title and project before its messages, so a file cut anywhere in them keeps both.
struct SalvagedFields {
  std::optional<std::string> title;
  std::optional<std::optional<std::string>> project;  // null kept as "no project"
};

SalvagedFields salvage_fields(std::string_view bytes) {
  SalvagedFields found;
  std::size_t at = 0;
  auto skip_space = [&] {
    while (at < bytes.size() &&
           (bytes[at] == ' ' || bytes[at] == '\n' || bytes[at] == '\r' || bytes[at] == '\t'))
      ++at;
  };
  // A whole JSON string from `at` (at its opening quote), as its value; none when it is cut or bad.
  auto read_string = [&]() -> std::optional<std::string> {
    const std::size_t from = at;
    ++at;
    while (at < bytes.size() && bytes[at] != '"') at += bytes[at] == '\\' ? 2 : 1;
    if (at >= bytes.size()) return std::nullopt;
    ++at;
    auto doc = json::parse_strict(bytes.substr(from, at - from));
    if (!doc || !doc->value.is_string()) return std::nullopt;
    return doc->value.get<std::string>();
  };
  // Passes over an object or array whole, strings inside it included; false when it is cut.
  auto skip_nested = [&] {
    int depth = 0;
    while (at < bytes.size()) {
      const char c = bytes[at];
      if (c == '"') {
        ++at;
        while (at < bytes.size() && bytes[at] != '"') at += bytes[at] == '\\' ? 2 : 1;
        if (at >= bytes.size()) return false;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) {
          ++at;
          return true;
        }
      }
      ++at;
    }
    return false;
  };
  skip_space();
  if (at >= bytes.size() || bytes[at] != '{') return found;
  ++at;
  for (;;) {
    skip_space();
    if (at >= bytes.size() || bytes[at] != '"') return found;
    auto key = read_string();
    if (!key) return found;
    skip_space();
    if (at >= bytes.size() || bytes[at] != ':') return found;
    ++at;
    skip_space();
    if (at >= bytes.size()) return found;
    const char c = bytes[at];
    if (c == '"') {
      auto value = read_string();
      if (!value) return found;
      if (*key == "title" && !found.title) found.title = std::move(*value);
      if (*key == "project" && !found.project) found.project = std::optional<std::string>(std::move(*value));
    } else if (c == '{' || c == '[') {
      if (!skip_nested()) return found;
    } else {
      const std::size_t from = at;
      while (at < bytes.size() && bytes[at] != ',' && bytes[at] != '}' && bytes[at] != ' ' &&
             bytes[at] != '\n')
        ++at;
      if (at >= bytes.size()) return found;
      if (*key == "project" && !found.project && bytes.substr(from, at - from) == "null")
        found.project = std::optional<std::string>();
    }
    skip_space();
    if (at >= bytes.size() || bytes[at] != ',') return found;
    ++at;
  }
}

constexpr std::string_view kRestoredNote =
    "Сессия восстановлена из журнала: её файл был повреждён или пропал. Сообщения, ответы, название и проект "
    "сохранены; подробности вызовов инструментов модель в этой сессии больше не увидит.";

// A note the program adds to a log about the log itself (this rebuild's, or events lost to a full
// disk, said at a later start): it is dated when it was added, which is not when anything happened in
// the session, so a rebuild takes its date from the events before it.
bool is_log_note(const json::Json& e) {
  const auto kind = e.find("kind");
  const auto message = e.find("message");
  if (kind == e.end() || *kind != "error" || message == e.end() || !message->is_string()) return false;
  const std::string& text = message->get_ref<const std::string&>();
  return text == kRestoredNote || text.starts_with("События сессии ");
}

}  // namespace

bool restore_session_from_log(const stdfs::path& workspace, const std::string& id,
                              const DamagedSession& damaged) {
  if (!valid_session_id(id)) return false;
  const stdfs::path sessions = sessions_dir(workspace);
  fs::Fd dir = open_sessions_folder(workspace);
  if (!dir) return false;
  // Only where nothing at all stands at the session file's name: an entry there is the user's to judge.
  struct stat st {};
  if (fs::stat_at(dir.get(), name_of(session_file_path(sessions, id)), st) || errno != ENOENT) return false;
  auto log = fs::read_file_at(dir.get(), name_of(session_log_path(sessions, id)));
  if (!log) return false;
  // The conversation as the log kept it: each message of the user and each answer's text. Tool calls
  // and their answers are not in it whole, so they are left out; the feed still shows them from the log.
  Session session;
  session.id = id;
  std::optional<std::string> first_message;
  std::optional<std::optional<std::string>> logged_project;  // the last run_start's, when it names one
  std::optional<std::int64_t> last_ts;
  std::string_view rest = *log;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    auto doc = json::parse_strict(line);
    if (!doc || !doc->value.is_object()) continue;
    const json::Json& e = doc->value;
    if (const auto ts = e.find("ts"); ts != e.end() && ts->is_number_integer() && !is_log_note(e))
      last_ts = ts->get<std::int64_t>();
    if (!e.contains("kind") || !e["kind"].is_string()) continue;
    const std::string& kind = e["kind"].get_ref<const std::string&>();
    // A run_start of a log written before runs named their project has no such key: it tells nothing.
    if (kind == "run_start") {
      if (const auto project = e.find("project"); project != e.end()) {
        if (project->is_string())
          logged_project = std::optional<std::string>(project->get<std::string>());
        else if (project->is_null())
          logged_project = std::optional<std::string>();
      }
    }
    const auto text = e.find("text");
    if (text == e.end() || !text->is_string()) continue;
    const std::string& body = text->get_ref<const std::string&>();
    if (kind == "user") {
      if (!first_message) first_message = body;
      session.messages.push_back(json::Json{{"role", "user"}, {"content", body}});
    } else if (kind == "assistant" && !fold_whitespace(body).empty()) {
      session.messages.push_back(json::Json{{"role", "assistant"}, {"content", body}});
    }
  }
  // What the session had: its project and title as the damaged file still holds them, else as the log
  // does. A title made from the first message is written out, so that the next message does not make
  // another.
  const SalvagedFields kept = salvage_fields(damaged.bytes);
  if (kept.project)
    session.project = *kept.project;
  else if (logged_project)
    session.project = *logged_project;
  if (auto title = read_title_at(dir.get(), sessions, id))
    session.title = std::move(*title);
  else if (kept.title && !kept.title->empty())
    session.title = *kept.title;
  else if (first_message)
    session.title = title_from_message(*first_message);
  if (!save_session(session, workspace)) return false;
  // Its date, which orders the list: the last thing that happened in it, not this rebuild.
  if (const auto when = last_ts ? last_ts : damaged.modified_ms; when && *when > 0) {
    const struct timespec at { static_cast<time_t>(*when / 1000), static_cast<long>(*when % 1000) * 1000000 };
    const struct timespec times[2] = {at, at};
    (void)::utimensat(dir.get(), name_of(session_file_path(sessions, id)).c_str(), times,
                      AT_SYMLINK_NOFOLLOW);
  }
  // The feed says it: the tool calls' details are gone from what the model sees.
  SessionEventWriter writer{session_log_path(sessions, id), id, nullptr};
  writer.workspace = workspace;
  append_session_event(writer, "error", json::Json{{"message", std::string(kRestoredNote)}});
  return true;
}

}  // namespace kestrune::session
