#include "workspace/paths.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/fd.hpp"
#include "platform/fs.hpp"
#include "platform/shown_cut.hpp"
#include "platform/text.hpp"
#include "session/review.hpp"

namespace kestrune::workspace {
namespace {

using Pieces = std::vector<std::string>;

constexpr std::string_view kProjectsPrefix = "@projects/";
constexpr std::string_view kHiddenName = ".kestrune";

constexpr const char* kNoAbsolutePart = "неверный абсолютный путь";
constexpr const char* kDotDot = "`..` запрещён: ";
constexpr const char* kBadPathAt = "недопустимый путь: ";
constexpr const char* kBadPath = "недопустимый путь";
constexpr const char* kFolderUnavailable = "папка недоступна: ";
constexpr const char* kNoPart = "неверный путь";
// Said as the write tool has always said a name too long: the system's own words first, then the
// name (and the path it is in), its length and the limit.
constexpr const char* kPathTooLong =
    "Слишком длинный путь: в нём {} байт, а система принимает пути не длиннее {} байт. Выбери путь короче.";
constexpr const char* kNameTooLong =
    "Слишком длинное имя файла «{}»{}: в нём {} байт, а файловая система принимает имена не длиннее {} байт. "
    "Выбери имя короче.";

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Splits at "/" and keeps empty pieces; the callers decide what an empty piece means.
std::vector<std::string_view> split_slash(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, slash - start));
    start = slash + 1;
  }
}

// Length of the white-space character at the start (or end) of `s`, 0 when there is none. Works on
// bytes that are not valid UTF-8 too: an internal caller may hand us a raw file-system path.
std::size_t white_at_front(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    std::string_view piece = s.substr(0, len);
    if (!fs::valid_utf8(piece)) continue;
    std::u32string c = text::decode(piece);
    return c.size() == 1 && text::is_unicode_whitespace(c[0]) ? len : 0;
  }
  return 0;
}

std::size_t white_at_back(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    std::string_view piece = s.substr(s.size() - len);
    if (!fs::valid_utf8(piece)) continue;
    std::u32string c = text::decode(piece);
    return c.size() == 1 && text::is_unicode_whitespace(c[0]) ? len : 0;
  }
  return 0;
}

std::string_view trim_white(std::string_view s) {
  while (std::size_t n = white_at_front(s)) s.remove_prefix(n);
  while (std::size_t n = white_at_back(s)) s.remove_suffix(n);
  return s;
}

// The components of a path, without empty and "." pieces; ".." is kept.
Pieces components(std::string_view native) {
  Pieces out;
  for (std::string_view p : split_slash(native)) {
    if (p.empty() || p == ".") continue;
    out.emplace_back(p);
  }
  return out;
}

// The base with the pieces below it, built as one text: appending piece by piece re-reads the growing
// path each time, which made a deep path cost the square of its length.
stdfs::path append(const stdfs::path& base, const Pieces& pieces) {
  std::string s = base.native();
  for (const auto& p : pieces) {
    if (s.empty() || s.back() != '/') s += '/';
    s += p;
  }
  return stdfs::path(std::move(s));
}

// The pieces of `path` below `base` when `path` lies inside it (component by component).
std::optional<Pieces> below(const Pieces& path, const Pieces& base) {
  if (path.size() < base.size()) return std::nullopt;
  for (std::size_t i = 0; i < base.size(); ++i) {
    if (path[i] != base[i]) return std::nullopt;
  }
  return Pieces(path.begin() + static_cast<std::ptrdiff_t>(base.size()), path.end());
}

struct Anchored {
  stdfs::path canonical;  // the deepest existing part, links resolved
  Pieces rest;            // what follows it and does not exist
};

// Goes down from `canonical` (a folder in canonical form, opened as `dir`) through `pieces` to the
// deepest part that exists, each part looked at in the folder before it with lstat's eyes, so that a
// link counts as existing even when it dangles. A part reached without passing a link is already in
// canonical form; at a link the system resolves the path so far once, and a dangling link fails there
// with the system's text rather than being skipped over. Each step looks at one name in an open
// folder: the cost grows with the path's length, where asking the system about every prefix anew
// made it grow with its square.
Result<Anchored> descend(fs::Fd dir, std::string canonical, const Pieces& pieces) {
  auto rest_from = [&](std::size_t i) {
    return Pieces(pieces.begin() + static_cast<std::ptrdiff_t>(i), pieces.end());
  };
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string& name = pieces[i];
    if (name == "..") {
      // The parent of a canonical folder is its text without the last name; "/" is its own parent.
      fs::Fd up(::openat(dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!up) return Anchored{std::move(canonical), rest_from(i)};
      dir = std::move(up);
      const std::size_t slash = canonical.rfind('/');
      canonical.resize(slash == 0 ? 1 : slash);
      continue;
    }
    struct stat st;
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return Anchored{std::move(canonical), rest_from(i)};
    // The name goes onto the text in place: a copy of the whole path at every step would make a deep
    // path cost the square of its length again.
    if (canonical.size() != 1) canonical += '/';
    canonical += name;
    const bool link = S_ISLNK(st.st_mode);
    if (link) {
      canonical = TRY(canonical_path(canonical)).native();
      if (::stat(canonical.c_str(), &st) != 0) return Anchored{std::move(canonical), rest_from(i + 1)};
    }
    if (!S_ISDIR(st.st_mode)) return Anchored{std::move(canonical), rest_from(i + 1)};
    fs::Fd down(link ? ::open(canonical.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)
                     : ::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!down) return Anchored{std::move(canonical), rest_from(i + 1)};
    dir = std::move(down);
  }
  return Anchored{stdfs::path(std::move(canonical)), {}};
}

// The deepest existing part of an absolute path and what follows it (see descend).
Result<std::optional<Anchored>> anchor(const Pieces& absolute) {
  fs::Fd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return fail(fs::os_error_text(errno));
  return std::optional<Anchored>(TRY(descend(std::move(root), "/", absolute)));
}

// anchor() for a path below a canonical base folder: the walk starts at the base.
Result<std::optional<Anchored>> anchor_below(const stdfs::path& base, const Pieces& rest) {
  fs::Fd dir(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    // The base as it is now (gone, or no longer a folder): judged from the root, as any path.
    Pieces whole = components(base.native());
    whole.insert(whole.end(), rest.begin(), rest.end());
    return anchor(whole);
  }
  return std::optional<Anchored>(TRY(descend(std::move(dir), base.native(), rest)));
}

// The out folder of the context relative to the workspace, as pieces.
Pieces sandbox_out_pieces(const session::WorkspaceContext& context) {
  stdfs::path rel = session::sandbox_out_dir(context).lexically_relative(context.root);
  return components(rel.native());
}

// Steps shared by resolve_tool_path and normalize_tool_path once the text is relative: the piece
// rules, the removal of the context's own out folder, the hidden folder and the project id.
Result<std::string> finish_relative(const session::WorkspaceContext& context, std::string_view r,
                                    std::string_view shown, bool check_project) {
  Pieces kept;
  for (std::string_view p : split_slash(r)) {
    if (p.empty() || p == ".") continue;
    if (p == "..") return fail(kDotDot + fs::lossy_utf8(shown));
    if (p.find(':') != std::string_view::npos) return fail(kBadPathAt + fs::lossy_utf8(shown));
    kept.emplace_back(p);
  }
  Pieces out = sandbox_out_pieces(context);
  if (!out.empty() && kept.size() >= out.size() && std::equal(out.begin(), out.end(), kept.begin())) {
    kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(out.size()));
  }
  if (!kept.empty() && kept.front() == kHiddenName) return fail(kHiddenFolder);
  std::string path;
  for (const auto& p : kept) {
    if (!path.empty()) path += '/';
    path += p;
  }
  if (check_project && path.starts_with(kProjectsPrefix))
    TRY_VOID(session::find_project(context.projects, kept[1]));
  return path;
}

// Turns an absolute path (raw bytes) into a relative one by where its canonical form lies: the sandbox
// out folder, then each connected folder in configured order, then the workspace. `shown`: the text as
// given, for the refusal.
Result<std::string> relative_from_absolute(BaseFolders& bases, std::string_view t, std::string_view shown) {
  const session::WorkspaceContext& context = bases.context();
  auto root = TRY(bases.canonical(context.root));
  auto anchored = TRY(anchor(components(t)));
  if (!anchored) return fail(kNoAbsolutePart);
  Pieces c = components(anchored->canonical.native());
  c.insert(c.end(), anchored->rest.begin(), anchored->rest.end());

  auto joined = [](const Pieces& pieces) {
    std::string s;
    for (const auto& p : pieces) {
      if (!s.empty()) s += '/';
      s += p;
    }
    return s;
  };

  Pieces root_pieces = components(root.native());
  Pieces out_pieces = root_pieces;
  for (const auto& p : sandbox_out_pieces(context)) out_pieces.push_back(p);
  // The parts are raw names: a backslash in one stays in it.
  if (auto rest = below(c, out_pieces)) return joined(*rest);
  for (const auto& project : context.projects) {
    auto canon = bases.canonical(project.path);
    if (!canon) continue;
    if (auto rest = below(c, components(canon->native()))) {
      std::string r = std::string(kProjectsPrefix) + project.id;
      if (!rest->empty()) r += "/" + joined(*rest);
      return r;
    }
  }
  if (auto rest = below(c, root_pieces)) {
    // "@projects/..." names a connected folder only: the workspace's own folder of that name is not
    // reached by its absolute path either, which would read as a connected folder's.
    if (!rest->empty() && rest->front() == kProjectsRoot) return fail(workspace_projects_folder_text(root));
    return joined(*rest);
  }
  return fail(kOutsideFolders + fs::lossy_utf8(shown));
}

// The tool path that `text` names read whole, its end white space kept; none where that reading names
// nothing the rules accept.
std::optional<std::string> untrimmed_tool_path(BaseFolders& bases, std::string_view text) {
  auto raw = fs::raw_of_shown(text, kBadPathAt);
  if (!raw || !check_path_limits(*raw)) return std::nullopt;
  if (raw->starts_with('/')) {
    auto rel = relative_from_absolute(bases, *raw, text);
    if (!rel) return std::nullopt;
    *raw = std::move(*rel);
  }
  auto rel = finish_relative(bases.context(), *raw, text, true);
  if (!rel) return std::nullopt;
  return std::move(*rel);
}

// The trim keeps a stray space of the model's from missing its file. Where the name with that white
// space is an entry of its own (in the user's folder or among the prepared files), the trim would lead
// to its twin instead: refused, with the shown name that reaches each of the two.
Status refuse_twin(BaseFolders& bases, std::string_view text, const std::string& trimmed) {
  const auto untrimmed = untrimmed_tool_path(bases, text);
  if (!untrimmed || *untrimmed == trimmed || *untrimmed == kProjectsRoot) return {};
  struct stat st;
  bool entry = false;
  if (auto place = check_path_inside(bases, *untrimmed)) entry = ::lstat(place->c_str(), &st) == 0;
  if (!entry) entry = ::lstat(session::sandbox_path(bases.context(), *untrimmed).c_str(), &st) == 0;
  if (!entry) return {};
  const std::string twin = fs::shown_name(*untrimmed);
  return fail(fmt::format(
      "путь «{}» неоднозначен: пробельные символы по краям пути отбрасываются, и он вёл бы к «{}», но есть и "
      "отдельная запись с ними — «{}». Чтобы указать её, пиши путь так: {}; чтобы указать «{}» — без "
      "пробельных символов по краям.",
      fs::lossy_utf8(text), fs::shown_name(trimmed), twin, twin, fs::shown_name(trimmed)));
}

Result<std::string> normalize(BaseFolders& bases, std::string_view text, bool check_project = true) {
  // Before anything else: a NUL would end the path for the system, so "..\0" would act as "..".
  TRY_VOID(fs::refuse_nul(text, kBadPathAt));
  // The white space at the text's ends goes before the names are read: white space that belongs to a
  // name is written escaped (fs::shown_name), so it survives.
  std::string_view t = trim_white(text);
  std::string r = TRY(fs::raw_of_shown(t, kBadPathAt));
  TRY_VOID(check_path_limits(r));
  if (!t.empty() && t.front() == '/') r = TRY(relative_from_absolute(bases, r, t));
  std::string path = TRY(finish_relative(bases.context(), r, t, check_project));
  if (t.size() != text.size()) TRY_VOID(refuse_twin(bases, text, path));
  return path;
}

struct Split {
  stdfs::path base;
  std::string base_text;  // as configured, for the error text
  std::string_view rest;
};

Result<Split> split_tool_path(const session::WorkspaceContext& context, std::string_view tool_path) {
  // "@projects" itself is the connected folders' root, never the workspace's own entry of that name.
  if (tool_path == kProjectsRoot) return fail(projects_root_text(context.root));
  if (tool_path.starts_with(kProjectsPrefix)) {
    std::string_view after = tool_path.substr(kProjectsPrefix.size());
    std::size_t slash = after.find('/');
    std::string id(after.substr(0, slash));
    std::string_view rest = slash == std::string_view::npos ? std::string_view{} : after.substr(slash + 1);
    auto project = TRY(session::find_project(context.projects, id));
    return Split{project.path, project.path, rest};
  }
  return Split{context.root, context.root.native(), tool_path};
}

// Whether a part of `name`, read with its backslashes as separators, is ".." or the hidden folder's
// name: such a name is refused even though the system takes it whole, so that no caller that skipped
// resolve_tool_path (or that reads the path the Windows way later) gets past the rules with it.
// A name that is the hidden folder's in another letter case: the system would take it as another
// name, but a reader that ignores case would not.
std::string hidden_name_text(std::string_view name) {
  return fmt::format(
      "{}: имя «{}» совпадает с именем служебной папки .kestrune (без учёта регистра букв); "
      "выберите другое имя",
      kBadPath, fs::shown_name(name));
}

// Gives the offending part, or none.
std::optional<std::string_view> climbs_when_split(std::string_view name) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = name.find('\\', start);
    const std::string_view part = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part == ".." || is_hidden_name(part)) return part;
    if (slash == std::string_view::npos) return std::nullopt;
    start = slash + 1;
  }
}

// The rules on single components, before any disk access. A tool path holds raw names joined by "/"
// (resolve_tool_path has read the text's backslashes): a backslash left here is part of a name. A
// refusal names the entry as it is shown and says which rule it broke, so the user knows what to rename.
Result<Pieces> rest_pieces(std::string_view rest) {
  Pieces out;
  for (std::string_view p : split_slash(rest)) {
    if (p.find(':') != std::string_view::npos)
      return fail(fmt::format("{}: имя «{}» содержит «:»; переименуйте файл", kBadPath, fs::shown_name(p)));
    if (p == "..") return fail(fmt::format("{}: часть «..» запрещена", kBadPath));
    if (!p.empty() && is_hidden_name(p)) return fail(hidden_name_text(p));
    if (auto part = climbs_when_split(p)) {
      return fail(
          fmt::format("{}: имя «{}» содержит часть «{}» при чтении обратной косой черты как разделителя; "
                      "переименуйте файл",
                      kBadPath, fs::shown_name(p), fs::shown_name(*part)));
    }
    if (p.empty() || p == ".") continue;
    out.emplace_back(p);
  }
  return out;
}

}  // namespace

std::string workspace_projects_folder_text(const stdfs::path& root) {
  // Said by what the entry is, so a file is not called a folder.
  const std::string place = fs::shown_name((root / kProjectsRoot).native());
  struct stat st;
  const bool known = ::lstat((root / kProjectsRoot).c_str(), &st) == 0;
  if (known && S_ISDIR(st.st_mode))
    return "В рабочей папке есть своя папка «" + place +
           "», а «@projects/…» в путях означает подключённые папки: инструменты агента её не видят. "
           "Переименуйте её, чтобы агент видел её файлы.";
  const char* kind = !known                ? "запись"
                     : S_ISLNK(st.st_mode) ? "ссылка"
                     : S_ISREG(st.st_mode) ? "файл"
                                           : "запись";
  const bool masculine = known && S_ISREG(st.st_mode);
  return std::string("В рабочей папке есть ") + (masculine ? "свой " : "своя ") + kind + " «" + place +
         "», а «@projects» в путях означает подключённые папки: инструменты агента " +
         (masculine ? "его" : "её") + " не видят. Переименуйте " + (masculine ? "его" : "её") +
         ", чтобы агент " + (masculine ? "его" : "её") + " видел.";
}

std::string projects_root_text(const stdfs::path& root) {
  std::string text =
      "«@projects» — это подключённые папки, а не файл: читать, менять и удалять можно только файлы внутри "
      "них (@projects/ID/…).";
  if (auto own = workspace_projects_folder(root)) text += " " + *own;
  return text;
}

std::optional<std::string> workspace_projects_folder(const stdfs::path& root) {
  struct stat st;
  if (::lstat((root / kProjectsRoot).c_str(), &st) != 0) return std::nullopt;
  return workspace_projects_folder_text(root);
}

bool is_hidden_name(std::string_view piece) {
  return ascii_iequal(piece, kHiddenName);
}

Status check_path_limits(std::string_view path) {
  // The path is not shown: it may be any length. A name is, and the path it is in, both within the
  // path's limit by then.
  if (path.size() > kPathBytesMax) return fail(fmt::format(kPathTooLong, path.size(), kPathBytesMax));
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view name = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    TRY_VOID(check_name_limit(name, path));
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

Status check_name_limit(std::string_view name, std::string_view path) {
  if (name.size() <= kNameBytesMax) return {};
  // Both quoted short: a name of thousands of bytes in a path of as many is not repeated whole.
  const std::string in_path = name.size() == path.size() ? "" : " в пути «" + fs::shown_name_cut(path) + "»";
  return fail(fmt::format(kNameTooLong, fs::shown_name_cut(name), in_path, name.size(), kNameBytesMax));
}

Status check_shown_path(std::string_view text, std::string_view refusal) {
  const std::string_view t = trim_white(text);
  auto raw = fs::raw_of_shown(t, refusal);
  // A text with a NUL that is also far too long is said by its length: the NUL's refusal shows it whole.
  if (!raw && t.size() > kPathBytesMax) return fail(fmt::format(kPathTooLong, t.size(), kPathBytesMax));
  if (!raw) return fail(raw.error());
  return check_path_limits(*raw);
}

bool has_white_ends(std::string_view text) {
  return trim_white(text).size() != text.size();
}

PathEnds split_path_ends(std::string_view text) {
  PathEnds out;
  out.body = trim_white(text);
  const std::size_t front = static_cast<std::size_t>(out.body.data() - text.data());
  const std::size_t back = text.size() - front - out.body.size();
  if (front + back <= kNameBytesMax) {
    out.front = std::string(text.substr(0, front));
    out.back = std::string(text.substr(front + out.body.size()));
  }
  return out;
}

Result<stdfs::path> canonical_of_absolute(std::string_view raw) {
  auto anchored = TRY(anchor(components(raw)));
  if (!anchored) return fail(kNoAbsolutePart);
  return append(anchored->canonical, anchored->rest);
}

Result<stdfs::path> canonical_path(const stdfs::path& path) {
  TRY_VOID(fs::refuse_nul(path.native(), kBadPathAt));
  // The system resolves the whole path in one walk and says where it led: realpath() asks it about
  // every part in turn, each time from the start, which made a deep path cost the square of its depth.
  fs::Fd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) return fail(fs::os_error_text(errno));
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd.get());
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof buf && buf[0] == '/') {
    stdfs::path out(std::string(buf, static_cast<std::size_t>(n)));
    // The same entry still lies there (not one removed meanwhile, which the answer marks "(deleted)").
    struct stat by_fd, by_name;
    if (::fstat(fd.get(), &by_fd) == 0 && ::stat(out.c_str(), &by_name) == 0 &&
        by_fd.st_dev == by_name.st_dev && by_fd.st_ino == by_name.st_ino)
      return out;
  }
  // Without /proc: the library's walk.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return fail(fs::os_error_text(errno));
  stdfs::path out(resolved);
  std::free(resolved);
  return out;
}

bool path_inside(const stdfs::path& path, const stdfs::path& base) {
  return below(components(path.native()), components(base.native())).has_value();
}

Result<stdfs::path> BaseFolders::canonical(const stdfs::path& folder) {
  for (const auto& [known, canon] : canonical_) {
    if (known == folder) return canon;
  }
  canonical_.emplace_back(folder, canonical_path(folder));
  return canonical_.back().second;
}

std::optional<stdfs::path> BaseFolders::hidden() {
  if (hidden_) return hidden_;
  stdfs::path hidden = session::hidden_dir(context_.root);
  struct stat st;
  if (::lstat(hidden.c_str(), &st) != 0) return std::nullopt;
  if (auto canon = canonical_path(hidden)) hidden_ = std::move(*canon);
  return hidden_;
}

Result<stdfs::path> check_path_inside(const session::WorkspaceContext& context, std::string_view tool_path) {
  BaseFolders bases(context);
  return check_path_inside(bases, tool_path);
}

Result<BelowBase> split_below_base(BaseFolders& bases, std::string_view tool_path) {
  // Callers that built the tool path themselves reach the rule here.
  TRY_VOID(fs::refuse_nul(tool_path, kBadPathAt));
  TRY_VOID(check_path_limits(tool_path));
  auto split = TRY(split_tool_path(bases.context(), tool_path));
  Pieces rest = TRY(rest_pieces(split.rest));
  auto base = bases.canonical(split.base);
  if (!base) return fail(kFolderUnavailable + fs::lossy_utf8(split.base_text) + ": " + base.error());
  return BelowBase{std::move(*base), std::move(rest)};
}

Result<stdfs::path> check_path_inside(BaseFolders& bases, std::string_view tool_path) {
  return check_below_base(bases, TRY(split_below_base(bases, tool_path)));
}

Result<std::string> resolve_tool_path(const session::WorkspaceContext& context, std::string_view text) {
  BaseFolders bases(context);
  return resolve_tool_path(bases, text);
}

Result<std::string> resolve_tool_path(BaseFolders& bases, std::string_view text) {
  std::string path = TRY(normalize(bases, text));
  if (path != kProjectsRoot) TRY_VOID(check_path_inside(bases, path));
  return path;
}

Result<std::string> normalize_tool_path(const session::WorkspaceContext& context, std::string_view text) {
  BaseFolders bases(context);
  return normalize_tool_path(bases, text);
}

Result<std::string> normalize_tool_path(BaseFolders& bases, std::string_view text) {
  const session::WorkspaceContext& context = bases.context();
  std::string path = TRY(normalize(bases, text));
  if (path != kProjectsRoot) {
    auto split = TRY(split_tool_path(context, path));
    TRY_VOID(rest_pieces(split.rest));
  }
  return path;
}

Result<std::string> normalize_sandbox_path(BaseFolders& bases, std::string_view text) {
  std::string path = TRY(normalize(bases, text, false));
  if (path.starts_with(kProjectsPrefix)) {
    std::string_view after = std::string_view(path).substr(kProjectsPrefix.size());
    std::size_t slash = after.find('/');
    TRY_VOID(rest_pieces(slash == std::string_view::npos ? std::string_view{} : after.substr(slash + 1)));
  } else if (path != kProjectsRoot) {
    TRY_VOID(rest_pieces(path));
  }
  return path;
}

Result<RawDestination> split_raw_names(const session::WorkspaceContext& context, const Pieces& names,
                                       std::string_view shown) {
  if (names.empty()) return fail(kNoPart);
  for (const auto& p : names) {
    if (p.empty() || p == "." || p == ".." || fs::has_nul(p) || p.find_first_of("/:") != std::string::npos)
      return fail(kBadPathAt + fs::lossy_utf8(shown));
  }
  // Each name as the system takes it; the whole path's length is judged below its base, where the
  // review says a place too deep with its own words first.
  for (const auto& p : names) TRY_VOID(check_name_limit(p, p));
  if (names.front() == kHiddenName) return fail(kHiddenFolder);
  std::size_t first = 0;
  stdfs::path base = context.root;
  if (names.front() == kProjectsRoot && names.size() > 1) {
    auto project = TRY(session::find_project(context.projects, names[1]));
    base = project.path;
    first = 2;
  }
  Pieces rest(names.begin() + static_cast<std::ptrdiff_t>(first), names.end());
  for (const auto& p : rest) {
    if (is_hidden_name(p)) return fail(hidden_name_text(p));
  }
  return RawDestination{std::move(base), std::move(rest)};
}

Result<BelowBase> raw_below_base(BaseFolders& bases, const Pieces& names, std::string_view shown) {
  auto split = TRY(split_raw_names(bases.context(), names, shown));
  auto base = bases.canonical(split.base);
  if (!base) return fail(kFolderUnavailable + fs::lossy_utf8(split.base.native()) + ": " + base.error());
  return BelowBase{std::move(*base), std::move(split.pieces)};
}

Result<stdfs::path> check_below_base(BaseFolders& bases, const BelowBase& split) {
  const stdfs::path& base = split.base;
  const Pieces& rest = split.pieces;

  stdfs::path whole = append(base, rest);
  TRY_VOID(check_path_limits(whole.native()));
  Pieces base_pieces = components(base.native());
  auto anchored = TRY(anchor_below(base, rest));
  if (!anchored) return fail(kNoPart);
  Pieces reached = components(anchored->canonical.native());
  auto inside = below(reached, base_pieces);
  if (!inside) return fail(kLinkLeaves);
  // A link that stays inside the folder may still lead into the hidden folder, by name or, when the
  // hidden folder itself is a link or a connected folder contains the workspace, by where it lies.
  for (const auto& p : *inside) {
    if (is_hidden_name(p)) return fail(kHiddenFolder);
  }
  if (auto hidden = bases.hidden(); hidden && path_inside(anchored->canonical, *hidden)) {
    return fail(kHiddenFolder);
  }
  return whole;
}

}  // namespace kestrune::workspace
