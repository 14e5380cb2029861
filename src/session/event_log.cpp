#include "session/event_log.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <limits.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <compare>
#include <condition_variable>
#include <deque>
#include <map>
#include <set>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/allocator.hpp"
#include "platform/fs.hpp"
#include "platform/full_disk.hpp"
#include "platform/json_string.hpp"
#include "platform/thread_start.hpp"
#include "platform/time.hpp"
#include "session/entry_state.hpp"
#include "session/event_id.hpp"
#include "session/hidden_folder.hpp"
#include "session/review.hpp"
#include "session/session.hpp"
#include "session/skipped.hpp"
#include "session/store.hpp"
#include "session/workspace_context.hpp"
#include "tray/app_log.hpp"

namespace kestrune::session {
namespace {

bool is_streamed_delta(std::string_view kind) {
  return kind.size() >= 6 && kind.ends_with("_delta");
}

// The log's name holds what the program never writes through: a link, a FIFO, a socket or a device
// (`err` fs::kNotPlainFile or ELOOP), or a file that another name reaches too (EMLINK, a hard link
// planted from elsewhere). A fresh file with the line is renamed over it, so nothing where the entry
// led changes. None of the old lines are carried over: what a link leads to and a FIFO are never
// read, and a file with a second name may be a file of the user's elsewhere, which the feed does not
// show either.
bool replace_log(int dir, const std::string& name, std::string_view text) {
  return fs::write_file_atomic_at(dir, name, text).has_value();
}

// Appends the lines `pieces` (whole lines, in order) as one text: a reader sees them whole or cut at
// their end, never interleaved with another writer's. When the file does not end in "\n" (a crash cut
// an earlier write short) the text starts with one, so the damaged line stays the only one lost. A
// write the disk refuses part of (full, over a quota) is taken back whole: the file is cut back to
// the length it had, so no cut line is left for the next line to follow. The pieces are written as
// they are held (no joined copy), so a long run of held lines costs its bytes once. Whether the lines
// went in; errno tells why not.
bool append_line(const stdfs::path& workspace, int dir, const std::string& name,
                 const std::vector<std::string_view>& pieces) {
  auto joined = [&] {
    std::string text;
    for (auto piece : pieces) text += piece;
    return text;
  };
  // Only into a plain file that no other name reaches, opened without blocking: a pipe planted at
  // the log's name must not hold the run that writes to it, and a hard link must not carry the run's
  // events into a file elsewhere.
  fs::Fd fd = fs::open_file_at(dir, name, O_RDWR | O_APPEND | O_CREAT, 0600, true);
  if (!fd) {
    const int err = errno;
    // A file with a second name may hold a history (a copy made with hard links): it is never
    // replaced here. The list and the log say it, a run is refused, and the user chooses its way out.
    // Nor is a link, a FIFO or a socket at its name: the judge says it, and its way out moves exactly it.
    if (err == ELOOP || err == fs::kNotPlainFile) {
      errno = err;
      return false;
    }
    // Another user's log (one run with sudo leaves root's) that we may not write: kept whole in the
    // trash, and a log of our own takes its place with every line of it carried over, so the feed keeps
    // the history. One that cannot be read is never replaced: its history would be gone unseen.
    struct stat st;
    if ((err == EACCES || err == EPERM) && fs::stat_at(dir, name, st) && S_ISREG(st.st_mode) &&
        st.st_uid != ::geteuid() && st.st_nlink == 1) {
      auto old = fs::read_file_at(dir, name);
      if (!old) {
        errno = err;
        return false;
      }
      std::string kept = std::move(*old);
      if (!kept.empty() && kept.back() != '\n') kept += '\n';
      if (move_to_trash_at(workspace, dir, name)) return replace_log(dir, name, kept + joined());
    }
    errno = err;
    return false;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return false;
  std::vector<struct iovec> rest;
  rest.reserve(pieces.size() + 1);
  static const char kLineEnd = '\n';
  if (st.st_size > 0) {
    char last = '\n';
    if (::pread(fd.get(), &last, 1, st.st_size - 1) == 1 && last != '\n')
      rest.push_back({const_cast<char*>(&kLineEnd), 1});
  }
  for (auto piece : pieces)
    if (!piece.empty()) rest.push_back({const_cast<char*>(piece.data()), piece.size()});
  std::size_t first = 0;  // the first piece not yet written whole
  bool wrote = false;
  while (first < rest.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(rest.size() - first, IOV_MAX));
    ssize_t n = ::writev(fd.get(), rest.data() + first, count);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      const int err = n < 0 ? errno : ENOSPC;
      // Only this process appends to the file, and one log's appends take turns: what lies past its
      // old length is this write's alone. Should the cut fail too, the next append starts with a line
      // break: only this text is damaged.
      if (wrote) (void)!::ftruncate(fd.get(), st.st_size);
      errno = err;
      return false;
    }
    wrote = true;
    // A short write leaves the rest to follow at once.
    auto done = static_cast<std::size_t>(n);
    while (first < rest.size() && done >= rest[first].iov_len) done -= rest[first++].iov_len;
    if (done > 0) {
      rest[first].iov_base = static_cast<char*>(rest[first].iov_base) + done;
      rest[first].iov_len -= done;
    }
  }
  return true;
}

}  // namespace

// The lines of one log file that the disk had no room for, held by the process for that file (not
// for the writer that met the full disk), with what it takes to write them without a run.
struct HeldLog {
  std::mutex mutex;  // every append to this file by this process, and every try of its held lines
  std::deque<std::string> lines;  // in their order
  std::size_t bytes = 0;
  fs::Fd dir;  // the log's folder, while lines are held
  stdfs::path workspace, folder, name;
};

namespace {

// Every log file's holder, keyed by the folder's identity and the file's name, and the background
// tries of those that hold lines.
class HeldLogs {
 public:
  std::shared_ptr<HeldLog> of(int dir, const stdfs::path& workspace, const stdfs::path& folder,
                              const stdfs::path& name) {
    auto made = [&] {
      auto log = std::make_shared<HeldLog>();
      log->workspace = workspace;
      log->folder = folder;
      log->name = name;
      return log;
    };
    struct stat st {};
    if (::fstat(dir, &st) != 0) return made();
    const Key key{st.st_dev, st.st_ino, name.native()};
    std::lock_guard lock(known_mutex_);
    auto& known = known_[key];
    if (auto log = known.lock()) return log;
    // Known while a writer has it or lines are held for it: the last one to let it go forgets it.
    std::shared_ptr<HeldLog> log(new HeldLog, [this, key](HeldLog* gone) {
      {
        std::lock_guard forget(known_mutex_);
        // A holder made anew for the same log in the meantime stays.
        if (auto it = known_.find(key); it != known_.end() && it->second.expired()) known_.erase(it);
      }
      delete gone;
    });
    log->workspace = workspace;
    log->folder = folder;
    log->name = name;
    known = log;
    return log;
  }

  // How many logs the registry knows now.
  std::size_t known() {
    std::lock_guard lock(known_mutex_);
    return known_.size();
  }

  // The log `name` of the folder `dir` goes with its session: what is held for it is dropped, so that
  // no room found later writes it back. Gives how many lines were dropped.
  std::size_t forget(int dir, const std::string& name) {
    struct stat st {};
    if (::fstat(dir, &st) != 0) return 0;
    std::shared_ptr<HeldLog> log;
    {
      std::lock_guard lock(known_mutex_);
      if (auto it = known_.find(Key{st.st_dev, st.st_ino, name}); it != known_.end()) log = it->second.lock();
    }
    if (!log) return 0;
    std::size_t dropped;
    {
      std::lock_guard lock(log->mutex);
      dropped = log->lines.size();
      drop(*log);
    }
    std::lock_guard lock(mutex_);
    holding_.erase(log);
    return dropped;
  }

  // `log` has begun to hold lines: the background tries start when none are running.
  void holding(const std::shared_ptr<HeldLog>& log) {
    std::lock_guard lock(mutex_);
    holding_.insert(log);
    if (trying_ || ending_) return;
    if (thread_.joinable()) thread_.join();  // one that has just found nothing more to do
    auto started = threads::start_joinable([this] { try_in_background(); });
    if (!started) return;  // no thread to be had: the next append still writes them
    thread_ = std::move(*started);
    trying_ = true;
  }

  std::size_t held() {
    std::size_t n = 0;
    for (const auto& log : holders()) {
      std::lock_guard lock(log->mutex);
      n += log->lines.size();
    }
    return n;
  }

  std::size_t write_all() {
    std::size_t left = 0;
    for (const auto& log : holders()) {
      std::lock_guard lock(log->mutex);
      write_held(*log);
      left += log->lines.size();
    }
    forget_written();
    return left;
  }

  std::size_t at_exit() {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::size_t lost = 0;
    for (const auto& log : holders()) {
      std::lock_guard lock(log->mutex);
      write_held(*log);
      if (log->lines.empty()) continue;
      const std::size_t n = log->lines.size();
      lost += n;
      tray::app_log(fmt::format(
          "журнал сессии {}: программа завершается, а места на диске так и нет: событий не записано: {}",
          tray::log_path(log->folder / log->name), n));
      // Empty, so that a disk with no room at all still takes it.
      const std::string note = fmt::format("{}{}{}-{}", log->name.native(), kLostNote, n, timefmt::now_unix_ms());
      fs::Fd made(::openat(log->dir.get(), note.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!made)
        tray::app_log(fmt::format("журнал сессии {}: пометку о потерянных событиях оставить не удалось: {}",
                                  tray::log_path(log->folder / log->name), fs::os_error_text(errno)));
      drop(*log);
    }
    forget_written();
    // Only a test goes on after this; what it holds later is tried in the background again.
    std::lock_guard lock(mutex_);
    ending_ = false;
    return lost;
  }

  // Appends `text` to the log after whatever it holds; holds it when the disk has no room.
  void append(const std::shared_ptr<HeldLog>& log, int dir, std::string_view text) {
    std::lock_guard lock(log->mutex);
    if (write_held(*log, dir) && append_line(log->workspace, dir, log->name.native(), {text})) return;
    const int err = errno;
    const bool was_holding = !log->lines.empty();
    // Held only while the disk has no room for them, and only so much: a log that stays unwritable
    // must not take the program's memory with it.
    if (err != ENOSPC && err != EDQUOT) {
      drop(*log);
      return;
    }
    if (!was_holding)
      tray::app_log(fmt::format("журнал сессии {}: {}; события ждут места на диске",
                                tray::log_path(log->folder / log->name), fs::os_error_text(err)));
    if (log->bytes + text.size() > EventLogFolder::kHeldLimit) {
      tray::app_log(fmt::format("журнал сессии {}: места так и нет, отложенные события потеряны",
                                tray::log_path(log->folder / log->name)));
      drop(*log);
      return;
    }
    log->lines.emplace_back(text);
    log->bytes += text.size();
    if (!log->dir) log->dir = fs::Fd(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    // Noted beside the log while lines are held, so that a process killed before it could write them
    // or say so is said at the next start. Empty: a disk with no room still takes it (when it has a
    // free entry; otherwise only the application log has it).
    if (!was_holding && log->dir) {
      const std::string note = held_note(log->name.native(), event_id_prefix());
      fs::Fd made(::openat(log->dir.get(), note.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!made)
        tray::app_log(fmt::format("журнал сессии {}: пометку об ожидающих событиях оставить не удалось: {}",
                                  tray::log_path(log->folder / log->name), fs::os_error_text(errno)));
    }
    // Lock order: a log's, then the registry's; the background tries never hold both.
    if (!was_holding) holding(log);
  }

  static constexpr std::string_view kLostNote = ".lost-";
  static constexpr std::string_view kHeldNote = ".held-";

  // "<log name>.held-<event id prefix of the process that holds the lines>"; with no prefix, the
  // start of every such note.
  static std::string held_note(const std::string& log_name, std::string_view prefix) {
    return log_name + std::string(kHeldNote) + std::string(prefix);
  }

 private:
  struct Key {
    dev_t dev;
    ino_t ino;
    std::string name;
    auto operator<=>(const Key&) const = default;
  };

  std::vector<std::shared_ptr<HeldLog>> holders() {
    std::lock_guard lock(mutex_);
    return {holding_.begin(), holding_.end()};
  }

  // Drops the holders whose lines are all written.
  void forget_written() {
    for (const auto& log : holders()) {
      bool empty;
      {
        std::lock_guard lock(log->mutex);
        empty = log->lines.empty();
      }
      std::lock_guard lock(mutex_);
      if (empty) holding_.erase(log);
    }
  }

  // With the log's lock held: its held lines, written now into the folder `dir` when the disk has
  // room, in their order. The oldest goes alone first, so that while the disk stays full a try costs
  // one line, not all of them, and appending while lines are held stays linear. Whether none are
  // held any more; errno tells why not.
  static bool write_held(HeldLog& log, int dir) {
    if (log.lines.empty()) return true;
    if (!append_line(log.workspace, dir, log.name.native(), {log.lines.front()})) return false;
    log.bytes -= log.lines.front().size();
    log.lines.pop_front();
    if (!log.lines.empty()) {
      const std::vector<std::string_view> rest(log.lines.begin(), log.lines.end());
      if (!append_line(log.workspace, dir, log.name.native(), rest)) return false;
    }
    const int err = errno;
    written(log);
    errno = err;
    return true;
  }
  static void write_held(HeldLog& log) {
    if (log.dir) (void)write_held(log, log.dir.get());
  }

  static void written(HeldLog& log) {
    tray::app_log(fmt::format("журнал сессии {}: место появилось, отложенные события записаны",
                              tray::log_path(log.folder / log.name)));
    drop(log);
  }

  // Nothing is held any more: its note goes, and the folder is let go too (a disk that holds it could
  // not be unmounted).
  static void drop(HeldLog& log) {
    log.lines.clear();
    log.bytes = 0;
    if (log.dir) (void)::unlinkat(log.dir.get(), held_note(log.name.native(), event_id_prefix()).c_str(), 0);
    log.dir = fs::Fd();
  }

  void try_in_background() {
    auto pause = std::chrono::milliseconds(100);
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, pause, [this] { return ending_; });
        if (ending_) {
          trying_ = false;
          return;
        }
      }
      const bool left = write_all() > 0;
      std::lock_guard lock(mutex_);
      // Ends once nothing is held; a line held meanwhile finds trying_ still set and waits here.
      if (!left && holding_.empty()) {
        trying_ = false;
        return;
      }
      pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::seconds(5));
    }
  }

  std::mutex known_mutex_;  // the innermost lock: nothing else is taken while it is held
  std::map<Key, std::weak_ptr<HeldLog>> known_;
  std::mutex mutex_;
  std::set<std::shared_ptr<HeldLog>> holding_;
  std::condition_variable wake_;
  std::thread thread_;
  bool trying_ = false;
  bool ending_ = false;
};

// Never destroyed: the background tries may still run while the program's statics go.
HeldLogs& held_logs() {
  static HeldLogs* logs = new HeldLogs;
  return *logs;
}

}  // namespace

void EventLogFolder::append(const stdfs::path& workspace, const stdfs::path& folder, const stdfs::path& name,
                            std::string_view text) {
  std::lock_guard lock(mutex_);
  if (!dir_) dir_ = kept_folder_fd(workspace, folder, FolderUse::kMake);
  if (!dir_) return;
  // The log's one holder: lines the disk refused earlier, whichever writer met it, go first, in one
  // write with this one: once there is room again the log holds every event in its order, none cut
  // and none missing.
  if (!log_ || log_name_ != name.native()) {
    log_ = held_logs().of(dir_.get(), workspace, folder, name);
    log_name_ = name.native();
  }
  held_logs().append(log_, dir_.get(), text);
}

std::size_t held_event_lines() {
  return held_logs().held();
}

std::size_t write_held_lines() {
  return held_logs().write_all();
}

std::size_t held_lines_at_exit() {
  return held_logs().at_exit();
}

std::size_t say_lost_events(const stdfs::path& workspace) {
  const stdfs::path sessions = sessions_dir(workspace);
  fs::Fd dir = kept_folder_fd(workspace, sessions, FolderUse::kRead);
  if (!dir) return 0;
  struct Note {
    std::string name, id;
    std::string_view kind;  // kLostNote or kHeldNote
    std::string rest;       // what follows the kind
    auto operator<=>(const Note&) const = default;
  };
  std::vector<Note> notes;
  {
    fs::Fd listed(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
    DIR* d = listed ? ::fdopendir(listed.get()) : nullptr;
    if (d == nullptr) return 0;
    listed.release();
    while (struct dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      for (const std::string_view kind : {HeldLogs::kLostNote, HeldLogs::kHeldNote}) {
        const std::size_t at = name.find(std::string(kSessionLogSuffix) + std::string(kind));
        if (at == std::string_view::npos) continue;
        const std::string id(name.substr(0, at));
        if (valid_session_id(id))
          notes.push_back({std::string(name), id, kind,
                           std::string(name.substr(at + kSessionLogSuffix.size() + kind.size()))});
      }
    }
    ::closedir(d);
  }
  std::sort(notes.begin(), notes.end());
  std::size_t said = 0;
  for (const auto& note : notes) {
    std::string message;
    if (note.kind == HeldLogs::kLostNote) {
      const std::string count = note.rest.substr(0, note.rest.find('-'));
      if (count.empty() || count.find_first_not_of("0123456789") != std::string::npos) continue;
      message = "События сессии (" + count +
                ") не записаны в журнал: когда программа завершилась, на диске не было для них места.";
    } else {
      // This process's own: its lines are still held, and it says itself what becomes of them.
      if (note.rest == event_id_prefix()) continue;
      message =
          "События сессии не записаны в журнал: программа была прервана, пока на диске не было для них "
          "места.";
    }
    struct stat st;
    if (!fs::stat_at(dir.get(), note.name, st) || !S_ISREG(st.st_mode)) continue;
    // A session deleted meanwhile is not brought back by its note: the note only goes.
    const bool session_there =
        fs::stat_at(dir.get(), session_file_path(sessions, note.id).filename().native(), st) ||
        fs::stat_at(dir.get(), session_log_path(sessions, note.id).filename().native(), st);
    if (session_there) {
      SessionEventWriter writer{session_log_path(sessions, note.id), note.id, nullptr};
      writer.workspace = workspace;
      append_session_event(writer, "error", json::Json{{"message", message}});
      ++said;
    }
    ::unlinkat(dir.get(), note.name.c_str(), 0);
  }
  return said;
}

std::size_t drop_held_lines(int dir, const std::string& log_name) {
  return held_logs().forget(dir, log_name);
}

std::size_t known_event_logs() {
  return held_logs().known();
}

json::Json append_session_event(const SessionEventWriter& writer, std::string_view kind, json::Json payload) {
  // The payload's keys win over the frame's, so the frame fills in only what the payload lacks; the
  // payload is taken over rather than copied key by key (an answer's text may be a megabyte).
  json::Json event = payload.is_object() ? std::move(payload) : json::Json::object();
  auto frame_key = [&](const char* key, json::Json value) {
    if (!event.contains(key)) event[key] = std::move(value);
  };
  frame_key("kind", std::string(kind));
  frame_key("ts", now_unix_ms());
  frame_key("session", writer.session);
  frame_key("event_id", next_event_id());
  const bool logged = !is_streamed_delta(kind);
  if (!logged && !writer.sink) return event;
  // One text serves the log line and the page: [frame head] JSON "\n" [and "\n" to end the frame].
  const bool framed = !writer.frame_head.empty();
  std::string text = writer.frame_head;
  json::append_json(text, event);
  if (logged) {
    // The sessions folder is reached without following a link: a prepared workspace cannot send the
    // log elsewhere. An unwritable log still lets the event reach the page.
    text += '\n';
    if (writer.folder && !fs::on_full_disk(writer.log_path))
      writer.folder->append(writer.workspace, writer.log_path.parent_path(), writer.log_path.filename(),
                            std::string_view(text).substr(writer.frame_head.size()));
    if (!framed) text.pop_back();
  }
  if (writer.sink) {
    if (framed) text += logged ? "\n" : "\n\n";
    writer.sink(event, text);
  }
  return event;
}

void append_delta_event(const SessionEventWriter& writer, std::string_view kind, std::string_view text) {
  if (!writer.delta_sink) {
    append_session_event(writer, kind, json::Json{{"text", std::string(text)}});
    return;
  }
  // Keys in byte order, as a built value writes them; each text is escaped straight into the event's
  // text, which is sized for it at once: the keys with their quotes and separators take 54 bytes, the
  // time and the frame's end at most 22, and the piece's escapes rarely more than a sixteenth of it
  // (append_string's own measure, so that it finds the room there and takes no other buffer).
  const std::string id = next_event_id();
  std::string out;
  out.reserve(writer.frame_head.size() + id.size() + kind.size() + writer.session.size() + text.size() +
              text.size() / 16 + 160);
  platform::populate(out.data(), out.capacity());
  out += writer.frame_head;
  out += "{\"event_id\":";
  json::append_string(out, id);
  out += ",\"kind\":";
  json::append_string(out, kind);
  out += ",\"session\":";
  json::append_string(out, writer.session);
  out += ",\"text\":";
  json::append_string(out, text);
  out += ",\"ts\":";
  out += std::to_string(now_unix_ms());
  out += '}';
  if (!writer.frame_head.empty()) out += "\n\n";
  writer.delta_sink(out);
}

namespace {

// What the feed needs of one line, read without building its value: whether it is JSON the strict
// reader would take, and the top-level `kind` and `event_id` texts of an object.
class LineScan final : public json::Json::json_sax_t {
 public:
  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t& val) override {
    if (depth_ == 1 && top_object) {
      if (key_ == Key::Kind) kind = std::move(val);
      else if (key_ == Key::EventId) event_id = std::move(val);
    }
    return true;
  }
  bool binary(binary_t&) override { return scalar(); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) top_object = true;
    return enter();
  }
  bool key(string_t& val) override {
    if (depth_ == 1) key_ = val == "kind" ? Key::Kind : val == "event_id" ? Key::EventId : Key::Other;
    return true;
  }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  bool top_object = false;
  std::optional<std::string> kind, event_id;  // a later key of the same name wins, as in the value

 private:
  enum class Key { Other, Kind, EventId };
  // A value of another type under `kind` or `event_id` replaces an earlier text.
  bool scalar() {
    if (depth_ == 1 && key_ == Key::Kind) kind.reset();
    if (depth_ == 1 && key_ == Key::EventId) event_id.reset();
    return true;
  }
  // The strict reader's depth rule: entering a level with a single unit of the budget left fails.
  bool enter() {
    if (depth_ == 1) scalar();
    if (depth_ + 1 >= kDepthBudget) return false;
    ++depth_;
    return true;
  }
  bool leave() {
    --depth_;
    return true;
  }
  static constexpr int kDepthBudget = 128;
  int depth_ = 0;
  Key key_ = Key::Other;
};

// Scans one line the way parse_strict reads it: a byte-order mark or a NUL byte fails it.
bool scan_line(std::string_view line, LineScan& scan) {
  if (line.starts_with("\xEF\xBB\xBF") || line.find('\0') != std::string_view::npos) return false;
  try {
    return json::Json::sax_parse(line.begin(), line.end(), &scan, json::Json::input_format_t::json, true, false);
  } catch (const std::exception&) {
    return false;
  }
}

// The process part of an event's id: everything before the last ":" that only digits follow.
std::optional<std::string> prefix_of_id(const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  auto colon = id->rfind(':');
  if (colon == std::string::npos || colon + 1 == id->size()) return std::nullopt;
  for (std::size_t i = colon + 1; i < id->size(); ++i) {
    if ((*id)[i] < '0' || (*id)[i] > '9') return std::nullopt;
  }
  return id->substr(0, colon);
}

// What the answer needs of one line of the log.
struct LineFacts {
  bool ok = false;  // the strict reader takes it
  bool top_object = false;
  std::optional<std::string> kind, event_id;
};

// Every line checked; a long log's lines on several threads at once, since checking them is most
// of the work of an answer. Each line stands alone, so the order of the checks does not matter.
std::vector<LineFacts> check_lines(const std::vector<std::string_view>& lines, std::size_t bytes) {
  std::vector<LineFacts> facts(lines.size());
  auto check = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      LineScan scan;
      LineFacts& f = facts[i];
      f.ok = scan_line(lines[i], scan);
      if (!f.ok) continue;
      f.top_object = scan.top_object;
      f.kind = std::move(scan.kind);
      f.event_id = std::move(scan.event_id);
    }
  };
  constexpr std::size_t kBytesPerThread = 512u << 10;
  std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  std::size_t parts = std::min({cores, std::size_t{8}, bytes / kBytesPerThread, lines.size()});
  if (parts < 2) {
    check(0, lines.size());
    return facts;
  }
  std::vector<std::thread> helpers;
  std::size_t per = (lines.size() + parts - 1) / parts;
  for (std::size_t from = per; from < lines.size(); from += per) {
    auto helper =
        threads::start_joinable([&check, from, to = std::min(from + per, lines.size())] { check(from, to); });
    // No thread to be had: the parts not handed out are checked here.
    if (!helper) break;
    helpers.push_back(std::move(*helper));
  }
  // This thread checks the first part, and whatever no thread took.
  std::size_t handed = per * (helpers.size() + 1);
  check(0, std::min(per, lines.size()));
  if (handed < lines.size()) check(handed, lines.size());
  for (auto& t : helpers) t.join();
  return facts;
}

template <class Each>
void for_each_line(std::string_view text, Each each) {
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    each(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
}

}  // namespace

std::vector<json::Json> read_session_log(const stdfs::path& log_path) {
  std::vector<json::Json> out;
  // The log itself is read only as a plain file, never through a link at its name nor from a FIFO.
  fs::Fd dir(::open(log_path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return out;
  auto text = fs::read_file_at(dir.get(), log_path.filename().native());
  if (!text) return out;
  // Each line stands alone: one that is damaged costs only itself, never the rest of the feed.
  for_each_line(*text, [&](std::string_view line) {
    if (auto doc = json::parse_strict(line)) out.push_back(std::move(doc->value));
  });
  return out;
}

std::string session_log_text(std::string_view log, const std::string& session, std::string_view own_prefix) {
  std::string out;
  bool open = false;
  std::optional<std::string> run_prefix;  // of the open run's run_start
  const std::string interrupted = json::dump(json::Json{{"kind", "run_end"},
                                                        {"reason", "error"},
                                                        {"review", json::Json::array()},
                                                        {"session", session},
                                                        {"interrupted", true}});
  // One value a line: "[", then each value on a line of its own (a log line never holds a line
  // break), then "]". The page reads such a list value by value while the rest still arrives.
  auto append = [&](std::string_view value) {
    out += out.size() > 1 ? ",\n" : "\n";
    out += value;
  };
  auto close = [&] {
    if (open && run_prefix != own_prefix) append(interrupted);
    open = false;
  };
  std::vector<std::string_view> lines;
  for_each_line(log, [&](std::string_view line) { lines.push_back(line); });
  // Room for the brackets, a line break more per line, the close of an interrupted last run and
  // the envelope the answer is wrapped in, so that none of them moves it; only closing several
  // interrupted runs may still make it grow.
  const std::size_t room = log.size() + lines.size() + interrupted.size() + 64;
  out.reserve(room);
  platform::populate(out.data(), room);
  out += '[';
  std::vector<LineFacts> facts = check_lines(lines, log.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    LineFacts& scan = facts[i];
    if (!scan.ok) continue;
    if (scan.top_object) {
      auto prefix = prefix_of_id(scan.event_id);
      // A later process writing to this log means the process that ran the open run is gone.
      if (open && prefix && prefix != run_prefix) close();
      if (scan.kind == "run_start") {
        close();
        open = true;
        run_prefix = prefix;
      } else if (scan.kind == "run_end") {
        open = false;
      }
    }
    append(line);
  }
  close();
  if (out.size() > 1) out += '\n';
  out += ']';
  return out;
}

std::vector<json::Json> close_interrupted_runs(std::vector<json::Json> events, const std::string& session,
                                               std::string_view own_prefix) {
  std::string log;
  for (const auto& e : events) log += json::dump(e) + "\n";
  return json::Json::parse(session_log_text(log, session, own_prefix)).get<std::vector<json::Json>>();
}

Result<std::string> session_log_text(state::AppState& state, const std::string& id) {
  auto context = workspace_from_state(state);
  if (!valid_session_id(id)) return fail(kBadSessionId);
  if (!context) return std::string("[]");
  // The log as the list judges it: one in trouble (a link, a FIFO, a second name, closed, another
  // user's that cannot be read, a folder in its place) answers that, with its place and its way out,
  // never an empty history.
  const EntryState judged = judge_entry(context->root, Kept::SessionLog, id);
  if (!judged.usable) return fail(judged.problem);
  // Read beneath the workspace without a link, as a plain file and without blocking.
  const stdfs::path log = session_log_path(sessions_dir(context->root), id);
  int err = 0;
  auto text = read_kept(context->root, log, &err);
  std::string events = "[]";
  if (text) {
    events = session_log_text(*text, id, event_id_prefix());
  } else if (err != ENOENT) {
    if (is_hidden_refusal(err)) log_skipped(log, err);
    return fail(hidden_folder_error(log, err));
  }
  // No history to show: a session whose own entries are in trouble (its folder, its file, its prepared
  // files) says why rather than show an empty feed. A title or pin beside it changes no history.
  if (events == "[]") {
    for (Kept kept : {Kept::SessionsFolder, Kept::SessionFile, Kept::SessionOut}) {
      if (EntryState entry = judge_entry(context->root, kept, id); !entry.usable) return fail(entry.problem);
    }
    return events;
  }
  // Prepared files the review cannot show (another user's closed folder): the feed ends with what the
  // list and review say of them, as an error line (not written to the log) that carries its way out.
  if (EntryState out = judge_entry(context->root, Kept::SessionOut, id); !out.usable) {
    json::Json note = {{"kind", "error"}, {"message", out.problem}, {"session", id}};
    events.resize(events.size() - 2);  // the closing "\n]"
    events += ",\n" + note.dump() + "\n]";
  }
  return events;
}

std::vector<json::Json> session_log(state::AppState& state, const std::string& id) {
  auto text = session_log_text(state, id);
  if (!text) return {};
  return json::Json::parse(*text).get<std::vector<json::Json>>();
}

Status require_event_log(const stdfs::path& workspace, const std::string& id) {
  if (!valid_session_id(id)) return {};
  // What the run writes (the sessions folder, the session's file, its log, its prepared files) judged
  // as the list judges it: an entry the list shows in trouble refuses the run with the same text
  // before it starts, so nothing of it is replaced or lost unseen. The current session's file that is
  // not written yet is no trouble: the run's first saving point writes it.
  // The workspace taken once: every entry is judged in the same folder.
  const WorkspaceLook look(workspace);
  for (Kept kept : {Kept::SessionsFolder, Kept::SessionFile, Kept::SessionLog, Kept::SessionOut}) {
    if (kept == Kept::SessionFile && session_file_missing(look, id)) continue;
    const EntryState judged = judge_entry(look, kept, id);
    if (!judged.usable) return fail(judged.problem);
  }
  return {};
}

}  // namespace kestrune::session
