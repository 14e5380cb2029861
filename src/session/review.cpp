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
constexpr std::size_t kMaxNameBytes = 255;
// Attempts at a trash name already taken (by another instance of the program in the same millisecond).
constexpr int kNameAttempts = 100;

std::atomic<std::uint64_t> trash_counter{0};

using Skipped = std::optional<std::string>;

struct Entry {
  stdfs::path path;
  std::string rel;  // below the walked folder, "/" between the raw names
  struct stat st;
  std::size_t depth;  // 1 for the folder's own entries
};

// Visits every entry below `root` once without following links; an entry or folder that cannot be
// read is left out. Iterative, so a deep tree cannot exhaust the stack. `root` lies in the hidden
// folder of `workspace`: it and every folder below are reached from the workspace without a link
// (open_hidden_fd, open_dir_beneath), so a link planted on the way leaves nothing to visit rather
// than a folder elsewhere.
template <class Visit>
void walk(const stdfs::path& workspace, const stdfs::path& root, Visit&& visit) {
  struct Folder {
    stdfs::path path;
    std::string rel;
    std::size_t depth;
  };
  fs::Fd top = open_hidden_fd(workspace, root, false);
  if (!top) return;
  std::vector<Folder> stack{{root, "", 0}};
  while (!stack.empty()) {
    Folder folder = std::move(stack.back());
    stack.pop_back();
    fs::Fd opened = fs::open_dir_beneath(top.get(), folder.rel, false);
    if (!opened) continue;
    const int fd = opened.get();
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) continue;
    opened.release();
    std::vector<Folder> subfolders;
    while (dirent* e = ::readdir(dir)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      Entry entry{folder.path / e->d_name,
                  folder.rel.empty() ? std::string(name) : folder.rel + "/" + std::string(name),
                  {},
                  folder.depth + 1};
      if (::fstatat(fd, e->d_name, &entry.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      visit(entry);
      if (S_ISDIR(entry.st.st_mode)) subfolders.push_back({entry.path, entry.rel, entry.depth});
    }
    ::closedir(dir);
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

// The folder of `prepared` (a path in the context's out folder), reached from the workspace without
// following a link at any part, and the entry's name in it; an invalid Fd when a link lies on the way
// or the folder is missing.
std::pair<fs::Fd, std::string> prepared_folder(const WorkspaceContext& context, const stdfs::path& prepared) {
  return {open_hidden_fd(context.root, prepared.parent_path(), false), prepared.filename().native()};
}

// What lies at `prepared`, its folder reached as prepared_folder does and the entry itself not
// followed: false when nothing does, or when the way there passes a link.
bool prepared_stat(const WorkspaceContext& context, const stdfs::path& prepared, struct stat& st) {
  auto [dir, name] = prepared_folder(context, prepared);
  return dir && fs::stat_at(dir.get(), name, st);
}

// A prepared file is one reached inside the out folder without passing a link, as the listing finds
// them; a name that leads through a link is not one, wherever the link leads, nor is anything when
// the out folder itself is a link or lies below one (the listing does not walk it either). `norm` is
// the tool path that names it.
bool inside_out_folder(ReviewBatch& batch, const stdfs::path& prepared, std::string_view norm) {
  const auto& out = batch.out_folder();
  // The out folder itself is not a file inside it.
  if (!out || norm.empty()) return false;
  return static_cast<bool>(prepared_folder(batch.context(), prepared).first);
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

// The common case of a batch, done with the folders it holds open: a regular prepared file reached
// from the out folder without a link, moved into a destination folder reached from its canonical
// base without a link, onto nothing or onto a regular file (kept in the trash first, as a hard link,
// so the old file is never out of both places; the move that replaces it is one rename). The path
// rules judge such a path on disk exactly as this walk finds it, so the answer is the one the full
// steps give. Until the file moves, nothing changes but the destination's missing folders, which the
// full steps create too; whenever the case is not this one, false, with nothing changed, and the
// full steps give the answer and the text of every refusal.
bool place_directly(ReviewBatch& batch, std::string_view norm) {
  if (norm.empty() || norm == workspace::kProjectsRoot) return false;
  const auto& out = batch.out_folder();
  if (!out) return false;
  auto below = workspace::split_below_base(batch.bases, norm);
  if (!below || below->pieces.empty()) return false;
  const std::vector<std::string> prepared = pieces_of(norm);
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

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr const char* kAmbiguousName =
    "имя «{}» подходит к нескольким подготовленным файлам: их имена различаются только символами, "
    "которые нельзя показать";

// The entries of `dir` (a folder in the context's out folder, reached from the workspace without a
// link) whose names are not valid UTF-8 and that the listing shows as `shown`.
std::vector<std::string> names_shown_as(const WorkspaceContext& context, const stdfs::path& dir,
                                        std::string_view shown) {
  std::vector<std::string> found;
  int fd = open_hidden_fd(context.root, dir, false).release();
  if (fd < 0) return found;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return found;
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!fs::valid_utf8(name) && fs::lossy_utf8(name) == shown) found.emplace_back(name);
  }
  ::closedir(d);
  return found;
}

// The listing shows a name that is not valid UTF-8 with replacement characters, and the page hands
// that text back. Such a piece names the entry of its folder in the out folder that is shown so, when
// there is exactly one; a path that exists as written (a name really holding U+FFFD) stays as it is,
// and so does one that matches nothing (nothing is prepared under it).
Result<std::string> prepared_name(const WorkspaceContext& context, std::string norm) {
  if (norm.find(kReplacement) == std::string::npos) return norm;
  struct stat st;
  if (prepared_stat(context, sandbox_path(context, norm), st)) return norm;
  stdfs::path dir = sandbox_out_dir(context);
  std::string raw;
  for (std::string& piece : pieces_of(norm)) {
    if (piece.find(kReplacement) != std::string::npos && !prepared_stat(context, dir / piece, st)) {
      auto found = names_shown_as(context, dir, piece);
      if (found.size() > 1) return fail(fmt::format(kAmbiguousName, piece));
      if (found.empty()) return norm;
      piece = std::move(found.front());
    }
    dir /= piece;
    if (!raw.empty()) raw += '/';
    raw += piece;
  }
  return raw;
}

// The path rules for one item, shared by accepting and rejecting: the form of the path, its project,
// then the prepared file's own name for a name that was shown with replacement characters.
Result<std::string> review_path(ReviewBatch& batch, std::string_view item) {
  std::string norm = TRY(workspace::normalize_tool_path(batch.bases, item));
  return prepared_name(batch.context(), std::move(norm));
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
  return value;
}

std::vector<ReviewItem> collect_review_items(const WorkspaceContext& context) {
  std::vector<ReviewItem> items;
  // Files a call was writing when the program died are not offered as whole ones.
  recover_unfinished_calls(context);
  walk(context.root, sandbox_out_dir(context), [&](const Entry& e) {
    // A write cut short by a crash leaves its temporary file here; it is nothing to review.
    if (!S_ISREG(e.st.st_mode) || fs::is_temp_file_name(e.path.filename().native())) return;
    std::string rel = e.rel;
    std::replace(rel.begin(), rel.end(), '\\', '/');
    stdfs::path target = resolve_scoped_path(context, rel);
    struct stat st;
    items.push_back(ReviewItem{
        .rel = fs::lossy_utf8(rel),
        .abs = fs::display(e.path),
        .size = static_cast<std::uint64_t>(e.st.st_size),
        .overwrites = ::stat(target.c_str(), &st) == 0,
        .target = fs::display(target),
    });
  });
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

Result<std::optional<std::string>> accept_prepared_file(ReviewBatch& batch, std::string_view item) {
  const WorkspaceContext& context = batch.context();
  // The workspace path rules: the form of the path, then where it leads on disk. The place found
  // there is the destination, so the path is looked at on disk once.
  std::string norm = TRY(review_path(batch, item));
  if (place_directly(batch, norm)) return Skipped{fs::lossy_utf8(norm)};
  std::optional<stdfs::path> dest = TRY(destination_of(batch, norm));
  stdfs::path prepared = sandbox_path(context, norm);
  struct stat pst;
  if (!prepared_stat(context, prepared, pst)) return Skipped{};
  if (!dest) return fail(kFolderOverFile);
  struct stat dst;
  if (::stat(dest->c_str(), &dst) == 0 && S_ISDIR(dst.st_mode)) return fail(kFolderOverFile);
  if (!S_ISREG(pst.st_mode) || !inside_out_folder(batch, prepared, norm)) return Skipped{};
  TRY_VOID(fs::create_dirs(dest->parent_path()));
  TRY_VOID(place_file(context.root, prepared, *dest));
  return Skipped{fs::lossy_utf8(norm)};
}

Result<std::optional<std::string>> reject_prepared_file(const WorkspaceContext& context,
                                                        std::string_view item) {
  ReviewBatch batch(context);
  return reject_prepared_file(batch, item);
}

Result<std::optional<std::string>> reject_prepared_file(ReviewBatch& batch, std::string_view item) {
  const WorkspaceContext& context = batch.context();
  // Resolved as for accepting, so a path that leads through a link out of its folder is refused
  // with the same text. Only a connected folder that cannot be found is let pass on the path's
  // form: no link below it can lead anywhere, and its prepared files could otherwise be neither
  // rejected nor accepted, nor the folder disconnected while they wait.
  std::string norm = TRY(review_path(batch, item));
  if (norm == workspace::kProjectsRoot || workspace::split_below_base(batch.bases, norm))
    TRY_VOID(destination_of(batch, norm));
  stdfs::path prepared = sandbox_path(context, norm);
  if (norm.empty() || !batch.out_folder()) return Skipped{};
  // Moved from its folder as reached without a link: a link on the way leaves nothing to move.
  auto [dir, name] = prepared_folder(context, prepared);
  struct stat st;
  if (!dir || !fs::stat_at(dir.get(), name, st)) return Skipped{};
  TRY_VOID(move_to_trash_at(context.root, dir.get(), name));
  return Skipped{fs::lossy_utf8(norm)};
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
  std::vector<std::pair<std::size_t, stdfs::path>> folders;
  walk(context.root, sandbox_out_dir(context), [&](const Entry& e) {
    if (S_ISDIR(e.st.st_mode)) folders.emplace_back(e.depth, e.rel);
  });
  std::stable_sort(folders.begin(), folders.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  // Removed relative to their parent, reached again without a link, as the walk found them.
  fs::Fd out = open_hidden_fd(context.root, sandbox_out_dir(context), false);
  for (const auto& [depth, rel] : folders) {
    fs::Fd parent = fs::open_dir_beneath(out.get(), rel.parent_path(), false);
    if (parent) ::unlinkat(parent.get(), rel.filename().c_str(), AT_REMOVEDIR);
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
