// The session store's readers are the judge's own: the judgement of a session's file, title and marks
// is theirs, read beneath the look's sessions folder.
#define KESTRUNE_JUDGE_MODULE
// The session list: the sessions of a workspace with their titles, marks and problems.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <unordered_set>

#include "platform/beneath.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "session/entry_state.hpp"
#include "session/hidden_folder.hpp"
#include "session/judge_detail.hpp"
#include "session/skipped.hpp"
#include "session/store.hpp"
#include "session/store_detail.hpp"
#include "session/workspace_context.hpp"

namespace kestrune::session {

using namespace store_detail;

namespace {

// The marker of attached files that the page appends to a message; a derived title stops before it.
constexpr std::string_view kAttachmentMarker = "\n\nПриложенные файлы";
constexpr std::size_t kDerivedTitleLength = 80;

// Modification time in Unix ms, or none when it lies before 1970.
std::optional<std::uint64_t> mtime_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

// The names the listing of the sessions folder found: an entry of a session that is not among them
// is nothing at its name, which the judge finds usable, so it is not looked at again. A list takes
// the folder as the one listing saw it.
struct Listed {
  std::unordered_set<std::string> names;
  bool has(const std::string& name) const { return names.contains(name); }
};

// The entries of session `id` beside its file, each judged once relative to the look's sessions
// folder: the row says the first in trouble (its log, its prepared files, its title, its pin, its
// archive mark) with its way out, as a run and the log answer it (only with `say`, for a session whose
// file reads: one that does not says its file), and takes its title and marks from what the
// judgement read.
void judge_row(const WorkspaceLook& look, const Listed& listed, SessionInfo& info, bool say,
               std::optional<std::string>* title) {
  const stdfs::path sessions = sessions_dir(look.root());
  const std::string& id = info.id;
  const auto judged = [&](Kept kept, const stdfs::path& entry, KeptText* text) -> bool {
    if (!listed.has(name_of(entry))) return true;
    EntryState state = judge_entry(look, kept, id, text);
    if (state.usable) return true;
    if (say && info.problem.empty()) {
      info.problem = std::move(state.problem);
      info.clear = std::move(state.clear);
    }
    return false;
  };
  if (say) {
    judged(Kept::SessionLog, session_log_path(sessions, id), nullptr);
    judged(Kept::SessionOut, sessions / id, nullptr);
  }
  KeptText title_text;
  if (!judged(Kept::SessionTitle, session_title_path(sessions, id), &title_text)) {
    // Read as the reader reads it, for its line in the application log.
    (void)read_title_at(detail::LookOpener::sessions_fd(look), sessions, id);
  }
  if (title != nullptr) *title = std::move(title_text.bytes);
  KeptText pin, archive;
  info.pinned = judged(Kept::SessionPin, session_pin_path(sessions, id), &pin) && pin.bytes.has_value();
  info.archived =
      judged(Kept::SessionArchive, session_archive_path(sessions, id), &archive) && archive.bytes.has_value();
}

}  // namespace

// The title file of `id` in the open sessions folder `dir`, read only as a plain file there (no link,
// nothing that could block); none when it cannot be read so (logged when it is a link or no plain
// file) or is not UTF-8.
// A title longer than a rename makes (a file written by hand, or grown by something else) is read
// only up to the limit and cut there: the list never reads, holds or sends more.
std::optional<std::string> read_title_at(int dir, const stdfs::path& sessions, const std::string& id) {
  const stdfs::path title_file = session_title_path(sessions, id);
  fs::Fd file = fs::open_file_at(dir, name_of(title_file), O_RDONLY, 0600, true);
  if (!file) {
    if (is_hidden_refusal(errno)) log_skipped(title_file, errno);
    return std::nullopt;
  }
  // Each scalar takes at most four bytes.
  constexpr std::size_t kLimit = kMaxTitleScalars * 4;
  std::string title(kLimit + 1, '\0');
  std::size_t got = 0;
  while (got < title.size()) {
    const ssize_t n = ::read(file.get(), title.data() + got, title.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  title.resize(got);
  if (got > kLimit) {
    // Cut at the limit, and before a scalar the cut split.
    title.resize(kLimit);
    std::size_t lead = title.size();
    while (lead > 0 && (static_cast<unsigned char>(title[lead - 1]) & 0xC0) == 0x80) --lead;
    if (lead > 0) {
      const auto byte = static_cast<unsigned char>(title[lead - 1]);
      const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
      if (title.size() - (lead - 1) < length) title.resize(lead - 1);
    }
  }
  if (!fs::valid_utf8(title)) return std::nullopt;
  return first_scalars(title, kMaxTitleScalars);
}

std::string title_from_message(std::string_view text) {
  return first_scalars(fold_whitespace(text), 80);
}

json::Ordered session_info_value(const SessionInfo& info) {
  json::Ordered o = json::Ordered::object();
  o["id"] = info.id;
  o["title"] = info.title;
  o["updated"] = info.updated;
  o["project"] = info.project ? json::Ordered(*info.project) : json::Ordered(nullptr);
  o["pinned"] = info.pinned;
  o["archived"] = info.archived;
  if (!info.problem.empty()) o["problem"] = info.problem;
  if (!info.clear.empty()) o["clear"] = info.clear;
  return o;
}

json::Ordered session_list_value(const std::vector<SessionInfo>& list) {
  json::Ordered arr = json::Ordered::array();
  for (const auto& info : list) arr.push_back(session_info_value(info));
  return arr;
}

std::string fold_whitespace(std::string_view text) {
  std::u32string scalars = text::decode(text);
  std::u32string out;
  bool pending_blank = false;
  for (char32_t c : scalars) {
    if (text::is_unicode_whitespace(c)) {
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out.push_back(U' ');
    pending_blank = false;
    out.push_back(c);
  }
  return text::encode(out);
}

std::string first_scalars(std::string_view text, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == n) return std::string(text.substr(0, i));
      ++count;
    }
  }
  return std::string(text);
}

std::string derived_title(const Session& session) {
  for (const auto& m : session.messages) {
    if (!m.is_object()) continue;
    auto role = m.find("role");
    if (role == m.end() || !role->is_string() || role->get_ref<const std::string&>() != "user") continue;
    auto content = m.find("content");
    if (content == m.end() || !content->is_string()) return "";
    std::string_view body = content->get_ref<const std::string&>();
    body = body.substr(0, body.find(kAttachmentMarker));
    return first_scalars(fold_whitespace(body), kDerivedTitleLength);
  }
  return "";
}

namespace {

// The names one listing of the sessions folder found, sorted by what they may be.
struct FolderNames {
  std::vector<std::string> files;    // the ids of session files, in the folder's order
  std::vector<std::string> folders;  // entries with a session id's name: maybe sandboxes left alone
  std::vector<std::string> logs;     // the ids of event logs, whose session file may be gone
  Listed listed_names;
};

// Lists the open sessions folder `dfd` once, through a descriptor of its own; false when it cannot be.
bool read_folder_names(int dfd, FolderNames& found) {
  fs::Fd copy(::openat(dfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::unique_ptr<DIR, int (*)(DIR*)> listing(copy ? ::fdopendir(copy.get()) : nullptr, ::closedir);
  if (!listing) return false;
  copy.release();  // the listing owns it now
  static constexpr std::string_view suffix = ".json";
  static constexpr std::string_view log_suffix = ".jsonl";
  while (struct dirent* e = ::readdir(listing.get())) {
    found.listed_names.names.insert(e->d_name);
    std::string name = fs::lossy_utf8(e->d_name);
    if (valid_session_id(name)) {
      found.folders.push_back(std::move(name));
      continue;
    }
    if (name.size() > log_suffix.size() && name.ends_with(log_suffix)) {
      found.logs.push_back(name.substr(0, name.size() - log_suffix.size()));
      continue;
    }
    if (name.size() < suffix.size() || !name.ends_with(suffix)) continue;
    std::string id = name.substr(0, name.size() - suffix.size());
    if (!valid_session_id(id)) continue;
    found.files.push_back(std::move(id));
  }
  return true;
}

// The rows of the session files the listing found, a file that cannot be used with its problem.
void list_session_files(const WorkspaceLook& look, const FolderNames& found, std::vector<SessionInfo>& out) {
  const stdfs::path& workspace = look.root();
  const stdfs::path sessions = sessions_dir(workspace);
  const int dfd = detail::LookOpener::sessions_fd(look);
  for (const auto& id : found.files) {
    // The entry's own time, as the listing sees it: a link is not followed here, nor read below.
    struct stat st;
    if (!fs::stat_at(dfd, name_of(session_file_path(sessions, id)), st)) continue;
    auto updated = mtime_ms(st);
    if (!updated) continue;
    int err = 0;
    auto session = read_session_at(dfd, workspace, id, err, false);
    // Gone since the folder was read (a delete): not listed.
    if (!session && session.error() == kNoSuchSession) continue;
    SessionInfo info;
    info.id = id;
    info.updated = *updated;
    std::optional<std::string> title;
    judge_row(look, found.listed_names, info, static_cast<bool>(session), &title);
    if (session) {
      if (title) session->title = std::move(*title);
      info.title = session->title.empty() ? derived_title(*session) : session->title;
      info.project = session->project;
    } else {
      // Listed with what was found, so that the page can say it and offer the delete; the title file,
      // when there is a readable one, still tells the user which conversation it was.
      info.title = title.value_or("");
      info.problem = session.error() + staged_note(workspace, id);
      // With its log kept, the entry alone can be set aside and the session made again from the rest.
      info.clear = session_file_clear(look, id);
    }
    out.push_back(std::move(info));
  }
}

// A log whose session file alone is gone (set aside, removed by hand): the session is made again from
// it and listed as any other, with its history and title.
void list_lone_logs(const WorkspaceLook& look, const FolderNames& found,
                    std::unordered_set<std::string>& listed, std::vector<SessionInfo>& out) {
  const stdfs::path& workspace = look.root();
  const stdfs::path sessions = sessions_dir(workspace);
  const int dfd = detail::LookOpener::sessions_fd(look);
  for (const auto& id : found.logs) {
    if (listed.contains(id) || !valid_session_id(id)) continue;
    if (!restore_session_from_log(workspace, id)) {
      // A log that cannot be read (a second name, another user's closed one) makes nothing again; the
      // session is listed with it, so its history is never out of sight without a word.
      EntryState log = judge_entry(look, Kept::SessionLog, id);
      struct stat st;
      if (log.usable || !fs::stat_at(dfd, name_of(session_log_path(sessions, id)), st)) continue;
      SessionInfo info;
      info.id = id;
      info.updated = mtime_ms(st).value_or(0);
      info.title = read_title_at(dfd, sessions, id).value_or("");
      info.problem = std::move(log.problem);
      info.clear = std::move(log.clear);
      listed.insert(id);
      out.push_back(std::move(info));
      continue;
    }
    int err = 0;
    auto session = read_session_at(dfd, workspace, id, err, false);
    struct stat st;
    if (!session || !fs::stat_at(dfd, name_of(session_file_path(sessions, id)), st)) continue;
    SessionInfo info;
    info.id = id;
    info.updated = mtime_ms(st).value_or(0);
    info.project = session->project;
    std::optional<std::string> title;
    // The session file was made after the listing: it and what stands beside it are looked at as they are.
    Listed now = found.listed_names;
    now.names.insert(name_of(session_file_path(sessions, id)));
    judge_row(look, now, info, true, &title);
    if (title) session->title = std::move(*title);
    info.title = session->title.empty() ? derived_title(*session) : session->title;
    listed.insert(id);
    out.push_back(std::move(info));
  }
}

// A sandbox whose session file is gone still holding prepared files is listed too, so that the page
// shows them and can delete them; one holding none (an empty out, a script's run folder) stays quiet.
void list_lone_sandboxes(const WorkspaceLook& look, const FolderNames& found,
                         const std::unordered_set<std::string>& listed, std::vector<SessionInfo>& out) {
  const stdfs::path& workspace = look.root();
  const stdfs::path sessions = sessions_dir(workspace);
  const int dfd = detail::LookOpener::sessions_fd(look);
  for (const auto& id : found.folders) {
    if (listed.contains(id)) continue;
    struct stat st;
    if (!fs::stat_at(dfd, id.c_str(), st) || !S_ISDIR(st.st_mode)) continue;
    if (entry_exists(dfd, name_of(session_file_path(sessions, id)))) continue;
    const std::size_t staged = staged_count(workspace, id);
    if (staged == 0) continue;
    SessionInfo info;
    info.id = id;
    info.updated = mtime_ms(st).value_or(0);
    info.problem = orphan_text(id, staged);
    std::optional<std::string> title;
    judge_row(look, found.listed_names, info, false, &title);
    info.title = title.value_or("");
    out.push_back(std::move(info));
  }
}

}  // namespace

std::vector<SessionInfo> list_sessions(const WorkspaceLook& look) {
  std::vector<SessionInfo> out;
  const stdfs::path sessions = sessions_dir(look.root());
  // The folder is reached without a link and listed through its own descriptor: a sessions folder
  // that is a link (or lies below one) lists nothing, and says so in the log.
  const int dfd = detail::LookOpener::sessions_fd(look);
  if (dfd < 0) {
    const int err = detail::LookOpener::sessions_error(look);
    if (is_hidden_refusal(err)) log_skipped(sessions, err);
    return out;
  }
  FolderNames found;
  if (!read_folder_names(dfd, found)) return out;
  list_session_files(look, found, out);
  std::unordered_set<std::string> listed;
  for (const auto& info : out) listed.insert(info.id);
  list_lone_logs(look, found, listed, out);
  list_lone_sandboxes(look, found, listed, out);
  std::stable_sort(out.begin(), out.end(),
                   [](const SessionInfo& a, const SessionInfo& b) { return a.updated > b.updated; });
  return out;
}

std::vector<SessionInfo> list_sessions(const stdfs::path& workspace) {
  return list_sessions(WorkspaceLook(workspace));
}

}  // namespace kestrune::session
