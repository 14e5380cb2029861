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
#include <unordered_map>

#include "platform/fs.hpp"
#include "platform/shown_cut.hpp"
#include "session/entry_state.hpp"
#include "session/event_id.hpp"
#include "session/hidden_folder.hpp"
#include "session/review_detail.hpp"
#include "session/temp_journal.hpp"
#include "session/unfinished_calls.hpp"
#include "state/app_state.hpp"
#include "workspace/paths.hpp"
#include "workspace/project_folder.hpp"

namespace kestrune::session {

using namespace detail;

namespace {
constexpr const char* kRunning = "Дождитесь окончания задачи перед приёмкой её файлов";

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
constexpr const char* kNotWaiting =
    "«{}»: этот файл больше не ждёт проверки — в списке «Файлы на проверке» его уже нет: возможно, его "
    "приняли или отклонили раньше.";
constexpr const char* kOneDestination =
    "«{}» и «{}» легли бы в одно и то же место: {}. Ни один из них не принят. Примите их по одному (второй "
    "заменит первый, а первый останется в корзине) или отклоните один из них.";
constexpr const char* kManyDestinations =
    "Файлы легли бы по нескольку в одно и то же место (мест: {}), и ни один из них не принят. В каждой "
    "строке — "
    "файлы, которые легли бы в одно место, и это место:";
constexpr const char* kManyDestinationsEnd =
    "Примите их по одному (следующий заменит предыдущий, а тот останется в корзине) или отклоните лишние.";
// Whether the project was ever connected is not known here: the text says only that it is not now. The
// project's id stands in the file's own path beside it.
constexpr const char* kProjectGone =
    "проект не подключён: среди подключённых папок нет проекта, для которого готовили этот файл, и куда "
    "положить его, программа не знает. Подключите папку этого проекта или отклоните файл.";
constexpr const char* kProjectsPlace =
    "нельзя принять «@projects»: в путях это имя означает подключённые папки, поэтому положить его в рабочую "
    "папку нельзя. Такой файл можно только отклонить.";
// The path rules' own text first, then the link and where it leads.
constexpr const char* kLinkOut =
    "{}: на пути к месту файла лежит ссылка «{}», которая ведёт за пределы папки «{}» — в «{}». Программа не "
    "кладёт файлы через такие ссылки: уберите ссылку (или положите на её место папку) и примите снова; иначе "
    "этот файл можно только отклонить.";
constexpr const char* kLinkNowhere =
    "На пути к месту файла лежит ссылка «{}», которая ведёт в несуществующее место «{}» ({}). Уберите или "
    "исправьте ссылку и примите снова; иначе этот файл можно только отклонить.";
constexpr const char* kPlaceRefused = "{}: место файла «{}». Такой файл можно только отклонить.";
constexpr const char* kTooDeep =
    "Место файла «{}» длиннее, чем система принимает за раз ({} байт при пределе {}): положить туда файл "
    "программа не может. Такой файл можно только отклонить.";
// The deepest folder on the way that the user may not write into: whose it is and what opens it.
constexpr const char* kNoRightsForeign =
    "нет прав на запись в папку «{}»: она {}. Верните её себе командой в терминале: {} — и примите снова, "
    "или отклоните этот файл.";
constexpr const char* kNoRightsOwn =
    "нет прав на запись в папку «{}»: она закрыта для вас (права {:03o}). Откройте её командой в терминале: "
    "chmod u+rwx {} — и примите снова, или отклоните этот файл.";
constexpr const char* kNoRightsSystem =
    "нет прав на запись в папку «{}»: она ваша и права {:03o} это позволяют, но запись запретила система "
    "(атрибут или правило доступа). Снимите запрет и примите снова, или отклоните этот файл.";
constexpr const char* kInForeign =
    "лежит в папке другого пользователя «{}», из которой программа не может убрать файлы по одному. "
    "Отклоните эту папку целиком.";

}  // namespace

namespace detail {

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

// An address is read as every shown name is read back (fs::raw_of_shown), so the address the listing
// gave, and one kept in an older log, lead to the entry they were written for; never a NUL
// (fs::raw_of_shown refuses one, as a byte or as \x00).
std::optional<std::string> raw_of_address(std::string_view item) {
  if (item.empty()) return std::nullopt;
  auto raw = fs::raw_of_shown(item);
  if (!raw) return std::nullopt;
  return std::move(*raw);
}

std::string shown_item(std::string_view item) {
  // Short: an address may be far longer than one path, and a refusal never repeats it whole.
  return fs::typed_text_cut(item);
}

// Names only: no "." or ".." part, nothing empty, no NUL byte (the system would end the name there).
bool plain_names(std::string_view raw, const std::vector<std::string>& pieces) {
  if (raw.empty() || raw.find('\0') != std::string_view::npos) return false;
  for (const auto& piece : pieces) {
    if (piece.empty() || piece == "." || piece == "..") return false;
  }
  return true;
}

std::optional<Found> find_held_entry(ReviewBatch& batch, std::string_view raw) {
  std::vector<std::string> pieces = pieces_of(raw);
  if (!plain_names(raw, pieces)) return std::nullopt;
  const auto& out = batch.out_folder();
  const int top = batch.out_fd();
  if (!out || top < 0) return std::nullopt;
  // Descriptors of earlier items may go now; this one's stays valid until the next item.
  batch.folders.make_room();
  const int dir = batch.folders.open(*out, pieces, pieces.size() - 1, false, top);
  if (dir < 0) return std::nullopt;
  Found found{std::string(raw), EntryFolder(dir), pieces.back(), {}};
  if (!fs::stat_at(dir, found.name, found.st)) return std::nullopt;
  return found;
}

std::optional<std::string> destination_problem(
    const WorkspaceContext& context, const std::vector<std::string>& pieces, std::string_view shown,
    std::unordered_map<std::string, std::optional<std::string>>* projects_seen) {
  if (pieces.size() == 1 && pieces[0] == workspace::kProjectsRoot) return std::string(kProjectsPlace);
  if (pieces.size() > 1 && pieces[0] == workspace::kProjectsRoot) {
    auto project = find_project(context.projects, pieces[1]);
    if (!project) return std::string(kProjectGone);
    // Its folder gone from its place (moved, its disk unplugged): the file waits until it is back.
    const auto ask = [&] { return workspace::project_folder_problem(*project, workspace::ProjectUse::Accept); };
    std::optional<std::string> why;
    if (!projects_seen)
      why = ask();
    else if (auto seen = projects_seen->find(project->id); seen != projects_seen->end())
      why = seen->second;
    else
      why = projects_seen->emplace(project->id, ask()).first->second;
    if (why) return why;
  }
  auto split = workspace::split_raw_names(context, pieces, shown);
  if (!split) return split.error() + kOnlyReject;
  return std::nullopt;
}

// The entry that the raw names `raw` lead to below the context's out folder, no link followed on the
// way (a name through a link names no entry), or none. Names only: no "." or ".." part, nothing
// empty, nothing absolute.
std::optional<Found> find_entry(const WorkspaceContext& context, std::string_view raw) {
  std::vector<std::string> pieces = pieces_of(raw);
  if (!plain_names(raw, pieces)) return std::nullopt;
  fs::Fd out = kept_folder_fd(context.root, sandbox_out_dir(context), FolderUse::kRead);
  if (!out) return std::nullopt;
  std::string parent;
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) (parent.empty() ? parent : parent += '/') += pieces[i];
  Found found{std::string(raw), EntryFolder(open_below(out.get(), parent)), pieces.back(), {}};
  if (!found.dir || !fs::stat_at(found.dir.get(), found.name, found.st)) return std::nullopt;
  return found;
}

// As the walk judges a folder: one that cannot be opened, or that shows names but nothing about them.
int folder_error(const Found& found) {
  if (!S_ISDIR(found.st.st_mode)) return 0;
  fs::Fd opened = open_below(found.dir.get(), found.name);
  // Read through this descriptor itself: a folder that may not be searched cannot be reopened as ".".
  DIR* dir = opened ? ::fdopendir(opened.get()) : nullptr;
  if (dir == nullptr) return errno == ENOENT ? 0 : errno;
  const int fd = opened.release();
  int err = 0;
  while (dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    struct stat st;
    if (name == "." || name == "..") continue;
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno != ENOENT) {
      err = errno;
      break;
    }
  }
  ::closedir(dir);
  return err;
}

// For an entry (its raw names) that lies in a closed folder of another user's, the text that names
// the outermost such folder; none otherwise.
std::optional<std::string> in_foreign_folder(const WorkspaceContext& context,
                                             const std::vector<std::string>& pieces) {
  if (auto text = foreign_out_problem(context)) return text;
  fs::Fd out = kept_folder_fd(context.root, sandbox_out_dir(context), FolderUse::kRead);
  if (!out) return std::nullopt;
  std::string rel;
  // Each folder opened from the one before it by its name: opened from the top by its whole way, a deep
  // entry cost the square of its depth.
  fs::Fd dir = open_below(out.get(), rel);
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    struct stat st;
    if (!dir || !fs::stat_at(dir.get(), pieces[i], st)) break;
    (rel.empty() ? rel : rel += '/') += pieces[i];
    if (closed_foreign_folder(dir.get(), pieces[i], st)) return fmt::format(kInForeign, fs::shown_name(rel));
    dir = fs::open_dir_beneath(dir.get(), pieces[i], false);
  }
  return std::nullopt;
}

std::optional<std::string> no_rights_on_the_way(stdfs::path place) {
  // Walked up as text, cut at its last "/": a path object taken apart into its parts at every step
  // made a deep folder that is not there yet cost the square of its depth.
  std::string folder = std::move(place).native();
  for (bool more = !folder.empty(); more;) {
    // Asked first whether it takes entries: a folder that does (nearly every one) costs one look, and
    // what stands in the way is looked at only when it does not.
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0) break;
    const int refused = errno;
    struct stat st;
    // Not there (a folder accepting makes): the one above is asked; stat would say the same.
    if (refused == ENOENT || refused == ENOTDIR || ::stat(folder.c_str(), &st) != 0) {
      const std::size_t slash = folder.rfind('/');
      more = slash != std::string::npos && folder != "/";
      if (more) folder.resize(slash == 0 ? 1 : slash);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) break;
    if (refused != EACCES && refused != EPERM) break;  // a read-only disk, say: accepting names it itself
    const std::string shown = fs::shown_name(folder);
    if (fs::taken_back_by_owner_only(folder))
      return "нет прав на запись в папку «" + shown + "»: она " + fs::foreign_owner_words(st.st_uid) + ". " +
             fs::give_back_words(folder, true) + " — и примите снова, или отклоните этот файл.";
    if (st.st_uid != ::geteuid())
      return fmt::format(kNoRightsForeign, shown, fs::foreign_owner_words(st.st_uid),
                         fs::give_back_command(folder));
    if ((st.st_mode & 0300) != 0300)
      return fmt::format(kNoRightsOwn, shown, st.st_mode & 07777, fs::shell_quoted(folder));
    return fmt::format(kNoRightsSystem, shown, st.st_mode & 07777);
  }
  return std::nullopt;
}

std::optional<std::string> too_deep(const workspace::BelowBase& below) {
  std::size_t size = below.base.native().size();
  for (const auto& piece : below.pieces) size += 1 + piece.size();
  if (size < PATH_MAX) return std::nullopt;
  // The place is named by its start and its file; the whole would fill the screen.
  stdfs::path start = below.base;
  for (std::size_t i = 0; i < below.pieces.size() && start.native().size() < 120; ++i)
    start /= below.pieces[i];
  return fmt::format(kTooDeep, fs::shown_name(start.native()) + "/…/" + fs::shown_name(below.pieces.back()),
                     size, PATH_MAX - 1);
}

std::optional<std::string> reach_problem(workspace::BaseFolders& bases, const workspace::BelowBase& below) {
  if (auto deep = too_deep(below)) return deep;
  auto checked = workspace::check_below_base(bases, below);
  if (checked) return std::nullopt;
  // The link on the way that makes it so, named with where it leads.
  stdfs::path at = below.base;
  for (const auto& piece : below.pieces) {
    at /= piece;
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0) break;
    if (!S_ISLNK(st.st_mode)) continue;
    std::string held(PATH_MAX, '\0');
    const ssize_t n = ::readlink(at.c_str(), held.data(), held.size());
    held.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    struct stat to;
    if (::stat(at.c_str(), &to) != 0) {
      const int err = errno;
      return fmt::format(kLinkNowhere, fs::shown_name(at.native()), fs::shown_name(held),
                         fs::os_error_text(err));
    }
    auto real = workspace::canonical_path(at);
    if (real && !workspace::path_inside(*real, below.base))
      return fmt::format(kLinkOut, checked.error(), fs::shown_name(at.native()),
                         fs::shown_name(below.base.native()), fs::shown_name(real->native()));
    if (!real) break;
  }
  stdfs::path place = below.base;
  for (const auto& piece : below.pieces) place /= piece;
  return fmt::format(kPlaceRefused, checked.error(), fs::shown_name(place.native()));
}

}  // namespace detail

json::Ordered review_item_value(const ReviewItem& item) {
  json::Ordered value = json::Ordered::object();
  value["rel"] = item.rel;
  value["abs"] = item.abs;
  value["size"] = item.size;
  value["overwrites"] = item.overwrites;
  value["target"] = item.target;
  if (!item.problem.empty()) value["problem"] = item.problem;
  if (item.problem_is_destination) value["destination_problem"] = true;
  return value;
}

std::vector<ReviewItem> collect_review_items(const WorkspaceContext& context) {
  std::vector<ReviewItem> items;
  // Files a call was writing when the program died are not offered as whole ones.
  recover_unfinished_calls(context);
  workspace::BaseFolders bases(context);
  // Whether the folder a file goes into can be reached, by the raw names of its prepared folder: the
  // files of one folder share the answer, so each folder is looked at once.
  std::unordered_map<std::string, std::optional<std::string>> folders;
  // And each connected folder a file goes into, looked at once.
  std::unordered_map<std::string, std::optional<std::string>> projects_seen;
  // Why the file (a regular one) cannot be placed at `target`, judged on disk as accepting judges it;
  // `overwrites` tells whether something lies there.
  auto placing_problem = [&](const Entry& e, const std::vector<std::string>& pieces, const std::string& rel,
                             const stdfs::path& target, bool& overwrites) -> std::optional<std::string> {
    if (auto refused = destination_problem(context, pieces, rel, &projects_seen)) return refused;
    auto below = workspace::raw_below_base(bases, pieces, rel);
    if (!below) return std::nullopt;  // a connected folder gone: accepting says so with its own text
    if (auto deep = too_deep(*below)) return deep;
    const std::size_t slash = e.rel.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : e.rel.substr(0, slash);
    auto at = folders.find(folder);
    if (at == folders.end()) {
      workspace::BelowBase up{below->base, below->pieces};
      up.pieces.pop_back();
      auto problem = reach_problem(bases, up);
      if (!problem) {
        stdfs::path place = up.base;
        for (const auto& piece : up.pieces) place /= piece;
        problem = no_rights_on_the_way(place);
      }
      at = folders.emplace(folder, std::move(problem)).first;
    }
    if (at->second) return at->second;
    struct stat st;
    if (::lstat(target.c_str(), &st) != 0) return std::nullopt;
    overwrites = true;
    // The file's own place may be a link too: followed, it must stay in its folder and lead somewhere.
    if (!S_ISLNK(st.st_mode)) return std::nullopt;
    overwrites = ::stat(target.c_str(), &st) == 0;
    auto refused = reach_problem(bases, *below);
    if (refused) overwrites = false;
    return refused;
  };
  auto add = [&](const Entry& e, std::string problem) {
    // The destination from the raw names, each one name there: a backslash is part of a name.
    stdfs::path target = resolve_scoped_path(context, e.rel);
    std::string rel = fs::shown_name(e.rel);
    bool overwrites = false, at_destination = false;
    const std::vector<std::string> pieces = pieces_of(e.rel);
    if (problem.empty() && S_ISREG(e.st.st_mode)) {
      if (auto refused = placing_problem(e, pieces, rel, target, overwrites)) {
        problem = std::move(*refused);
        at_destination = true;
        // It goes nowhere, so it replaces nothing.
        overwrites = false;
      }
    } else {
      if (problem.empty()) {
        if (auto refused = destination_problem(context, pieces, rel, &projects_seen)) problem = std::move(*refused);
      }
      struct stat st;
      overwrites = ::stat(target.c_str(), &st) == 0;
    }
    // "@projects" itself, or a project that is not connected, has no place: the path would otherwise
    // name the workspace's own entry of that name.
    const bool nowhere = !pieces.empty() && pieces[0] == workspace::kProjectsRoot &&
                         (pieces.size() == 1 || !find_project(context.projects, pieces[1]));
    if (nowhere) overwrites = false;
    items.push_back(ReviewItem{
        .rel = std::move(rel),
        .abs = fs::shown_name(e.path),
        .size = static_cast<std::uint64_t>(e.st.st_size),
        .overwrites = overwrites,
        .target = nowhere ? std::string() : fs::shown_name(target.native()),
        .problem = std::move(problem),
        .problem_is_destination = at_destination,
        .path = stdfs::path(e.path),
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
        if (S_ISREG(e.st.st_mode) &&
            fs::is_temp_file_name(std::string_view(e.path).substr(e.path.rfind('/') + 1)))
          return;
        add(e, problem_of(e.st));
      },
      [&](const Entry& folder, int err) { add(folder, unreadable_problem(err)); });
  if (auto text = items.empty() ? std::nullopt : foreign_out_problem(context)) {
    for (auto& item : items)
      if (item.problem.empty()) item.problem = *text;
  }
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
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        kept_folder_fd(context().root, dir, FolderUse::kRead)) {
      if (auto canon = workspace::canonical_path(dir)) *out_ = std::move(*canon);
    }
  }
  return *out_;
}

int ReviewBatch::out_fd() {
  if (!out_fd_) out_fd_ = kept_folder_fd(context().root, sandbox_out_dir(context()), FolderUse::kRead);
  return out_fd_->get();
}

ReviewBatch::~ReviewBatch() {
  if (trash_ && *trash_ >= 0) ::close(*trash_);
}

int ReviewBatch::trash_folder() {
  if (!trash_) {
    trash_ = kept_folder_fd(context().root, trash_dir(context().root), FolderUse::kMake).release();
  }
  return *trash_;
}

namespace {

using OneItem = Result<std::optional<std::string>> (*)(ReviewBatch&, std::string_view);

// Where an accepted entry would land, in a form two entries share exactly when they land on one
// place: the deepest folder on the way that exists (links followed, as the move will reach it), by
// its device and inode, then the names below it. A link on the way that leads nowhere yet is followed
// by what it holds: a folder that an earlier item of the batch makes there opens it to a later one.
// Folders are looked at once for the whole batch.
class Landing {
 public:
  std::string key(const workspace::BelowBase& below) { return key_of(below.base.native(), below.pieces, 0); }

 private:
  // A folder on the way: its device and inode when it is one, else what a link there holds.
  struct Seen {
    std::optional<std::string> id;
    std::optional<std::string> link;
  };

  std::string key_of(const std::string& base, const std::vector<std::string>& pieces, int hops) {
    for (std::size_t k = pieces.size(); k-- > 0;) {
      std::string folder = base;
      for (std::size_t i = 0; i < k; ++i) (folder.ends_with('/') ? folder : folder += '/') += pieces[i];
      const Seen& seen = look(folder);
      if (seen.id) {
        std::string key = *seen.id;
        for (std::size_t i = k; i < pieces.size(); ++i) (key += '/') += pieces[i];
        return key;
      }
      if (seen.link && hops < kMaxHops) {
        stdfs::path target(*seen.link);
        if (target.is_relative()) target = stdfs::path(folder).parent_path() / target;
        std::vector<std::string> names;
        for (const auto& part : target.lexically_normal().relative_path())
          if (!part.empty()) names.push_back(part.native());
        names.insert(names.end(), pieces.begin() + static_cast<std::ptrdiff_t>(k), pieces.end());
        return key_of("/", names, hops + 1);
      }
    }
    return base;
  }

  const Seen& look(const std::string& folder) {
    auto it = folders_.find(folder);
    if (it != folders_.end()) return it->second;
    Seen seen;
    struct stat st;
    if (::stat(folder.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) seen.id = fmt::format("{}:{}", st.st_dev, st.st_ino);
    } else if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      std::string held(PATH_MAX, '\0');
      const ssize_t n = ::readlink(folder.c_str(), held.data(), held.size());
      if (n > 0 && static_cast<std::size_t>(n) < held.size())
        seen.link = held.substr(0, static_cast<std::size_t>(n));
    }
    return folders_.emplace(folder, std::move(seen)).first->second;
  }

  // As many links as the system follows on one path.
  static constexpr int kMaxHops = 40;
  std::unordered_map<std::string, Seen> folders_;
};

// One look at the items of a batch before any is handled: the first item that names no entry
// waiting in review (a stale one, or any text that is not an address as listed) and, when accepting,
// the items that would land where an earlier one does. With `first`, the look stops at the first of
// either.
struct BatchLook {
  std::optional<std::string> stale;
  std::vector<ReviewClash> clashes;
};

BatchLook look_at_batch(ReviewBatch& batch, const std::vector<std::string>& items, bool accepting,
                        bool first) {
  BatchLook look;
  Landing landing;
  std::unordered_map<std::string, std::pair<std::string, stdfs::path>> landed;  // key: first address, place
  for (const auto& item : items) {
    auto raw = raw_of_address(item);
    std::optional<Found> found;
    if (raw) found = accepting ? find_held_entry(batch, *raw) : find_entry(batch.context(), *raw);
    const bool scrap = found && S_ISREG(found->st.st_mode) && fs::is_temp_file_name(found->name);
    // A folder waits in review only as the listing offers it, whole; one the listing walks is no item.
    const bool walked = found && S_ISDIR(found->st.st_mode) &&
                        !closed_foreign_folder(found->dir.get(), found->name, found->st) &&
                        folder_error(*found) == 0;
    if (!found || scrap || walked) {
      if (!look.stale) look.stale = item;
      if (first) return look;
      continue;
    }
    if (!accepting || !S_ISREG(found->st.st_mode)) continue;
    const std::vector<std::string> pieces = pieces_of(*raw);
    if (destination_problem(batch.context(), pieces, item)) continue;
    auto below = workspace::raw_below_base(batch.bases, pieces, item);
    if (!below) continue;  // said when the item's turn comes
    auto [at, fresh] = landed.try_emplace(landing.key(*below), item, stdfs::path());
    if (fresh) {
      stdfs::path place = below->base;
      for (const auto& piece : below->pieces) place /= piece;
      at->second.second = std::move(place);
      continue;
    }
    if (at->second.first == item) continue;  // the same entry twice is handled once, then skipped
    look.clashes.push_back(ReviewClash{
        at->second.first, item,
        fmt::format(kOneDestination, at->second.first, item, fs::shown_name(at->second.second.native())),
        fs::shown_name(at->second.second.native())});
    if (first) return look;
  }
  return look;
}

// Every clash of a batch in one text: the entries that would land on each place, each place once.
std::string clashes_text(const std::vector<ReviewClash>& clashes) {
  if (clashes.size() == 1) return clashes.front().text;
  // Grouped by the first entry of each place, in the order the batch names them.
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  std::unordered_map<std::string, std::size_t> at;
  for (const auto& clash : clashes) {
    auto [it, fresh] = at.try_emplace(clash.first, groups.size());
    if (fresh) groups.push_back({clash.place, {clash.first}});
    groups[it->second].second.push_back(clash.second);
  }
  std::string text = fmt::format(kManyDestinations, groups.size());
  for (const auto& [place, names] : groups) {
    std::string line;
    for (std::size_t i = 0; i < names.size(); ++i)
      line += (i == 0 ? "" : i + 1 == names.size() ? " и " : ", ") + fmt::format("«{}»", names[i]);
    text += "\n" + line + " → " + place;
  }
  return text + "\n" + kManyDestinationsEnd;
}

Status check_batch(ReviewBatch& batch, const std::vector<std::string>& items, bool accepting) {
  // The whole batch is looked at: every pair that would land on one place is said at once.
  // A NUL, raw or escaped, is refused by the reader itself, as every door that reads a shown name
  // refuses it: it is no address that merely no longer waits.
  for (const auto& item : items) TRY_VOID(fs::raw_of_shown(item, "Недопустимый путь: "));
  BatchLook look = look_at_batch(batch, items, accepting, false);
  if (look.stale) return fail(fmt::format(kNotWaiting, shown_item(*look.stale)));
  if (!look.clashes.empty()) return fail(clashes_text(look.clashes));
  return {};
}

Result<std::vector<std::string>> handle_items(const WorkspaceContext& context,
                                              const std::vector<std::string>& items,
                                              std::vector<std::string>* handled, OneItem one,
                                              bool accepting) {
  // One batch: each base folder is canonicalized once for all the items.
  ReviewBatch batch(context);
  TRY_VOID(check_batch(batch, items, accepting));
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
  return handle_items(context, items, handled, accept_prepared_file, true);
}

std::vector<ReviewClash> landing_clashes(ReviewBatch& batch, const std::vector<std::string>& items) {
  return look_at_batch(batch, items, true, false).clashes;
}

Result<std::vector<std::string>> reject_items(const WorkspaceContext& context,
                                              const std::vector<std::string>& items,
                                              std::vector<std::string>* handled) {
  return handle_items(context, items, handled, reject_prepared_file, false);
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
  fs::Fd out = kept_folder_fd(context.root, sandbox_out_dir(context), FolderUse::kWrite);
  if (!out) return;
  for (const auto& [depth, rel] : folders) {
    const std::size_t slash = rel.rfind('/');
    fs::Fd parent =
        open_below(out.get(), slash == std::string::npos ? "" : std::string_view(rel).substr(0, slash));
    if (parent)
      ::unlinkat(parent.get(), rel.c_str() + (slash == std::string::npos ? 0 : slash + 1), AT_REMOVEDIR);
  }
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

std::optional<FileStamp> file_stamp(const stdfs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                   static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace kestrune::session
