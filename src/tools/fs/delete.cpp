// The delete tool: one file into the workspace trash, the prepared copy before the user's own file.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/fs.hpp"
#include "session/review.hpp"
#include "tools/fs/closed.hpp"
#include "tools/fs/fs_tools.hpp"
#include "tools/fs/support.hpp"
#include "tools/mod/tool.hpp"
#include "workspace/paths.hpp"

namespace kestrune::tools::fs {
namespace {

// Compared exactly with the first component, unlike the walk, which ignores ASCII letter case: the
// tool always did so, and ".GIT/config" is deletable.
constexpr std::array<std::string_view, 7> kProtected = {".kestrune", ".git", "node_modules", "__pycache__",
                                                        ".venv",     "venv", "target"};

std::string refused_text(const std::string& shown, const Closed& closed) {
  return "Не удалось переместить «" + shown + "» в корзину: " + closed_words(closed, shown) + ".";
}

// Why the system refused to move the user's file with the bare "access denied": the folder it lies in
// (moving a file away changes its folder), or in a folder with the sticky bit the file itself, when
// another user's. None when the refusal is of another kind, or is not theirs to give back.
std::optional<Closed> closed_for_move(const session::WorkspaceContext& workspace, const std::string& rel,
                                      const Found& found, const std::string& error) {
  if (error != kestrune::fs::os_error_text(EACCES) && error != kestrune::fs::os_error_text(EPERM))
    return std::nullopt;
  const std::size_t slash = rel.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : rel.substr(0, slash);
  if (auto closed = find_closed(workspace, folder, W_OK | X_OK)) return closed;
  struct stat st;
  if (::lstat(found.path.c_str(), &st) != 0 || st.st_uid == ::geteuid()) return std::nullopt;
  return Closed{found.path, shown_name(rel), false, static_cast<unsigned>(st.st_uid),
                static_cast<unsigned>(st.st_mode & 07777)};
}

}  // namespace

Result<std::string> delete_body(const session::WorkspaceContext& workspace, const ToolArgs& args) {
  std::string path = TRY(args.one("path")).form();
  std::string rel = TRY(workspace::resolve_tool_path(workspace, path));
  if (rel.empty()) return fail("нельзя удалить корень");
  if (rel == workspace::kProjectsRoot)
    return fail("файла нет: @projects: " + workspace::projects_root_text(workspace.root));
  std::string_view first = std::string_view(rel).substr(0, rel.find('/'));
  for (auto name : kProtected) {
    if (first == name) return fail("служебная папка");
  }
  std::string shown = shown_name(rel);
  // The prepared copy's folder lies in the hidden folder: it is reached from the workspace without
  // following a link, and a link on the way is refused as writing there refuses it. At the place
  // itself anything is taken, a link or a FIFO too: moving the entry away acts on nothing it leads to,
  // and is how such an entry leaves the sandbox.
  auto found = TRY(find_prepared(workspace, rel, true));
  if (!found) found = TRY(resolve_sandbox_first(workspace, rel));
  if (!found) {
    // A folder on the way that the user may not search hides the file as if it were missing.
    if (auto closed = find_closed(workspace, rel, 0)) return fail(refused_text(shown, *closed));
    return fail("файла нет: " + shown);
  }
  if (found->is_dir) return fail("удаляются только файлы");
  // The entry itself is moved (a link of the user's goes as a link): the prepared copy from its folder
  // as reached above, the user's file from its checked folder.
  auto moved = found->sandbox ? session::move_to_trash_at(workspace.root, found->folder.get(), found->name)
                              : session::move_to_trash(workspace.root, found->path);
  if (!moved && !found->sandbox) {
    if (auto closed = closed_for_move(workspace, rel, *found, moved.error()))
      return fail(refused_text(shown, *closed));
  }
  // A bare system text (a folder on a read-only disk, a file in use) is said with the file it was about.
  if (!moved && moved.error().find("«") == std::string::npos)
    return fail("Не удалось переместить «" + shown + "» в корзину: " + moved.error());
  if (!moved) return fail(moved.error());
  return fmt::format("{} перемещён в корзину{}: {}", shown, found->sandbox ? " (из песочницы)" : "",
                     shown_name(moved->filename().native()));
}

Result<std::string> delete_in(const session::WorkspaceContext& workspace, const json::Json& args) {
  return delete_body(workspace, TRY(read_tool_args("delete", args)));
}

Result<std::string> delete_execute(const ToolContext& context, const ToolArgs& args) {
  return delete_body(context.workspace, args);
}

}  // namespace kestrune::tools::fs
