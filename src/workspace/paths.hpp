#pragma once
// Paths the assistant's tools and the page's file commands name: "@projects/ID/..." for a connected
// folder, an absolute path inside a folder the user gave us, or a path relative to the workspace.
// These two functions are the one rule for every caller: nothing they accept reaches outside the
// workspace and the connected folders, nor into the workspace's hidden .kestrune folder, also not
// through a symbolic link.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "session/workspace_context.hpp"

namespace kestrune::workspace {

namespace stdfs = std::filesystem;

inline constexpr const char* kProjectsRoot = "@projects";

// The canonical forms of a context's base folders (the workspace and each connected folder) and of
// the workspace's hidden folder, each asked of the system when first needed and then kept. Paths
// checked through one of these share them, so a batch of paths (accepting many files at once) costs
// one canonicalization of each base folder rather than several for every path. Keep one only for
// the span of one operation; the context must outlive it.
class BaseFolders {
 public:
  explicit BaseFolders(const session::WorkspaceContext& context) : context_(context) {}
  const session::WorkspaceContext& context() const { return context_; }
  // The canonical form of `folder`, or the system's error text.
  Result<stdfs::path> canonical(const stdfs::path& folder);
  // The hidden folder as it really lies on disk; none while it does not exist (then looked for again).
  std::optional<stdfs::path> hidden();

 private:
  const session::WorkspaceContext& context_;
  std::vector<std::pair<stdfs::path, Result<stdfs::path>>> canonical_;
  std::optional<stdfs::path> hidden_;
};

// The tool path for `text`: "" for the workspace root, a workspace-relative path, "@projects", or
// "@projects/ID[/REST]", raw names joined by "/". The white space at the text's ends is trimmed, then
// the text is read as every shown name is read back (fs::raw_of_shown: "\\" is a backslash within a
// name, "\xHH" the byte HH, any other backslash "/"; a NUL is refused). A leading "/" makes
// an absolute path, accepted inside the context's sandbox out folder (it then names the file it will
// become), a connected folder or the workspace, tested in that order. Every result except "@projects"
// has passed check_path_inside. Creates nothing.
Result<std::string> resolve_tool_path(const session::WorkspaceContext& context, std::string_view text);
Result<std::string> resolve_tool_path(BaseFolders& bases, std::string_view text);

// The absolute path that a tool path names: the canonical base folder (workspace or connected folder)
// with the rest appended. The deepest part of it that exists, links resolved, must stay inside that
// base and out of .kestrune; a dangling link on the way is refused. The file itself need not exist.
Result<stdfs::path> check_path_inside(const session::WorkspaceContext& context, std::string_view tool_path);
Result<stdfs::path> check_path_inside(BaseFolders& bases, std::string_view tool_path);

// Where a tool path (not "@projects") lies before anything below its base folder is looked at: the
// base's canonical form and the components below it, which the component rules accept. Fails with
// check_path_inside's text for the same path; check_path_inside then judges the components on disk.
struct BelowBase {
  stdfs::path base;
  std::vector<std::string> pieces;
};
Result<BelowBase> split_below_base(BaseFolders& bases, std::string_view tool_path);

// resolve_tool_path without looking at the destination on disk: the form of the path, its project id
// and its components are checked, but not whether the base folder still exists. For operations that
// only touch the sandbox (rejecting a prepared file), so a connected folder that vanished cannot make
// its prepared files impossible to get rid of.
Result<std::string> normalize_tool_path(const session::WorkspaceContext& context, std::string_view text);
Result<std::string> normalize_tool_path(BaseFolders& bases, std::string_view text);

// normalize_tool_path for a path that only names an entry of a sandbox (rejecting it): the project of
// an "@projects/ID/..." path need not be connected.
Result<std::string> normalize_sandbox_path(BaseFolders& bases, std::string_view text);

// A destination given as the raw names of an entry (each exactly one name on disk: a backslash is part
// of its name, never a separator), "@projects" and an id first for a connected folder: the base as
// configured and the names below it, by the same component rules as a tool path (no "..", no ":",
// nothing named like the hidden folder, no NUL byte), without looking at the disk. `shown` names the
// whole in a refusal. A project that is not connected fails with find_project's text.
struct RawDestination {
  stdfs::path base;
  std::vector<std::string> pieces;
};
Result<RawDestination> split_raw_names(const session::WorkspaceContext& context,
                                       const std::vector<std::string>& names, std::string_view shown);
// The same with the base in canonical form (split_below_base for raw names).
Result<BelowBase> raw_below_base(BaseFolders& bases, const std::vector<std::string>& names,
                                 std::string_view shown);
// check_path_inside for a destination already split below its canonical base: the components are
// judged on disk the same way, links resolved; gives the base joined with the pieces.
Result<stdfs::path> check_below_base(BaseFolders& bases, const BelowBase& below);

// True when `path` lies inside `base` or is `base`, compared component by component (so /a/bc is not
// inside /a/b). Both should be canonical.
bool path_inside(const stdfs::path& path, const stdfs::path& base);

// Refusals that the file commands share with the path rules.
inline constexpr const char* kOutsideFolders = "путь вне подключённых папок: ";
inline constexpr const char* kHiddenFolder = "служебная папка .kestrune недоступна";
inline constexpr const char* kLinkLeaves = "путь через ссылку выходит за подключённую папку";

// The longest path the system takes (PATH_MAX less its closing NUL) and the longest name (NAME_MAX).
inline constexpr std::size_t kPathBytesMax = 4095;
inline constexpr std::size_t kNameBytesMax = 255;

// Refuses, before anything on disk is looked at, a path (raw bytes, names joined by "/") longer than
// the system takes or one holding a name longer than it takes, with both lengths and the limit. Every
// door of the path rules asks this first, so an argument of any length costs no more than reading it.
Status check_path_limits(std::string_view path);
// The same for one name of `path` (given whole, or the name itself), which the refusal shows.
Status check_name_limit(std::string_view name, std::string_view path);

// A path argument as the program's one reader takes it (the text of a command's or a tool's argument
// that names a path): the white space at its ends trimmed, read back by fs::raw_of_shown, then held to
// check_path_limits. A text far over the limit is refused by its length alone and never shown whole.
// Nothing on disk is looked at.
Status check_shown_path(std::string_view text, std::string_view refusal = "недопустимый путь: ");

// Whether the path rules' trim takes something off `text` (white space at either end).
bool has_white_ends(std::string_view text);

// A typed path split as the path rules trim it: `body` without the white space at its ends, and that
// white space as given, kept only where a name could hold that much (the twin rule asks about it; no
// entry has more), else empty.
struct PathEnds {
  std::string_view body;
  std::string front, back;
};
PathEnds split_path_ends(std::string_view text);

// The canonical form of an absolute path of raw names whose end need not exist: the deepest part that
// exists with every link resolved (a dangling link fails with the system's text), the missing parts
// appended as written. One step per part, so the cost grows with the path's length, not its square.
Result<stdfs::path> canonical_of_absolute(std::string_view raw);

// "@projects/..." names the connected folders only. An entry of that name at the top of the workspace
// (a folder from an unpacked archive, say) is left out of the tools; the text that says so, with its
// place and what to do, and whether `root` holds one (then that text).
std::string workspace_projects_folder_text(const stdfs::path& root);
std::optional<std::string> workspace_projects_folder(const stdfs::path& root);
// The refusal of the tool path "@projects" itself where a file is meant (read, write, edit, delete, a
// page's file command): it names the connected folders, never an entry of the workspace, and says the
// workspace's own entry of that name, when there is one, with what to do.
std::string projects_root_text(const stdfs::path& root);

// The program's hidden folder name ".kestrune", in any mix of ASCII upper and lower case.
bool is_hidden_name(std::string_view piece);

// The canonical form of `path` (every link resolved), or the system's error text.
Result<stdfs::path> canonical_path(const stdfs::path& path);

}  // namespace kestrune::workspace
