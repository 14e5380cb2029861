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
#include "session/review_detail.hpp"
#include "session/temp_journal.hpp"
#include "session/unfinished_calls.hpp"
#include "state/app_state.hpp"
#include "workspace/paths.hpp"

namespace kestrune::session {

using namespace detail;

namespace {
constexpr const char* kRunning = "дождитесь окончания задачи перед приёмкой её файлов";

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

// For an entry (its raw names) that lies in a closed folder of another user's, the text that names
// the outermost such folder; none otherwise.
std::optional<std::string> in_foreign_folder(const WorkspaceContext& context,
                                             const std::vector<std::string>& pieces) {
  if (auto text = foreign_out_problem(context)) return text;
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

}  // namespace detail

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
