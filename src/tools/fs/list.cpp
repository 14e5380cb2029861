// The list tool: one level of a folder of the workspace or of a connected folder, the prepared files
// of the sandbox beside its entries, or the pseudo-folder of the connected folders.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/fs.hpp"
#include "tools/fs/closed.hpp"
#include "tools/fs/fs_tools.hpp"
#include "tools/fs/support.hpp"
#include "tools/fs/walk.hpp"
#include "tools/mod/tool.hpp"
#include "workspace/paths.hpp"

namespace kestrune::tools::fs {
namespace {

constexpr std::size_t kMaxLines = 300;
constexpr const char* kProjectsLine = "@projects/ — подключённые папки документов";
constexpr const char* kSandboxMark = " [sandbox]";

// Adds a line for every entry of the open folder `fd` (taken over and closed); a folder that cannot
// be read adds nothing. One lstat per entry for its kind and size: a link of the user's is shown as a
// file with the link's own size. In the sandbox (`prepared`) only plain files and folders are prepared
// copies: a link or a FIFO planted there is not shown as one.
// Gives false when the system refused to tell of an entry (a folder the user may read but not search):
// such entries are left out, and the caller says why.
bool add_entries(int fd, const char* mark, bool hide_hidden, bool prepared, std::vector<std::string>& lines,
                 bool workspace_top = false) {
  if (fd < 0) return true;
  bool told = true;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return true;
  }
  while (struct dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Exact comparison, as the listing always did: ".Kestrune" is an ordinary name here.
    if (hide_hidden && name == ".kestrune") continue;
    // The workspace's own "@projects" shares its names with the connected folders: left out, as the walk
    // leaves it out (the status says so and what to do).
    if (workspace_top && left_out_of_walk("", "", name)) continue;
    // A temporary file of an interrupted write is no file of the user's or the agent's.
    if (kestrune::fs::is_temp_file_name(name)) continue;
    struct stat st;
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (is_denied(errno)) told = false;
      continue;
    }
    if (prepared && !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
    std::string shown = shown_name(name);
    if (S_ISDIR(st.st_mode)) {
      lines.push_back(shown + "/" + mark);
    } else {
      lines.push_back(fmt::format("{}  ({}){}", shown, size_text(static_cast<std::uint64_t>(st.st_size)), mark));
    }
  }
  ::closedir(dir);
  return told;
}

}  // namespace

Result<std::string> list_body(const session::WorkspaceContext& workspace, const ToolArgs& args) {
  const auto given = TRY(args.opt("path"));
  std::string path = given ? given->form() : std::string();
  std::string rel = TRY(workspace::resolve_tool_path(workspace, path));

  if (rel == workspace::kProjectsRoot) {
    std::string out;
    for (const auto& project : workspace.projects) {
      if (!out.empty()) out += '\n';
      out += fmt::format("{}/ — {}", project.id, kestrune::fs::shown_name(project.path));
    }
    return out;
  }

  std::vector<std::string> lines;
  if (rel.empty() && !workspace.projects.empty()) lines.emplace_back(kProjectsLine);

  // The real folder as the path rules checked it (links resolved, inside its folder).
  std::optional<stdfs::path> real;
  if (auto checked = workspace::check_path_inside(workspace, rel)) real = *checked;
  const std::string shown = rel.empty() ? std::string(".") : shown_name(rel);
  // A folder the user may not read (or one on the way they may not search) is no empty or missing one:
  // it is said with whose it is and how to get it back (or, when no entry on the way can be blamed, with
  // the system's words).
  std::string unseen;
  auto note_unseen = [&](int err) {
    if (auto closed = find_closed(workspace, rel, R_OK)) {
      unseen = closed_words(*closed, shown);
    } else if (err != 0) {
      unseen = kestrune::fs::os_error_text(err);
    }
  };
  if (real) {
    const int fd = ::open(real->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && is_denied(errno)) note_unseen(errno);
    if (!add_entries(fd, "", true, false, lines, rel.empty())) note_unseen(EACCES);
  } else {
    note_unseen(0);
  }

  // The sandbox counterpart, reached from the workspace without a link: a link on the way or in its
  // place is refused, as writing there would refuse it.
  auto prepared = TRY(open_prepared_folder(workspace, rel));
  // Its "@projects" at the top is no entry of the workspace either: a prepared folder of that name holds
  // the connected folders' files (listed under "@projects/"), a file of that name can only be rejected
  // in review.
  if (prepared) add_entries(prepared->release(), kSandboxMark, false, true, lines, rel.empty());

  if (lines.empty()) {
    if (!unseen.empty()) return fail("Не удалось открыть папку «" + shown + "»: " + unseen + ".");
    struct stat st;
    if (!real || ::stat(real->c_str(), &st) != 0) return fail("папки нет: " + shown);
    return std::string("(пусто)");
  }
  // Byte order of the UTF-8 text: all lines are collected before the cap, so the kept ones are
  // always the first in that order.
  std::sort(lines.begin(), lines.end());
  std::string out;
  std::size_t kept = std::min(lines.size(), kMaxLines);
  for (std::size_t k = 0; k < kept; ++k) {
    if (k > 0) out += '\n';
    out += lines[k];
  }
  if (lines.size() > kMaxLines) out += fmt::format("\n…и ещё {}", lines.size() - kMaxLines);
  // Prepared files of a folder the user may not read are listed, and the folder's own entries are said
  // to be unseen, not absent.
  if (!unseen.empty()) out += "\n…не удалось открыть папку «" + shown + "»: " + unseen + ".";
  return out;
}

Result<std::string> list_in(const session::WorkspaceContext& workspace, const json::Json& args) {
  return list_body(workspace, TRY(read_tool_args("list", args)));
}

Result<std::string> list_execute(const ToolContext& context, const ToolArgs& args) {
  return list_body(context.workspace, args);
}

}  // namespace kestrune::tools::fs
