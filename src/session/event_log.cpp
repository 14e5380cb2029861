#include "session/event_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs.hpp"
#include "session/event_id.hpp"
#include "session/session.hpp"
#include "session/workspace_context.hpp"

namespace kestrune::session {
namespace {

bool is_streamed_delta(std::string_view kind) {
  return kind.size() >= 6 && kind.ends_with("_delta");
}

// Appends one line with a single write, so a reader sees the line whole or cut at its end, never
// interleaved with another. When the file does not end in "\n" (an earlier write was cut short by a
// crash or a full disk) the line starts with one, so the damaged line stays the only one lost.
void append_line(const stdfs::path& path, std::string line) {
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') line.insert(line.begin(), '\n');
  }
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // A short write leaves the rest to follow at once; only this writer appends to the file.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

}  // namespace

void append_session_event(const SessionEventWriter& writer, std::string_view kind,
                          const json::Json& payload) {
  json::Json event = json::Json::object();
  event["kind"] = std::string(kind);
  event["ts"] = now_unix_ms();
  event["session"] = writer.session;
  event["event_id"] = next_event_id();
  if (payload.is_object()) {
    for (const auto& [key, value] : payload.items()) event[key] = value;
  }
  if (!is_streamed_delta(kind)) {
    (void)fs::create_dirs(writer.log_path.parent_path());
    append_line(writer.log_path, json::dump(event) + "\n");
  }
  if (writer.sink) writer.sink(event);
}

std::vector<json::Json> read_session_log(const stdfs::path& log_path) {
  std::vector<json::Json> out;
  auto text = fs::read_file(log_path);
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Each line stands alone: one that is damaged costs only itself, never the rest of the feed.
    if (auto doc = json::parse_strict(line)) out.push_back(std::move(doc->value));
  }
  return out;
}

std::vector<json::Json> session_log(state::AppState& state, const std::string& id) {
  auto context = workspace_from_state(state);
  if (!context || !valid_session_id(id)) return {};
  return read_session_log(session_log_path(sessions_dir(context->root), id));
}

}  // namespace kestrune::session
