#include "session/review.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>

#include "platform/fs.hpp"
#include "session/event_id.hpp"
#include "session/hidden_folder.hpp"
#include "session/temp_journal.hpp"
#include "session/unfinished_calls.hpp"
#include "state/app_state.hpp"
#include "workspace/paths.hpp"

namespace kestrune::session {
namespace {

constexpr const char* kRunning = "дождитесь окончания задачи перед приёмкой её файлов";
constexpr const char* kFolderOverFile = "нельзя заменить папку файлом при приёмке";
constexpr const char* kFolderThere =
    ": на месте файла лежит папка «{}». Переименуйте или уберите ту папку и примите снова, или отклоните "
    "этот файл.";
constexpr const char* kNoRightsThere =
    "нет прав на запись в папку «{}» ({}). Дайте себе права на эту папку и примите снова, или отклоните "
    "этот файл.";
constexpr const char* kFileOnTheWay =
    "на месте папки «{}» лежит файл, и файл некуда положить. Переименуйте или уберите тот файл и примите "
    "снова, или отклоните этот.";
constexpr std::size_t kMaxNameBytes = 255;
// Attempts at a trash name already taken (by another instance of the program in the same millisecond).
constexpr int kNameAttempts = 100;

std::atomic<std::uint64_t> trash_counter{0};

using Skipped = std::optional<std::string>;

struct Entry {
  stdfs::path path;
  std::string rel;  // below the walked folder, "/" between the raw names
  struct stat st;
  std::size_t depth;    // 1 for the folder's own entries
  bool closed = false;  // a folder of another user's that we may not write to (not walked)
};

// Opens the folder `rel` ("/" between raw names, "" for `top` itself) below the open folder `top`
// without following a link, a few parts at a time, so that a folder nested deeper than a path the
// system takes at once is still reached. An invalid Fd with errno set when it cannot be.
fs::Fd open_below(int top, std::string_view rel) {
  constexpr std::size_t kChunk = 2048;
  std::vector<std::string_view> parts;
  for (std::size_t start = 0; start <= rel.size();) {
    std::size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    if (slash > start) parts.push_back(rel.substr(start, slash - start));
    start = slash + 1;
  }
  if (parts.empty()) return fs::open_dir_beneath(top, "", false);
  fs::Fd dir;
  for (std::size_t i = 0; i < parts.size();) {
    // As many whole parts as fit in one chunk; one always does (a name has at most 255 bytes).
    std::string chunk;
    while (i < parts.size() && (chunk.empty() || chunk.size() + 1 + parts[i].size() <= kChunk)) {
      if (!chunk.empty()) chunk += '/';
      chunk += parts[i++];
    }
    fs::Fd next = fs::open_dir_beneath(dir ? dir.get() : top, chunk, false);
    if (!next) return next;
    dir = std::move(next);
  }
  return dir;
}

// Visits every entry below `root` once without following links; an entry that cannot be looked at
// is left out, and a folder that cannot be read is handed to `unreadable` with the errno (its entries
// stay unvisited). Iterative, so a deep tree cannot exhaust the stack. `root` lies in the hidden
// folder of `workspace`: it and every folder below are reached from the workspace without a link
// (open_hidden_fd, open_below), so a link planted on the way leaves nothing to visit rather than a
// folder elsewhere.
template <class Visit, class Unreadable>
void walk(const stdfs::path& workspace, const stdfs::path& root, Visit&& visit, Unreadable&& unreadable) {
  fs::Fd top = open_hidden_fd(workspace, root, false);
  if (!top) return;
  std::vector<Entry> stack{{root, "", {}, 0}};
  while (!stack.empty()) {
    Entry folder = std::move(stack.back());
    stack.pop_back();
    fs::Fd opened = open_below(top.get(), folder.rel);
    DIR* dir = opened ? ::fdopendir(opened.get()) : nullptr;
    if (dir == nullptr) {
      // One that went meanwhile is simply gone; the out folder itself is no entry.
      if (errno != ENOENT && folder.depth > 0) unreadable(folder, errno);
      continue;
    }
    const int fd = opened.release();
    std::vector<Entry> subfolders;
    int failed = 0;
    while (dirent* e = ::readdir(dir)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      Entry entry{folder.path / e->d_name,
                  folder.rel.empty() ? std::string(name) : folder.rel + "/" + std::string(name),
                  {},
                  folder.depth + 1};
      if (::fstatat(fd, e->d_name, &entry.st, AT_SYMLINK_NOFOLLOW) != 0) {
        // A folder that may be listed but not searched shows names and nothing about them.
        if (errno != ENOENT) failed = errno;
        continue;
      }
      // Its files could neither be accepted nor rejected one by one: it is one entry, not walked.
      if (S_ISDIR(entry.st.st_mode)) entry.closed = closed_foreign_folder(fd, e->d_name, entry.st);
      visit(entry);
      if (S_ISDIR(entry.st.st_mode) && !entry.closed) subfolders.push_back(std::move(entry));
    }
    ::closedir(dir);
    if (failed != 0 && folder.depth > 0) unreadable(folder, failed);
    for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) stack.push_back(std::move(*it));
  }
}

std::string cut_utf8(std::string s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  s.resize(end);
  return s;
}

// Copies a regular file into `to`, which must not exist yet, with the same permission bits, flushed
// to disk. Nothing is left at `to` when it fails.
Status copy_regular(const stdfs::path& from, const stdfs::path& to) {
  // Opened without blocking and kept only as a regular file: a FIFO swapped in must not hold the copy.
  int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (in < 0) return fail(fs::os_error_text(errno));
  struct stat st;
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = S_ISREG(st.st_mode) ? errno : fs::kNotPlainFile;
    ::close(in);
    return fail(fs::os_error_text(err));
  }
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return fail(fs::os_error_text(err));
  }
  int err = 0;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    if (!fs::write_all(out, std::string_view(buf, static_cast<std::size_t>(n)))) {
      err = errno;
      break;
    }
  }
  if (err == 0 && ::fsync(out) != 0) err = errno;
  ::close(in);
  if (::close(out) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(to.c_str());
    return fail(fs::os_error_text(err));
  }
  return {};
}

// Copies what lies at `from` (a final link is copied as a link) to the new path `to`. `otherwise` is
// the error for kinds of entries that cannot be copied (devices, sockets).
Status copy_entry(const stdfs::path& from, const stdfs::path& to, int otherwise) {
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) return fail(fs::os_error_text(errno));
  if (S_ISREG(st.st_mode)) return copy_regular(from, to);
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    stdfs::copy_symlink(from, to, ec);
    if (ec) return fail(fs::os_error_text(ec));
    return {};
  }
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    stdfs::copy(from, to, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks, ec);
    if (ec) {
      std::error_code ignored;
      stdfs::remove_all(to, ignored);
      return fail(fs::os_error_text(ec));
    }
    return {};
  }
  return fail(fs::os_error_text(otherwise));
}

std::string last_component(const stdfs::path& path) {
  std::string name = path.filename().native();
  if (name.empty() || name == "." || name == "..") return "file";
  return fs::lossy_utf8(name);
}

// Staged files are the program's temporary files: listings leave them out if a crash strands one.
std::string staging_name() {
  return fs::temp_file_name();
}

// Keeps the entry at `path` in the trash while leaving it where it is: a hard link where the file
// system allows one, else a copy. Accepting uses this so the old file is never out of both places.
Result<stdfs::path> keep_in_trash(const stdfs::path& workspace, const stdfs::path& path) {
  fs::Fd trash = TRY(open_hidden_folder(workspace, trash_dir(workspace), true));
  for (int attempt = 0;; ++attempt) {
    const std::string name = next_trash_name(path);
    if (::linkat(AT_FDCWD, path.c_str(), trash.get(), name.c_str(), 0) == 0)
      return trash_dir(workspace) / name;
    int err = errno;
    if (err == EEXIST && attempt < kNameAttempts) continue;
    // Hard links do not cross file systems, and some file systems or the kernel's link protection
    // refuse them: fall back to a copy.
    TRY_VOID(copy_entry(path, fs::path_in(trash.get(), name), err));
    return trash_dir(workspace) / name;
  }
}

void remove_entry(const stdfs::path& path) {
  std::error_code ec;
  stdfs::remove(path, ec);
}

// Puts the old destination back from its trash entry after a later step failed.
void restore_from_trash(const stdfs::path& workspace, const stdfs::path& kept, const stdfs::path& dest) {
  if (::rename(kept.c_str(), dest.c_str()) == 0) return;
  stdfs::path staged = dest.parent_path() / staging_name();
  // Recorded first, so that a crash during the copy leaves nothing in the user's folder for good; a
  // record that cannot be written (a full disk) does not stop the old file from going back.
  auto record = TempRecord::make(workspace, staged);
  if (!copy_entry(kept, staged, EXDEV)) return;
  if (::rename(staged.c_str(), dest.c_str()) != 0) {
    remove_entry(staged);
    return;
  }
  remove_entry(kept);
}

// Places the prepared file at `dest`. Where nothing lies there yet, one rename that refuses to
// replace anything does it. Otherwise the new content is first staged in the destination's folder,
// so the step that replaces the old file is a single rename; the old file is kept in the trash
// before that rename; the prepared file goes last. A failing step undoes the ones before it.
Status place_file(const stdfs::path& workspace, const stdfs::path& prepared, const stdfs::path& dest) {
  if (::renameat2(AT_FDCWD, prepared.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0) return {};
  stdfs::path staged = dest.parent_path() / staging_name();
  // The staged file lies in the user's folder: it is recorded before it is made, so that the next
  // start can settle it should the program die before it is renamed.
  auto record = TRY(TempRecord::make(workspace, staged, prepared));
  bool moved = ::rename(prepared.c_str(), staged.c_str()) == 0;
  // Another file system (or an out folder we may not rename out of): copy instead.
  if (!moved) TRY_VOID(copy_regular(prepared, staged));
  auto unstage = [&] {
    if (moved)
      ::rename(staged.c_str(), prepared.c_str());
    else
      ::unlink(staged.c_str());
  };

  std::optional<stdfs::path> kept;
  struct stat st;
  if (::lstat(dest.c_str(), &st) == 0) {
    auto k = keep_in_trash(workspace, dest);
    if (!k) {
      unstage();
      return fail(k.error());
    }
    kept = *k;
  }
  if (::rename(staged.c_str(), dest.c_str()) != 0) {
    int err = errno;
    if (kept) remove_entry(*kept);
    unstage();
    return fail(fs::os_error_text(err));
  }
  if (!moved && ::unlink(prepared.c_str()) != 0) {
    int err = errno;
    if (kept)
      restore_from_trash(workspace, *kept, dest);
    else
      ::unlink(dest.c_str());
    return fail(fs::os_error_text(err));
  }
  return {};
}

// The pieces of a normalized tool path, which has no empty piece.
std::vector<std::string> pieces_of(std::string_view norm) {
  std::vector<std::string> out;
  for (std::size_t start = 0;;) {
    std::size_t slash = norm.find('/', start);
    out.emplace_back(norm.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// The common case of a batch, done with the folders it holds open: a regular prepared file (the raw
// names `prepared` below the out folder) for the destination `norm`, reached
// from the out folder without a link, moved into a destination folder reached from its canonical
// base without a link, onto nothing or onto a regular file (kept in the trash first, as a hard link,
// so the old file is never out of both places; the move that replaces it is one rename). The path
// rules judge such a path on disk exactly as this walk finds it, so the answer is the one the full
// steps give. Until the file moves, nothing changes but the destination's missing folders, which the
// full steps create too; whenever the case is not this one, false, with nothing changed, and the
// full steps give the answer and the text of every refusal.
bool place_directly(ReviewBatch& batch, const std::vector<std::string>& prepared, std::string_view norm) {
  if (prepared.empty() || norm.empty() || norm == workspace::kProjectsRoot) return false;
  const auto& out = batch.out_folder();
  if (!out) return false;
  auto below = workspace::split_below_base(batch.bases, norm);
  if (!below || below->pieces.empty()) return false;
  const std::vector<std::string>& dest = below->pieces;
  const std::size_t dest_depth = dest.size() - 1;
  // No piece is named like the hidden folder, but the folder may still lie in it when the hidden
  // folder is a link or a connected folder holds the workspace.
  if (auto hidden = batch.bases.hidden()) {
    stdfs::path folder = below->base;
    for (std::size_t i = 0; i < dest_depth; ++i) folder /= dest[i];
    if (workspace::path_inside(folder, *hidden)) return false;
  }

  batch.folders.make_room();
  int from = batch.folders.open(*out, prepared, prepared.size() - 1, false);
  if (from < 0) return false;
  const char* name = prepared.back().c_str();
  struct stat st;
  if (::fstatat(from, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  int to = batch.folders.open(below->base, dest, dest_depth, true);
  if (to < 0) return false;
  const char* dest_name = dest.back().c_str();
  if (::renameat2(from, name, to, dest_name, RENAME_NOREPLACE) == 0) return true;
  if (errno != EEXIST) return false;

  if (::fstatat(to, dest_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  int trash = batch.trash_folder();
  if (trash < 0) return false;
  std::string kept;
  for (int attempt = 0;; ++attempt) {
    kept = next_trash_name(dest.back());
    if (::linkat(to, dest_name, trash, kept.c_str(), 0) == 0) break;
    if (errno != EEXIST || attempt >= kNameAttempts) return false;
  }
  if (::renameat(from, name, to, dest_name) == 0) return true;
  ::unlinkat(trash, kept.c_str(), 0);
  return false;
}

constexpr const char* kLinkProblem =
    "символическая ссылка — программа по ней не переходит, её можно только отклонить";
constexpr const char* kSpecialProblem =
    "канал, сокет или устройство, а не обычный файл — программа его не открывает, его можно только отклонить";
constexpr const char* kSecondNameProblem =
    "у файла есть второе имя (жёсткая ссылка), через которое он связан с файлом в другом месте — его можно "
    "только отклонить";
constexpr const char* kUnreadableProblem =
    "папку не удалось прочитать ({}) — её можно только отклонить целиком";
constexpr const char* kForeignProblem =
    "папка другого пользователя (владелец uid {}), в которую программа не может писать: файлы из неё "
    "нельзя принять или убрать по одному — её можно только отклонить целиком";
constexpr const char* kInForeign =
    "лежит в папке другого пользователя «{}», из которой программа не может убрать файлы по одному. "
    "Отклоните эту папку целиком.";
constexpr const char* kConnectOrReject = ". Подключите папку проекта или отклоните файл.";
constexpr const char* kOnlyReject = ". Такой файл можно только отклонить.";

// What keeps an entry (looked at without following it) from being accepted; empty for a regular file
// with one name and for a folder, which the listing walks.
std::string problem_of(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return kLinkProblem;
  if (S_ISDIR(st.st_mode)) return {};
  if (!S_ISREG(st.st_mode)) return kSpecialProblem;
  if (st.st_nlink > 1) return kSecondNameProblem;
  return {};
}

std::string foreign_problem(const struct stat& st) {
  return fmt::format(kForeignProblem, st.st_uid);
}

std::string unreadable_problem(int err) {
  return fmt::format(kUnreadableProblem, fs::os_error_text(err));
}

// The refusal of one entry: its address, then the text.
std::string about(std::string_view shown, std::string_view text) {
  return fmt::format("«{}»: {}", shown, text);
}

// An entry of the out folder, found by its raw names.
struct Found {
  std::string raw;   // the raw names from the out folder down, "/" between them
  fs::Fd dir;        // the folder that holds it, reached from the workspace without a link
  std::string name;  // its own name there
  struct stat st;    // the entry itself, not followed
};

// The entry that the raw names `raw` lead to below the context's out folder, no link followed on the
// way (a name through a link names no entry), or none. Names only: no "." or ".." part, nothing
// empty, nothing absolute.
std::optional<Found> find_entry(const WorkspaceContext& context, std::string_view raw) {
  std::vector<std::string> pieces = pieces_of(raw);
  if (raw.empty()) return std::nullopt;
  for (const auto& piece : pieces) {
    if (piece.empty() || piece == "." || piece == "..") return std::nullopt;
  }
  fs::Fd out = open_hidden_fd(context.root, sandbox_out_dir(context), false);
  if (!out) return std::nullopt;
  std::string parent;
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) (parent.empty() ? parent : parent += '/') += pieces[i];
  Found found{std::string(raw), open_below(out.get(), parent), pieces.back(), {}};
  if (!found.dir || !fs::stat_at(found.dir.get(), found.name, found.st)) return std::nullopt;
  return found;
}

// A folder entry that cannot be opened: the errno, else 0.
int folder_error(const Found& found) {
  if (!S_ISDIR(found.st.st_mode)) return 0;
  if (open_below(found.dir.get(), found.name)) return 0;
  return errno == ENOENT ? 0 : errno;
}

// Where the item leads on disk, judged by check_path_inside: a link that leaves its folder, or leads
// into the hidden folder, is refused with its text. None for "@projects" itself.
Result<std::optional<stdfs::path>> destination_of(ReviewBatch& batch, const std::string& norm) {
  if (norm == workspace::kProjectsRoot) return std::optional<stdfs::path>{};
  return std::optional<stdfs::path>{TRY(workspace::check_path_inside(batch.bases, norm))};
}

}  // namespace

json::Ordered review_item_value(const ReviewItem& item) {
  json::Ordered value = json::Ordered::object();
  value["rel"] = item.rel;
  value["abs"] = item.abs;
  value["size"] = item.size;
  value["overwrites"] = item.overwrites;
  value["target"] = item.target;
  if (!item.problem.empty()) value["problem"] = item.problem;
  return value;
}

std::vector<ReviewItem> collect_review_items(const WorkspaceContext& context) {
  std::vector<ReviewItem> items;
  // Files a call was writing when the program died are not offered as whole ones.
  recover_unfinished_calls(context);
  auto add = [&](const Entry& e, std::string problem) {
    // The destination as the path rules read the address: a backslash in a name separates there.
    std::string dest = e.rel;
    std::replace(dest.begin(), dest.end(), '\\', '/');
    stdfs::path target = resolve_scoped_path(context, dest);
    struct stat st;
    items.push_back(ReviewItem{
        .rel = review_rel(e.rel),
        .abs = fs::display(e.path),
        .size = static_cast<std::uint64_t>(e.st.st_size),
        .overwrites = ::stat(target.c_str(), &st) == 0,
        .target = fs::display(target),
        .problem = std::move(problem),
        .path = e.path,
    });
  };
  walk(
      context.root, sandbox_out_dir(context),
      [&](const Entry& e) {
        // A write cut short by a crash leaves its temporary file here; it is nothing to review.
        if (S_ISDIR(e.st.st_mode)) {
          if (e.closed) add(e, foreign_problem(e.st));
          return;
        }
        if (S_ISREG(e.st.st_mode) && fs::is_temp_file_name(e.path.filename().native())) return;
        add(e, problem_of(e.st));
      },
      [&](const Entry& folder, int err) { add(folder, unreadable_problem(err)); });
  return items;
}

Result<WorkspaceContext> ensure_scope_not_running(state::AppState& state,
                                                  const std::optional<std::string>& scope) {
  std::string current = state.session.with([](Session& s) { return s.id; });
  const std::string& meant = scope ? *scope : current;
  if (meant != kLegacyScope && state::is_session_running(state, meant)) return fail(kRunning);
  return scope_context(state, scope);
}

const std::optional<stdfs::path>& ReviewBatch::out_folder() {
  if (!out_) {
    const stdfs::path dir = sandbox_out_dir(context());
    struct stat st;
    out_.emplace();
    // Only an out folder reached without a link holds prepared files (the listing walks no other).
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && open_hidden_fd(context().root, dir, false)) {
      if (auto canon = workspace::canonical_path(dir)) *out_ = std::move(*canon);
    }
  }
  return *out_;
}

ReviewBatch::~ReviewBatch() {
  if (trash_ && *trash_ >= 0) ::close(*trash_);
}

int ReviewBatch::trash_folder() {
  if (!trash_) {
    trash_ = open_hidden_fd(context().root, trash_dir(context().root), true).release();
  }
  return *trash_;
}

Result<std::optional<std::string>> accept_prepared_file(const WorkspaceContext& context,
                                                        std::string_view item) {
  ReviewBatch batch(context);
  return accept_prepared_file(batch, item);
}

namespace {

// For an entry (its raw names) that lies in a closed folder of another user's, the text that names
// the outermost such folder; none otherwise.
std::optional<std::string> in_foreign_folder(const WorkspaceContext& context,
                                             const std::vector<std::string>& pieces) {
  fs::Fd out = open_hidden_fd(context.root, sandbox_out_dir(context), false);
  if (!out) return std::nullopt;
  std::string rel;
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    fs::Fd dir = open_below(out.get(), rel);
    struct stat st;
    if (!dir || !fs::stat_at(dir.get(), pieces[i], st)) break;
    (rel.empty() ? rel : rel += '/') += pieces[i];
    if (closed_foreign_folder(dir.get(), pieces[i], st)) return fmt::format(kInForeign, review_rel(rel));
  }
  return std::nullopt;
}

// The deepest folder that exists on the way to `folder` (itself included), when the program may not
// write there: the text that names it and says what to do; none otherwise.
std::optional<std::string> no_rights_on_the_way(stdfs::path folder) {
  for (; !folder.empty(); folder = folder.parent_path()) {
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0) {
      if (folder == folder.parent_path()) break;
      continue;
    }
    if (!S_ISDIR(st.st_mode) || ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0) break;
    return fmt::format(kNoRightsThere, fs::display(folder), fs::os_error_text(EACCES));
  }
  return std::nullopt;
}

// The folder a destination `norm` lies in as the user knows it, for the text of a full disk: the
// connected folder of an "@projects/ID/..." path, else the workspace.
fs::WritePlace place_of(const WorkspaceContext& context, std::string_view norm) {
  if (norm.starts_with("@projects/")) {
    std::string_view rest = norm.substr(std::string_view("@projects/").size());
    if (auto project = find_project(context.projects, std::string(rest.substr(0, rest.find('/')))))
      return {fs::Place::kProject, project->path};
  }
  return {fs::Place::kWorkspace, context.root};
}

// Accepting the entry `found`, addressed exactly: every refusal names it.
Result<std::optional<std::string>> accept_found(ReviewBatch& batch, const Found& found) {
  const WorkspaceContext& context = batch.context();
  const std::string shown = review_rel(found.raw);
  if (std::string problem = problem_of(found.st); !problem.empty()) return fail(about(shown, problem));
  if (int err = folder_error(found)) return fail(about(shown, unreadable_problem(err)));
  if (S_ISDIR(found.st.st_mode) && closed_foreign_folder(found.dir.get(), found.name, found.st))
    return fail(about(shown, foreign_problem(found.st)));
  // Where it goes, by the workspace path rules. An address that they refuse, or that names a project
  // not connected, can be placed nowhere: the text says what the user can do.
  auto form = workspace::normalize_sandbox_path(batch.bases, found.raw);
  if (!form) return fail(about(shown, form.error() + kOnlyReject));
  const std::string norm = std::move(*form);
  if (norm.starts_with("@projects/")) {
    if (auto project = workspace::normalize_tool_path(batch.bases, norm); !project)
      return fail(about(shown, project.error() + kConnectOrReject));
  }
  if (norm == workspace::kProjectsRoot)
    return fail(
        about(shown, std::string(kFolderOverFile) + ": на его месте — подключённые папки" + kOnlyReject));
  const bool file = S_ISREG(found.st.st_mode);
  if (file && place_directly(batch, pieces_of(found.raw), norm)) return Skipped{shown};
  // The full steps: the destination as the path rules find it on disk, then the move.
  auto dest = workspace::check_path_inside(batch.bases, norm);
  if (!dest) return fail(about(shown, dest.error()));
  struct stat dst;
  if (::stat(dest->c_str(), &dst) == 0 && S_ISDIR(dst.st_mode))
    return fail(about(shown, kFolderOverFile + fmt::format(kFolderThere, fs::display(*dest))));
  // A folder is no prepared file: its files are listed one by one.
  if (!file) return Skipped{};
  if (auto made = fs::create_dirs(dest->parent_path()); !made) {
    // A file standing where the destination needs a folder is named, with what the user can do.
    for (stdfs::path part = dest->parent_path(); !part.empty() && part != part.parent_path();
         part = part.parent_path()) {
      struct stat st;
      if (::lstat(part.c_str(), &st) != 0) continue;
      if (!S_ISDIR(st.st_mode) && !(S_ISLNK(st.st_mode) && stdfs::is_directory(part)))
        return fail(about(shown, fmt::format(kFileOnTheWay, fs::display(part))));
      break;
    }
    if (auto text = no_rights_on_the_way(dest->parent_path())) return fail(about(shown, *text));
    return fail(about(shown, fs::with_place(made.error(), place_of(context, norm))));
  }
  // Named by its path, which the journal of a staged copy can keep; one too long for the system is
  // reached through its folder.
  stdfs::path prepared = sandbox_path(context, found.raw);
  if (prepared.native().size() >= PATH_MAX) prepared = fs::path_in(found.dir.get(), found.name);
  if (auto placed = place_file(context.root, prepared, *dest); !placed) {
    if (auto text = in_foreign_folder(context, pieces_of(found.raw))) return fail(about(shown, *text));
    if (auto text = no_rights_on_the_way(dest->parent_path())) return fail(about(shown, *text));
    return fail(about(shown, fs::with_place(placed.error(), place_of(context, norm))));
  }
  return Skipped{shown};
}

// The entry an item addresses: its address as listed (review_rel), else the item read by the path
// rules; none when nothing is there. `rules` reads the item (the full rules for accepting, the form
// only for rejecting); its refusal is the answer for an item that is no address.
template <class Rules>
Result<std::optional<Found>> entry_of(ReviewBatch& batch, std::string_view item, Rules&& rules,
                                      std::string* norm = nullptr) {
  if (auto raw = raw_of_review_rel(item)) {
    if (auto found = find_entry(batch.context(), *raw)) return std::optional<Found>(std::move(found));
  }
  std::string path = TRY(rules(item));
  if (norm != nullptr) *norm = path;
  return find_entry(batch.context(), path);
}

}  // namespace

Result<std::optional<std::string>> accept_prepared_file(ReviewBatch& batch, std::string_view item) {
  std::string norm;
  auto found = TRY(entry_of(
      batch, item, [&](std::string_view text) { return workspace::normalize_tool_path(batch.bases, text); },
      &norm));
  if (found) return accept_found(batch, *found);
  // Nothing is prepared there; a path that leads out of its folder is still refused as such.
  TRY_VOID(destination_of(batch, norm));
  return Skipped{};
}

Result<std::optional<std::string>> reject_prepared_file(const WorkspaceContext& context,
                                                        std::string_view item) {
  ReviewBatch batch(context);
  return reject_prepared_file(batch, item);
}

Result<std::optional<std::string>> reject_prepared_file(ReviewBatch& batch, std::string_view item) {
  const WorkspaceContext& context = batch.context();
  // Only the sandbox is looked at: where the entry would go cannot keep it from the trash.
  auto found = TRY(entry_of(batch, item, [&](std::string_view text) {
    return workspace::normalize_sandbox_path(batch.bases, text);
  }));
  if (!found) return Skipped{};
  const std::string shown = review_rel(found->raw);
  // A folder is moved only where it may be written (its ".." entry changes): one its owner closed is
  // opened to the owner first, which its owner may always do. Nothing else about it changes.
  if (S_ISDIR(found->st.st_mode)) give_owner_rights_at(found->dir.get(), found->name);
  // Moved from its folder as reached without a link; a link is moved itself, never followed.
  auto moved = move_to_trash_at(context.root, found->dir.get(), found->name);
  if (moved) return Skipped{shown};
  const std::vector<std::string> pieces = pieces_of(found->raw);
  if (closed_foreign_folder(found->dir.get(), found->name, found->st)) {
    // A folder of another user's leaves with its folder, whose other entries stay in the sandbox.
    fs::Fd out = open_hidden_fd(context.root, sandbox_out_dir(context), false);
    std::string grand_rel;
    for (std::size_t i = 0; i + 2 < pieces.size(); ++i)
      (grand_rel.empty() ? grand_rel : grand_rel += '/') += pieces[i];
    fs::Fd grand = pieces.size() == 1
                       ? open_hidden_fd(context.root, sandbox_out_dir(context).parent_path(), false)
                       : (out ? open_below(out.get(), grand_rel) : fs::Fd());
    const std::string parent =
        pieces.size() == 1 ? sandbox_out_dir(context).filename().native() : pieces[pieces.size() - 2];
    if (grand) {
      std::vector<std::string> along;
      auto carried = carry_to_trash(context.root, grand.get(), parent, found->name, &along);
      if (carried) {
        const std::string at = pieces.size() == 1 ? "" : found->raw.substr(0, found->raw.rfind('/') + 1);
        for (const auto& name : along) batch.along.push_back(review_rel(at + name));
        return Skipped{shown};
      }
      return fail(about(shown, fs::with_place(carried.error(), {fs::Place::kWorkspace, context.root})));
    }
  } else if (auto text = in_foreign_folder(context, pieces)) {
    return fail(about(shown, *text));
  }
  // The trash lies in the workspace's hidden folder: a full disk is said of the workspace.
  return fail(about(shown, fs::with_place(moved.error(), {fs::Place::kWorkspace, context.root})));
}

bool closed_foreign_folder(int dir, const std::string& name, const struct stat& st) {
  if (!S_ISDIR(st.st_mode) || st.st_uid == ::geteuid()) return false;
  return ::faccessat(dir, name.c_str(), W_OK | X_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0;
}

Result<stdfs::path> carry_to_trash(const stdfs::path& workspace, int grand, const std::string& parent,
                                   const std::string& name, std::vector<std::string>* along) {
  fs::Fd from(::openat(grand, parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!from && (errno == EACCES || errno == EPERM) && give_owner_rights_at(grand, parent))
    from = fs::Fd(::openat(grand, parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!from) return fail(fs::os_error_text(errno));
  restore_owner_rights(from.get());
  struct stat st;
  if (::fstat(from.get(), &st) != 0) return fail(fs::os_error_text(errno));
  // The folder that takes the other entries, beside the one that goes.
  const std::string holder = fmt::format(".{}-{}.carry", now_unix_ms(), trash_counter.fetch_add(1));
  if (::mkdirat(grand, holder.c_str(), 0700) != 0) return fail(fs::os_error_text(errno));
  fs::Fd to(::openat(grand, holder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!to) {
    const int err = errno;
    ::unlinkat(grand, holder.c_str(), AT_REMOVEDIR);
    return fail(fs::os_error_text(err));
  }
  std::vector<std::string> names;
  if (fs::Fd listed{::openat(from.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)}) {
    if (DIR* dir = ::fdopendir(listed.get())) {
      listed.release();
      while (dirent* e = ::readdir(dir)) {
        const std::string n = e->d_name;
        if (n != "." && n != ".." && n != name) names.push_back(n);
      }
      ::closedir(dir);
    }
  }
  std::vector<std::string> moved, stayed;
  auto put_back = [&] {
    for (const auto& n : moved) ::renameat(to.get(), n.c_str(), from.get(), n.c_str());
    ::unlinkat(grand, holder.c_str(), AT_REMOVEDIR);
  };
  for (const auto& n : names) {
    if (::renameat2(from.get(), n.c_str(), to.get(), n.c_str(), RENAME_NOREPLACE) == 0) {
      moved.push_back(n);
      continue;
    }
    const int err = errno;
    struct stat other;
    // Another closed folder of another user's cannot move either: it goes along.
    if (fs::stat_at(from.get(), n, other) && closed_foreign_folder(from.get(), n, other)) {
      stayed.push_back(n);
      continue;
    }
    put_back();
    return fail(fs::os_error_text(err));
  }
  auto trashed = move_to_trash_at(workspace, grand, parent);
  if (!trashed) {
    put_back();
    return fail(trashed.error());
  }
  (void)::fchmod(to.get(), (st.st_mode & 07777) | S_IRWXU);
  if (::renameat2(grand, holder.c_str(), grand, parent.c_str(), RENAME_NOREPLACE) != 0)
    return fail(fs::os_error_text(errno) + ": " + fs::display(fs::path_in(grand, holder)));
  if (along != nullptr) *along = std::move(stayed);
  return *trashed / name;
}

namespace {

using OneItem = Result<std::optional<std::string>> (*)(ReviewBatch&, std::string_view);

Result<std::vector<std::string>> handle_items(const WorkspaceContext& context,
                                              const std::vector<std::string>& items,
                                              std::vector<std::string>* handled, OneItem one) {
  // One batch: each base folder is canonicalized once for all the items.
  ReviewBatch batch(context);
  std::vector<std::string> own;
  std::vector<std::string>& done = handled ? *handled : own;
  for (const auto& item : items) {
    auto taken = TRY(one(batch, item));
    if (taken) done.push_back(std::move(*taken));
    for (auto& also : batch.along) done.push_back(std::move(also));
    batch.along.clear();
  }
  remove_empty_out_folders(context);
  return done;
}

}  // namespace

Result<std::vector<std::string>> accept_items(const WorkspaceContext& context,
                                              const std::vector<std::string>& items,
                                              std::vector<std::string>* handled) {
  return handle_items(context, items, handled, accept_prepared_file);
}

Result<std::vector<std::string>> reject_items(const WorkspaceContext& context,
                                              const std::vector<std::string>& items,
                                              std::vector<std::string>* handled) {
  return handle_items(context, items, handled, reject_prepared_file);
}

void remove_empty_out_folders(const WorkspaceContext& context) {
  std::vector<std::pair<std::size_t, std::string>> folders;
  walk(
      context.root, sandbox_out_dir(context),
      [&](const Entry& e) {
        if (S_ISDIR(e.st.st_mode)) folders.emplace_back(e.depth, e.rel);
      },
      [](const Entry&, int) {});
  std::stable_sort(folders.begin(), folders.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  // Removed relative to their parent, reached again without a link, as the walk found them.
  fs::Fd out = open_hidden_fd(context.root, sandbox_out_dir(context), false);
  if (!out) return;
  for (const auto& [depth, rel] : folders) {
    const std::size_t slash = rel.rfind('/');
    fs::Fd parent =
        open_below(out.get(), slash == std::string::npos ? "" : std::string_view(rel).substr(0, slash));
    if (parent)
      ::unlinkat(parent.get(), rel.c_str() + (slash == std::string::npos ? 0 : slash + 1), AT_REMOVEDIR);
  }
}

namespace {

// Moves the entry `name` of the folder `from` (AT_FDCWD: `name` is a path) into the workspace's
// trash; `path` names the same entry for the copy across file systems and for the trash name.
Result<stdfs::path> move_entry_to_trash(const stdfs::path& workspace, int from, const std::string& name,
                                        const stdfs::path& path) {
  // The trash is reached without following a link: what is thrown away stays in this workspace.
  fs::Fd trash = TRY(open_hidden_folder(workspace, trash_dir(workspace), true));
  for (int attempt = 0;; ++attempt) {
    const std::string trash_name = next_trash_name(path);
    const stdfs::path dest = trash_dir(workspace) / trash_name;
    // Never replace an entry already in the trash: that would lose someone's older file.
    if (::renameat2(from, name.c_str(), trash.get(), trash_name.c_str(), RENAME_NOREPLACE) == 0) return dest;
    int err = errno;
    if (err == EEXIST && attempt < kNameAttempts) continue;
    if (err == EINVAL || err == ENOSYS) {
      // A file system that cannot promise not to replace; the counter keeps our names apart anyway.
      if (::renameat(from, name.c_str(), trash.get(), trash_name.c_str()) == 0) return dest;
      err = errno;
    }
    // A trash the user may not write to (made by another user, its rights taken away) is named, with
    // what to do; the page then offers to set it aside.
    if ((err == EACCES || err == EPERM) && ::faccessat(trash.get(), ".", W_OK | X_OK, AT_EACCESS) != 0)
      return fail(hidden_folder_error(trash_dir(workspace), err));
    if (err != EXDEV) return fail(fs::os_error_text(err));
    // Another file system: copy, then remove the original. A file whose removal fails stays where it
    // was and its copy goes; a folder's copy is kept, since part of the original may already be gone.
    const stdfs::path copy = fs::path_in(trash.get(), trash_name);
    TRY_VOID(copy_entry(path, copy, err));
    struct stat st;
    bool folder = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    std::error_code ec;
    if (folder)
      stdfs::remove_all(path, ec);
    else
      stdfs::remove(path, ec);
    if (ec) {
      if (!folder) remove_entry(copy);
      return fail(fs::os_error_text(ec));
    }
    return dest;
  }
}

}  // namespace

Result<stdfs::path> move_to_trash(const stdfs::path& workspace, const stdfs::path& path) {
  return move_entry_to_trash(workspace, AT_FDCWD, path.native(), path);
}

Result<stdfs::path> move_to_trash_at(const stdfs::path& workspace, int dir, const std::string& name) {
  return move_entry_to_trash(workspace, dir, name, fs::path_in(dir, name));
}

stdfs::path sandbox_path(const WorkspaceContext& context, std::string_view rel) {
  // Joined piece by piece: a leading "/" must not replace the out folder, and an empty rel names the
  // out folder itself rather than "out/".
  stdfs::path path = sandbox_out_dir(context);
  std::size_t start = 0;
  while (start <= rel.size()) {
    std::size_t slash = rel.find('/', start);
    std::string_view piece =
        rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!piece.empty()) path /= std::string(piece);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return path;
}

stdfs::path trash_dir(const stdfs::path& workspace) {
  return hidden_dir(workspace) / "trash";
}

std::string next_trash_name(const stdfs::path& moved) {
  std::string prefix = fmt::format("{}-{}_", now_unix_ms(), trash_counter.fetch_add(1));
  return prefix + cut_utf8(last_component(moved), kMaxNameBytes - prefix.size());
}

std::optional<FileStamp> file_stamp(const stdfs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                   static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace kestrune::session
