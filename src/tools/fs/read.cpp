// The read tool: a window of numbered lines of one text file, the prepared copy first.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "session/hidden_folder.hpp"
#include "state/app_state.hpp"
#include "tools/fs/closed.hpp"
#include "tools/fs/fs_tools.hpp"
#include "tools/fs/read_text.hpp"
#include "tools/fs/support.hpp"
#include "tools/mod/tool.hpp"
#include "workspace/paths.hpp"

namespace kestrune::tools::fs {
namespace {

constexpr std::size_t kDefaultWindow = 400;
constexpr std::size_t kLargestWindow = 2000;
constexpr std::size_t kZeroProbe = 8000;
constexpr std::size_t kLineChars = 2000;
constexpr std::size_t kAnswerChars = 40000;
constexpr const char* kSandboxNote = "(версия из песочницы — ещё не принята)\n";

constexpr std::array<std::string_view, 22> kBinaryExtensions = {
    "xlsx", "xls", "xlsm", "docx", "doc", "pptx", "ppt", "pdf",     "png",    "jpg", "jpeg",
    "gif",  "bmp", "webp", "zip",  "7z",  "rar",  "exe", "parquet", "sqlite", "db",  "dll"};

struct Target {
  stdfs::path name_source;  // whose file name gives the extension
  stdfs::path open_path;    // canonical: no link left in it
  bool sandbox = false;
  // A skill's file in the workspace's hidden folder: the workspace (as configured or canonical) and
  // the path below its hidden folder to open it by, as every file there is opened.
  std::optional<std::pair<stdfs::path, stdfs::path>> hidden;
};

// Where a skill's file that lies in the workspace's hidden folder is opened from: by the path as
// written when it names that folder (so a link on the way is met, not resolved), else by its canonical
// form (a skill folder of the user's that leads there). None for a file elsewhere.
std::optional<std::pair<stdfs::path, stdfs::path>> hidden_skill_file(const stdfs::path& root,
                                                                     const stdfs::path& written,
                                                                     const stdfs::path& canonical) {
  if (root.empty()) return std::nullopt;
  if (session::below_hidden_folder(root, written)) return std::make_pair(root, written);
  auto real_root = workspace::canonical_path(root);
  if (!real_root) return std::nullopt;
  if (session::below_hidden_folder(*real_root, written)) return std::make_pair(*real_root, written);
  if (session::below_hidden_folder(*real_root, canonical)) return std::make_pair(*real_root, canonical);
  return std::nullopt;
}

Status refuse_skill_twin(std::string_view path, const stdfs::path& trimmed) {
  auto untrimmed = kestrune::fs::raw_of_shown(path);
  if (!untrimmed || *untrimmed == trimmed.native() || !untrimmed->starts_with('/')) return {};
  struct stat st;
  if (::lstat(untrimmed->c_str(), &st) != 0) return {};
  const std::string twin = shown_name(*untrimmed);
  const std::string plain = shown_name(trimmed.native());
  return fail(fmt::format(
      "путь «{}» неоднозначен: пробельные символы по краям пути отбрасываются, и он вёл бы к «{}», но есть и "
      "отдельная запись с ними — «{}». Чтобы указать её, пиши путь так: {}; чтобы указать «{}» — без "
      "пробельных символов по краям.",
      kestrune::fs::lossy_utf8(path), plain, twin, twin, plain));
}

// A file inside a loaded skill's folder, named by an absolute path: read even where the path rules
// would refuse it (a skill may lie in the hidden folder).
// The path is read as every path argument is: over the system's lengths it names nothing (the path
// rules then say so) before any of it is looked at, and it is read back from the one name form, so the
// skill's base dir as the skill tool shows it, with a file's name after it, leads into that very folder
// (never into one named as the escaped text).
// The end white space is trimmed as the path rules trim it, and where the path read whole, with that
// white space, is an entry of its own ("ok.md " beside "ok.md"), the trim would lead to its twin: refused
// as the path rules refuse it, with the shown name that reaches each of the two.
Result<std::optional<Target>> skill_file(const stdfs::path& root, std::string_view path,
                                         const std::vector<stdfs::path>& skill_dirs) {
  if (skill_dirs.empty() || !workspace::check_shown_path(path)) return std::nullopt;
  const std::string trimmed = text::trim(path);
  auto raw = kestrune::fs::raw_of_shown(trimmed);
  if (!raw || !raw->starts_with('/')) return std::nullopt;
  const stdfs::path written(std::move(*raw));
  auto canonical = workspace::canonical_path(written);
  if (!canonical) return std::nullopt;
  for (const auto& dir : skill_dirs) {
    auto base = workspace::canonical_path(dir);
    if (base && workspace::path_inside(*canonical, *base)) {
      if (trimmed.size() != path.size()) TRY_VOID(refuse_skill_twin(path, written));
      return Target{written, *canonical, false, hidden_skill_file(root, written, *canonical)};
    }
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> read_body(const session::WorkspaceContext& workspace,
                              const std::vector<stdfs::path>& skill_dirs, const ToolArgs& args) {
  std::string path = TRY(args.one("path")).form();
  std::optional<Target> target = TRY(skill_file(workspace.root, path, skill_dirs));
  std::optional<Found> found;
  std::string shown = path;  // a skill's file: by its path as given
  if (!target) {
    std::string rel = TRY(workspace::resolve_tool_path(workspace, path));
    if (rel == workspace::kProjectsRoot)
      return fail("файла нет: @projects: " + workspace::projects_root_text(workspace.root));
    shown = shown_name(rel);
    found = TRY(resolve_sandbox_first(workspace, rel));
    if (!found) {
      // A folder on the way that the user may not search hides the file as if it were missing.
      if (auto closed = find_closed(workspace, rel, R_OK))
        return fail("Не удалось прочитать «" + shown + "»: " + closed_words(*closed, shown) + ".");
      return fail("файла нет: " + shown);
    }
    target = Target{found->path, found->canonical, found->sandbox, std::nullopt};
  }
  // Exactly the checked file is opened: a skill's file and the user's by the canonical path, no link
  // followed at its end, the prepared copy from its folder in the sandbox, a skill's file in the hidden
  // folder beneath the workspace; what is then known of it comes from the open descriptor.
  OpenedFile file = found            ? open_found(*found)
                    : target->hidden ? open_hidden_checked(target->hidden->first, target->hidden->second)
                                     : open_checked_file(target->open_path);
  if (file.is_dir) return fail("это папка — используй list");
  if (auto ext = binary_extension(target->name_source.filename().native())) {
    return fail(fmt::format("{} — двоичный формат .{}; прочитай его через python", path, *ext));
  }
  if (found && !found->sandbox && file.fd < 0 && is_denied(file.error)) {
    if (auto closed = closed_entry(found->canonical, shown, R_OK))
      return fail("Не удалось прочитать «" + shown + "»: " + closed_words(*closed, shown) + ".");
  }
  std::string bytes = TRY(read_named(file, shown));
  std::size_t probe = std::min(bytes.size(), kZeroProbe);
  if (std::memchr(bytes.data(), 0, probe) != nullptr) return fail("файл двоичный — используй python");
  std::string text = decode_text(bytes);

  std::size_t offset = arg_int(args.plain(), "offset").value_or(1);
  if (offset == 0) offset = 1;
  std::size_t limit = arg_int(args.plain(), "limit").value_or(kDefaultWindow);
  if (limit == 0) limit = 1;
  if (limit > kLargestWindow) limit = kLargestWindow;
  std::size_t last = offset - 1 + limit;
  if (last < offset) last = SIZE_MAX;  // an offset near the top of the range

  std::string out = target->sandbox ? kSandboxNote : "";
  std::size_t count = for_each_line(text, [&](std::size_t n, std::string_view line) {
    if (n >= offset && n <= last) out += fmt::format("{:>5}| {}\n", n, clip_output(line, kLineChars));
  });
  if (count > last)
    out += fmt::format("…показаны строки {}–{} из {}; продолжи с offset={}\n", offset, last, count, last + 1);
  return clip_output(out, kAnswerChars);
}

Result<std::string> read_in(const session::WorkspaceContext& workspace,
                            const std::vector<stdfs::path>& skill_dirs, const json::Json& args) {
  return read_body(workspace, skill_dirs, TRY(read_tool_args("read", args)));
}

Result<std::string> read_execute(const ToolContext& context, const ToolArgs& args) {
  std::vector<stdfs::path> dirs;
  for (const auto& skill : state::list_skills(context.skills)) dirs.push_back(skill.dir);
  return read_body(context.workspace, dirs, args);
}

std::optional<std::string> binary_extension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (auto known : kBinaryExtensions) {
    if (ext == known) return ext;
  }
  return std::nullopt;
}

}  // namespace kestrune::tools::fs
