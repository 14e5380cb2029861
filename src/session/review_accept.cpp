// Accepting prepared files: each is placed at its destination so that the user's old file is never
// out of both places.
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/fs.hpp"
#include "session/hidden_folder.hpp"
#include "session/review.hpp"
#include "session/review_detail.hpp"
#include "session/temp_journal.hpp"
#include "workspace/paths.hpp"

namespace kestrune::session {

using namespace detail;

namespace {

constexpr const char* kFolderOverFile = "нельзя заменить папку файлом при приёмке";
constexpr const char* kFolderThere =
    ": на месте файла лежит папка «{}». Переименуйте или уберите ту папку и примите снова, или отклоните "
    "этот файл.";
constexpr const char* kForeignFile =
    "файл «{}», который заменит принятый, {}, и читать его программе нельзя: его прежнюю версию не сохранить "
    "в корзине, а без этого программа его не заменяет. Верните файл себе командой {} и примите снова, или "
    "отклоните этот файл.";
constexpr const char* kFileOnTheWay =
    "на месте папки «{}» лежит файл, и файл некуда положить. Переименуйте или уберите тот файл и примите "
    "снова, или отклоните этот.";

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

// The common case of a batch, done with the folders it holds open: a regular prepared file (`found`,
// in a folder the batch holds) for the destination `below`, reached from the out folder without a
// link, moved into a destination folder reached from its canonical
// base without a link, onto nothing or onto a regular file (kept in the trash first, as a hard link,
// so the old file is never out of both places; the move that replaces it is one rename). The path
// rules judge such a path on disk exactly as this walk finds it, so the answer is the one the full
// steps give. Until the file moves, nothing changes but the destination's missing folders, which the
// full steps create too; whenever the case is not this one, false, with nothing changed, and the
// full steps give the answer and the text of every refusal.
bool place_directly(ReviewBatch& batch, const Found& found, const workspace::BelowBase& below) {
  if (below.pieces.empty() || !S_ISREG(found.st.st_mode)) return false;
  const std::vector<std::string>& dest = below.pieces;
  const std::size_t dest_depth = dest.size() - 1;
  // No piece is named like the hidden folder, but the folder may still lie in it when the hidden
  // folder is a link or a connected folder holds the workspace.
  if (auto hidden = batch.bases.hidden()) {
    stdfs::path folder = below.base;
    for (std::size_t i = 0; i < dest_depth; ++i) folder /= dest[i];
    if (workspace::path_inside(folder, *hidden)) return false;
  }

  // The entry as just found, in its folder that the batch holds (reached without a link).
  const int from = found.dir.get();
  const char* name = found.name.c_str();
  struct stat st;
  int to = batch.folders.open(below.base, dest, dest_depth, true);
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

// The user's file at `dest` when it is another user's and closed to us, so that its old version can be
// kept neither as a second name nor as a copy: the text that names it, its owner and the command that
// gives it back; none otherwise.
std::optional<std::string> foreign_closed_file(const stdfs::path& dest) {
  struct stat st;
  if (::lstat(dest.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid == ::geteuid())
    return std::nullopt;
  if (::faccessat(AT_FDCWD, dest.c_str(), R_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0) return std::nullopt;
  if (fs::taken_back_by_owner_only(dest))
    return "файл «" + fs::shown_name(dest.native()) + "», который заменит принятый, " +
           fs::foreign_owner_words(st.st_uid) +
           ", и читать его программе нельзя: его прежнюю версию не сохранить в корзине, а без этого программа "
           "его не заменяет. " +
           fs::give_back_words(dest, false) + " — или отклоните этот файл.";
  return fmt::format(kForeignFile, fs::shown_name(dest.native()), fs::foreign_owner_words(st.st_uid),
                     fs::give_back_command(dest));
}

// The folder a destination (raw names) lies in as the user knows it, for the text of a full disk:
// the connected folder of an "@projects/ID/..." entry, else the workspace.
fs::WritePlace place_of(const WorkspaceContext& context, const std::vector<std::string>& pieces) {
  if (pieces.size() > 2 && pieces[0] == workspace::kProjectsRoot) {
    if (auto project = find_project(context.projects, pieces[1])) return {fs::Place::kProject, project->path};
  }
  return {fs::Place::kWorkspace, context.root};
}

// Accepting the entry `found`, addressed exactly: every refusal names it.
Result<std::optional<std::string>> accept_found(ReviewBatch& batch, const Found& found) {
  const WorkspaceContext& context = batch.context();
  const std::string shown = fs::shown_name(found.raw);
  if (std::string problem = problem_of(found.st); !problem.empty()) return fail(about(shown, problem));
  if (int err = folder_error(found)) return fail(about(shown, unreadable_problem(err)));
  if (S_ISDIR(found.st.st_mode) && closed_foreign_folder(found.dir.get(), found.name, found.st))
    return fail(about(shown, foreign_problem(found.st)));
  // Where it goes: the raw names as pieces below their base, judged by the workspace path rules.
  // Names that they refuse, or a project not connected, can be placed nowhere: the text says what
  // the user can do, as the listing's `problem` does.
  const std::vector<std::string> pieces = pieces_of(found.raw);
  if (auto problem = destination_problem(context, pieces, shown)) return fail(about(shown, *problem));
  auto below = workspace::raw_below_base(batch.bases, pieces, shown);
  if (!below) return fail(about(shown, below.error()));
  if (auto deep = too_deep(*below)) return fail(about(shown, *deep));
  const bool file = S_ISREG(found.st.st_mode);
  // A folder on the way the user may not write into: said as the listing says it, before any step.
  if (file) {
    stdfs::path folder = below->base;
    for (std::size_t i = 0; i + 1 < below->pieces.size(); ++i) folder /= below->pieces[i];
    if (auto text = no_rights_on_the_way(folder)) return fail(about(shown, *text));
  }
  if (file && place_directly(batch, found, *below)) return Skipped{shown};
  // The full steps: the destination as the path rules find it on disk, then the move.
  auto dest = workspace::check_below_base(batch.bases, *below);
  if (!dest) {
    // Said with the link that leads out or nowhere, as the listing says it.
    if (auto text = reach_problem(batch.bases, *below)) return fail(about(shown, *text));
    return fail(about(shown, dest.error()));
  }
  struct stat dst;
  if (::stat(dest->c_str(), &dst) == 0 && S_ISDIR(dst.st_mode))
    return fail(about(shown, kFolderOverFile + fmt::format(kFolderThere, fs::shown_name((*dest).native()))));
  // A folder is no prepared file: its files are listed one by one.
  if (!file) return Skipped{};
  // The folders on the way are made below the base only: a workspace gone from its place (renamed
  // away, its disk unplugged) meanwhile is said, never made again at its old path.
  if (struct stat base; ::stat(below->base.c_str(), &base) != 0 || !S_ISDIR(base.st_mode))
    return fail(about(shown, workspace_gone_text(below->base)));
  if (auto made = fs::create_dirs(dest->parent_path()); !made) {
    // A file standing where the destination needs a folder is named, with what the user can do.
    for (stdfs::path part = dest->parent_path(); !part.empty() && part != part.parent_path();
         part = part.parent_path()) {
      struct stat st;
      if (::lstat(part.c_str(), &st) != 0) continue;
      if (!S_ISDIR(st.st_mode) && !(S_ISLNK(st.st_mode) && stdfs::is_directory(part)))
        return fail(about(shown, fmt::format(kFileOnTheWay, fs::shown_name(part.native()))));
      break;
    }
    if (auto text = no_rights_on_the_way(dest->parent_path())) return fail(about(shown, *text));
    return fail(about(shown, fs::with_place(made.error(), place_of(context, pieces))));
  }
  // Named by its path, which the journal of a staged copy can keep; one too long for the system is
  // reached through its folder.
  stdfs::path prepared = sandbox_path(context, found.raw);
  if (prepared.native().size() >= PATH_MAX) prepared = fs::path_in(found.dir.get(), found.name);
  if (auto placed = place_file(context.root, prepared, *dest); !placed) {
    if (auto text = in_foreign_folder(context, pieces)) return fail(about(shown, *text));
    if (auto text = no_rights_on_the_way(dest->parent_path())) return fail(about(shown, *text));
    if (auto text = foreign_closed_file(*dest)) return fail(about(shown, *text));
    return fail(about(shown, fs::with_place(placed.error(), place_of(context, pieces))));
  }
  return Skipped{shown};
}

}  // namespace

Result<std::optional<std::string>> accept_prepared_file(const WorkspaceContext& context,
                                                        std::string_view item) {
  ReviewBatch batch(context);
  return accept_prepared_file(batch, item);
}

Result<std::optional<std::string>> accept_prepared_file(ReviewBatch& batch, std::string_view item) {
  // Only an entry's address as listed names it; the entry is found through the folders the batch
  // already holds, not again from the workspace.
  auto raw = raw_of_address(item);
  if (!raw) return Skipped{};
  auto found = find_held_entry(batch, *raw);
  if (!found) return Skipped{};
  return accept_found(batch, *found);
}

}  // namespace kestrune::session
