// Showing files to the user: a file's text for the preview, its full path, opening it with its default
// application, in the browser or selected in its folder, opening the workspace or a prepared file, an
// outside link, and the list of found skills.
//
// A file named by the page is looked up the way the review will leave it: its prepared copy when one
// exists, else the file in the user's folder, both only through the workspace path rules. What goes to
// the desktop is the checked, canonical path, and a file that could run (an executable or a desktop
// entry) is only ever shown in its folder.
#include "app/commands_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "app/args.hpp"
#include "app/command_registry.hpp"
#include "platform/beneath.hpp"
#include "platform/fs.hpp"
#include "platform/open.hpp"
#include "platform/shown_cut.hpp"
#include "session/hidden_folder.hpp"
#include "session/review.hpp"
#include "session/session.hpp"
#include "session/workspace_context.hpp"
#include "skills/scan.hpp"
#include "skills/seed.hpp"
#include "state/app_state.hpp"
#include "tools/fs/support.hpp"
#include "workspace/paths.hpp"

namespace kestrune::app {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kNotFound = "Файл не найден — возможно, его отклонили";
constexpr const char* kTooBig = "Файл больше 512 КБ — откройте его в приложении по умолчанию";
constexpr const char* kNotText = "Это не текстовый файл — откройте его в приложении по умолчанию";
constexpr const char* kOnlyWebLinks = "Только http(s)/mailto ссылки";
constexpr const char* kNotListed =
    "Файл не найден — возможно, его отклонили: «{}» нет в списке «Файлы на проверке» — его уже приняли или "
    "отклонили. Обновите список.";
constexpr const char* kNotAnAddress =
    "Файл не найден — возможно, его отклонили: «{}» — не адрес из списка «Файлы на проверке».";
using Components = std::vector<std::string>;

Components components_of(const stdfs::path& p) {
  Components out;
  for (const auto& c : p) {
    const std::string& s = c.native();
    if (s.empty() || s == "/" || s == ".") continue;
    out.push_back(s);
  }
  return out;
}

// The components of `path` below `base`, both canonical; none when it lies elsewhere.
std::optional<Components> below(const stdfs::path& path, const stdfs::path& base) {
  if (!workspace::path_inside(path, base)) return std::nullopt;
  Components p = components_of(path), b = components_of(base);
  return Components(p.begin() + static_cast<std::ptrdiff_t>(b.size()), p.end());
}

struct Found {
  stdfs::path shown;                         // the path the page sees
  stdfs::path real;                          // its canonical form, which is what gets opened
  std::optional<tools::fs::Found> prepared;  // the prepared copy, reached in its folder: what gets read
};

// The prepared copy at `rel` (names joined by "/", each one name in the sandbox), when the sandbox holds one.
Result<std::optional<Found>> prepared_file(const session::WorkspaceContext& context, std::string_view rel) {
  auto prepared = TRY(tools::fs::find_prepared(context, rel));
  if (!prepared) return std::optional<Found>();
  auto root = TRY(workspace::canonical_path(context.root));
  stdfs::path real = root / prepared->path.lexically_relative(context.root);
  stdfs::path shown = prepared->path;
  return std::optional<Found>(Found{std::move(shown), std::move(real), std::move(prepared)});
}

// An entry named as the review lists it (fs::shown_name's form, read back by fs::raw_of_shown): the
// prepared file the listing gives under that address, and nothing else. An address whose file no
// longer waits is never read again as a tool path, nor looked for in the user's folders, where it
// would name another file (the user's own "back/slash.txt" for the prepared "back\slash.txt", the
// user's file for one already accepted or rejected). The destination plays no part: a file prepared
// for a project that is no longer connected is shown all the same.
Result<Found> resolve_listed_file(const session::WorkspaceContext& context, const std::string& raw_address,
                                  const std::string& shown) {
  if (raw_address.empty()) return fail(fmt::format(kNotAnAddress, shown));
  const std::string* raw = &raw_address;
  bool plain = true;
  for (std::size_t start = 0; plain;) {
    const std::size_t slash = raw->find('/', start);
    const std::string_view name =
        std::string_view(*raw).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    plain = !name.empty() && name != "." && name != "..";
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (!plain) return fail(fmt::format(kNotAnAddress, shown));
  auto prepared = TRY(prepared_file(context, *raw));
  // Only what the listing offers: a regular file, not a write cut short.
  if (!prepared || prepared->prepared->is_dir || fs::is_temp_file_name(prepared->prepared->name))
    return fail(fmt::format(kNotListed, shown));
  return std::move(*prepared);
}

// Resolves the scope and the path text, then looks for the prepared copy first and the file in the
// user's folder second. The prepared copy lies in the hidden folder: reached from the workspace with
// no link at any part, its own place included, and only as a plain file or a folder. With `listed`,
// the text is an entry as the review lists it (resolve_listed_file), else a tool path.
Result<Found> resolve_scoped_file(state::AppState& state, const ReadValue& rel,
                                  const std::optional<std::string>& scope, bool listed) {
  auto context = TRY(session::scope_context(state, scope));
  // An address is read whole, its ends included, as the review listed it.
  if (listed) return resolve_listed_file(context, rel.front + rel.raw + rel.back, rel.quoted);
  std::string tool_path = TRY(workspace::resolve_tool_path(context, rel.form()));
  // The connected folders' root is no file: neither the workspace's own entry of that name nor a
  // prepared one (review offers that one by its listed address).
  if (tool_path == workspace::kProjectsRoot)
    return fail(std::string(kNotFound) + ": " + workspace::projects_root_text(context.root));

  if (auto prepared = TRY(prepared_file(context, tool_path))) return std::move(*prepared);
  auto dest = workspace::check_path_inside(context, tool_path);
  if (!dest) return fail(kNotFound);
  auto real = workspace::canonical_path(*dest);
  if (!real) return fail(kNotFound);
  return Found{*dest, *real, std::nullopt};
}

// Reads at most the preview limit and one byte more from a regular file: the prepared copy from its
// folder, the user's file by its canonical path without following a final link; neither blocks on a
// pipe.
Result<std::string> read_preview(const Found& found) {
  fs::Fd fd;
  if (found.prepared) {
    fd = fs::open_file_at(found.prepared->folder.get(), found.prepared->name, O_RDONLY, 0600, true);
    if (!fd) {
      if (session::is_hidden_refusal(errno))
        return fail(session::hidden_folder_error(found.prepared->path, errno));
      return fail(fs::os_error_text(errno));
    }
  } else {
    fd = fs::Fd(::open(found.real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return fail(fs::os_error_text(errno));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(fs::os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return fail(fs::os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(kNotText);
  if (static_cast<std::uint64_t>(st.st_size) > kMaxPreviewBytes) return fail(kTooBig);
  std::string bytes;
  char buf[65536];
  while (bytes.size() <= kMaxPreviewBytes) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fs::os_error_text(errno));
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  // The file may have grown since it was measured.
  if (bytes.size() > kMaxPreviewBytes) return fail(kTooBig);
  if (!fs::valid_utf8(bytes)) return fail(kNotText);
  return bytes;
}

// A prepared copy that a second hard link reaches is not handed to another program either: what opens
// it there may change the file of the user's elsewhere that the other name is. Refused with the
// hidden-folder text, as reading it is.
Status single_name(const Found& found) {
  if (!found.prepared || found.prepared->is_dir) return {};
  struct stat st;
  if (!fs::stat_at(found.prepared->folder.get(), found.prepared->name, st)) return {};
  if (S_ISREG(st.st_mode) && st.st_nlink > 1)
    return fail(session::hidden_folder_error(found.prepared->path, EMLINK));
  return {};
}

// The two arguments of every scoped file command, as the dispatcher read them, then the lookup.
Result<Found> scoped_file_of(shell::App& app, shell::CommandCall& call, const ReadArgs& read) {
  auto& state = app.state<state::AppState>();
  const ReadValue rel = TRY(read.one("rel"));
  std::optional<std::string> scope;
  if (auto given = read.opt("scope")) scope = given->raw;
  auto listed = TRY(arg_opt_flag(call, "listed"));
  return resolve_scoped_file(state, rel, scope, listed.value_or(false));
}

void answer_null(shell::CommandCall& call, const Status& done) {
  if (!done) return call.reply.error(done.error());
  call.reply.ok_null();
}

void cmd_file_text(shell::App& app, shell::CommandCall& call, const ReadArgs& read) {
  auto found = scoped_file_of(app, call, read);
  if (!found) return call.reply.error(found.error());
  auto text = read_preview(*found);
  if (!text) return call.reply.error(text.error());
  call.reply.ok(json::Json(*text));
}

void cmd_file_abs(shell::App& app, shell::CommandCall& call, const ReadArgs& read) {
  auto found = scoped_file_of(app, call, read);
  if (!found) return call.reply.error(found.error());
  call.reply.ok(json::Json(fs::shown_name(found->shown.native())));
}

void cmd_file_open(shell::App& app, shell::CommandCall& call, const ReadArgs& read) {
  auto found = scoped_file_of(app, call, read);
  if (!found) return call.reply.error(found.error());
  if (auto one = single_name(*found); !one) return call.reply.error(one.error());
  answer_null(call, opener::open_for_user(found->real));
}

void cmd_file_browser(shell::App& app, shell::CommandCall& call, const ReadArgs& read) {
  auto found = scoped_file_of(app, call, read);
  if (!found) return call.reply.error(found.error());
  if (auto one = single_name(*found); !one) return call.reply.error(one.error());
  // A file: address goes to the handler of the file's type just like the file itself.
  if (opener::is_launchable(found->real)) return answer_null(call, opener::reveal_in_folder(found->real));
  answer_null(call, opener::open_with_default_app(opener::file_url(found->real)));
}

void cmd_file_reveal(shell::App& app, shell::CommandCall& call, const ReadArgs& read) {
  auto found = scoped_file_of(app, call, read);
  if (!found) return call.reply.error(found.error());
  answer_null(call, opener::reveal_in_folder(found->real));
}

void cmd_open_path(shell::App& app, shell::CommandCall& call, const ReadArgs& read) {
  auto& state = app.state<state::AppState>();
  auto path = read.one("path");
  if (!path) return call.reply.error(path.error());
  auto target = open_path_target(state.config.copy(), fs::shown_name(path->raw));
  if (!target) return call.reply.error(target.error());
  answer_null(call, opener::open_for_user(*target));
}

void cmd_open_external(shell::App& app, shell::CommandCall& call, const ReadArgs& read) {
  auto url = arg_text(call, "url");
  if (!url) return call.reply.error(url.error());
  const std::string& u = *url;
  if (!u.starts_with("http://") && !u.starts_with("https://") && !u.starts_with("mailto:")) {
    return call.reply.error(kOnlyWebLinks);
  }
  answer_null(call, opener::open_with_default_app(u));
}

void cmd_skills_list(shell::App& app, shell::CommandCall& call, const ReadArgs& read) {
  auto& state = app.state<state::AppState>();
  json::Ordered list = json::Ordered::array();
  for (const auto& skill : state::list_skills(state.skills)) {
    json::Ordered o = json::Ordered::object();
    o["name"] = skill.name;
    o["description"] = skill.description;
    // In the one name form: a folder name that is not UTF-8 does not fail the whole list, and the page
    // can send the path back.
    o["dir"] = fs::shown_name(skill.dir.native());
    o["file"] = fs::shown_name(skill.file.native());
    list.push_back(std::move(o));
  }
  // A skill whose own SKILL.md the scan could not take (a link, a pipe, closed, another user's, a folder
  // in its place) is not silently missing: listed under the name the scan would have given it, with why.
  const std::size_t found = list.size();
  for (const auto& e : state.skills.passed_over.copy().entries) {
    if (e.skill.empty() || e.note) continue;
    bool taken = false;
    for (std::size_t i = 0; i < found && !taken; ++i)
      taken = skills::same_skill_name(list[i]["name"].get<std::string>(), e.skill);
    if (taken) continue;
    json::Ordered o = json::Ordered::object();
    o["name"] = e.skill;
    o["description"] = "";
    o["dir"] = fs::shown_name(e.path.parent_path().native());
    o["file"] = fs::shown_name(e.path.native());
    o["problem"] = e.reason;
    list.push_back(std::move(o));
  }
  // No skill at all while the workspace's skills folder is in trouble (a file in its place, another
  // user's): the folder's problem is the answer, with its place and way out, not an empty list.
  if (list.empty()) {
    if (auto root = config::workspace_dir(state.config.copy()))
      if (auto folder = skills::own_skills_folder_trouble(*root)) return call.reply.error(*folder);
  }
  call.reply.ok(list);
}

// ".kestrune/out/..." or ".kestrune/sessions/ID/out/...", given the components below the hidden folder.
bool in_sandbox_out(const Components& below_hidden) {
  if (!below_hidden.empty() && below_hidden[0] == "out") return true;
  return below_hidden.size() >= 3 && below_hidden[0] == "sessions" &&
         session::valid_session_id(below_hidden[1]) && below_hidden[2] == "out";
}

bool any_hidden(const Components& names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (workspace::is_hidden_name(names[i])) return true;
  }
  return false;
}

// The path that open_path may open for one written below the hidden folder of the workspace `ws` (as
// configured; `root` is its canonical form), `rest` being the parts below that folder: only inside a
// sandbox out folder, with no link at any part that exists, its last included, and only a plain file
// or a folder at its end. The parts still missing are kept as written.
Result<stdfs::path> hidden_target(const stdfs::path& ws, const stdfs::path& root, const Components& rest) {
  if (!in_sandbox_out(rest) || any_hidden(rest)) return fail(workspace::kHiddenFolder);
  Components names{session::hidden_dir(ws).filename().native()};
  names.insert(names.end(), rest.begin(), rest.end());
  stdfs::path reached = root;
  fs::Fd dir(::open(ws.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (std::size_t i = 0; dir && i < names.size(); ++i) {
    reached /= names[i];
    struct stat st;
    if (!fs::stat_at(dir.get(), names[i], st)) break;
    if (S_ISLNK(st.st_mode)) return fail(session::hidden_folder_error(reached, ELOOP));
    if (!S_ISDIR(st.st_mode)) {
      if (i + 1 == names.size() && !S_ISREG(st.st_mode))
        return fail(session::hidden_folder_error(reached, fs::kNotPlainFile));
      // A prepared copy that a second name reaches is not handed over to be opened (single_name).
      if (i + 1 == names.size() && st.st_nlink > 1)
        return fail(session::hidden_folder_error(reached, EMLINK));
      break;
    }
    dir = fs::open_dir_beneath(dir.get(), names[i], false);
    if (!dir && session::is_hidden_refusal(errno)) return fail(session::hidden_folder_error(reached, errno));
  }
  stdfs::path real = root;
  for (const auto& name : names) real /= name;
  return real;
}

}  // namespace

Result<stdfs::path> open_path_target(const config::Config& config, std::string_view text) {
  // The path as the program showed it (fs::shown_name), read back by the one reader of shown names. A
  // NUL, raw or as \x00, would end the path for the system: "/ws/..\0" would act as "/ws/..".
  const std::string raw = TRY(fs::raw_of_shown(text, "Недопустимый путь: "));
  // Before any part of it is looked at: a path longer than the system takes names nothing.
  TRY_VOID(workspace::check_path_limits(raw));
  const std::string shown = fs::lossy_utf8(text);
  if (!raw.starts_with('/')) return fail(workspace::kOutsideFolders + shown);
  Components asked = components_of(stdfs::path(raw));
  for (const auto& p : asked) {
    if (p == "..") return fail("`..` запрещён: " + shown);
  }

  std::optional<stdfs::path> ws = config::workspace_dir(config), root;
  if (ws) {
    if (auto c = workspace::canonical_path(*ws)) root = *c;
  }
  // Written below the hidden folder (the workspace as configured or in canonical form): judged there
  // part by part, before any link on the way could be resolved.
  if (root) {
    for (const auto& base : {*ws, *root}) {
      Components hidden = components_of(session::hidden_dir(base));
      if (asked.size() >= hidden.size() && std::equal(hidden.begin(), hidden.end(), asked.begin()))
        return hidden_target(
            *ws, *root, Components(asked.begin() + static_cast<std::ptrdiff_t>(hidden.size()), asked.end()));
    }
  }

  // The nearest existing ancestor, seen with lstat's eyes so that a dangling link is met (and refused)
  // rather than walked past; one step per part.
  const stdfs::path real = TRY(workspace::canonical_of_absolute(raw));

  if (root) {
    // Reached through a link of the workspace's own: a canonical path passes no link, so below the real
    // hidden folder only the sandboxes' out folders are opened. A hidden folder that is itself a link
    // is no hidden folder to reach through.
    if (auto rest = below(real, session::hidden_dir(*root))) {
      if (!in_sandbox_out(*rest) || any_hidden(*rest)) return fail(workspace::kHiddenFolder);
      struct stat st;
      if (::lstat(real.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1)
        return fail(session::hidden_folder_error(real, EMLINK));
      return real;
    }
  }
  // The connected folders first, then the workspace, as the path rules read an absolute path: there
  // "@projects" names the connected folders, so the workspace's own entry of that name is not opened
  // (file_text refuses it too).
  for (const auto& project : config.project_folders) {
    auto base = workspace::canonical_path(project.path);
    if (!base) continue;
    if (auto rest = below(real, *base); rest && !any_hidden(*rest)) return real;
  }
  if (root) {
    if (auto rest = below(real, *root); rest && !any_hidden(*rest)) {
      if (!rest->empty() && rest->front() == workspace::kProjectsRoot)
        return fail(workspace::workspace_projects_folder_text(*root));
      return real;
    }
  }
  if (root && below(real, *root)) return fail(workspace::kHiddenFolder);
  return fail(workspace::kOutsideFolders + shown);
}

KESTRUNE_COMMAND("file_abs", cmd_file_abs);
KESTRUNE_COMMAND("open_path", cmd_open_path);
KESTRUNE_COMMAND("file_open", cmd_file_open);
KESTRUNE_COMMAND("file_text", cmd_file_text);
KESTRUNE_COMMAND("skills_list", cmd_skills_list);
KESTRUNE_COMMAND("file_reveal", cmd_file_reveal);
KESTRUNE_COMMAND("file_browser", cmd_file_browser);
KESTRUNE_COMMAND("open_external", cmd_open_external);

}  // namespace kestrune::app
