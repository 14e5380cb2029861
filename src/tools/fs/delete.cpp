// The delete tool: one file into the workspace trash, the prepared copy before the user's own file.
#include <fmt/format.h>

#include <array>

#include "platform/fs.hpp"
#include "session/review.hpp"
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

}  // namespace

Result<std::string> delete_in(const session::WorkspaceContext& workspace, const json::Json& args) {
  std::string path = TRY(arg_str(args, "path"));
  std::string rel = TRY(workspace::resolve_tool_path(workspace, path));
  if (rel.empty()) return fail("нельзя удалить корень");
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
  if (!found) return fail("файла нет: " + shown);
  if (found->is_dir) return fail("удаляются только файлы");
  // The entry itself is moved (a link of the user's goes as a link): the prepared copy from its folder
  // as reached above, the user's file from its checked folder.
  auto moved =
      TRY(found->sandbox ? session::move_to_trash_at(workspace.root, found->folder.get(), found->name)
                         : session::move_to_trash(workspace.root, found->path));
  return fmt::format("{} перемещён в корзину{}: {}", shown, found->sandbox ? " (из песочницы)" : "",
                     shown_name(moved.filename().native()));
}

Result<std::string> delete_execute(const ToolContext& context, const json::Json& args) {
  return delete_in(context.workspace, args);
}

}  // namespace kestrune::tools::fs
