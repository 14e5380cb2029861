/*
 * Walks the workspace and each connected folder depth first, one file per call, listing only plain
 * files and skipping pruned folders, links and temporary files. WorkspaceWalk keeps a stack of
 * open folders, each with its path relative to its root and its absolute path. next reads the top
 * folder, pushes a subfolder met below kWalkDepth, pops an exhausted one and then opens the next
 * root. Folders too deep, folders closed to the user and roots that cannot be opened do not stop
 * the walk: WalkGaps counts them and text() turns them into notes.
 */
#include "tools/fs/walk.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "config/config.hpp"
#include "platform/fs.hpp"
#include "tools/fs/support.hpp"
#include "workspace/paths.hpp"

namespace kestrune::tools::fs {
namespace {

// Names are compared in ASCII without case, so ".GIT" or "Node_Modules" are pruned too.
constexpr std::array<std::string_view, 7> kPrunedNames = {".kestrune", ".git", "node_modules", "__pycache__",
                                                          ".venv",     "venv", "target"};

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

bool is_pruned_name(std::string_view name) {
  for (auto pruned : kPrunedNames) {
    if (ascii_iequal(name, pruned)) return true;
  }
  return false;
}

// The workspace root comes first with an empty prefix, then each connected folder under
// "@projects/ID/", in the order of context.projects.
std::vector<WalkRoot> walk_roots(const session::WorkspaceContext& context) {
  std::vector<WalkRoot> roots;
  roots.push_back({context.root.native(), ""});
  for (const auto& project : context.projects) {
    // The hidden folder is never walked, also not as a connected folder (the settings refuse one).
    if (config::project_in_hidden_folder(context.root, project.path)) continue;
    roots.push_back({project.path, "@projects/" + project.id + "/"});
  }
  return roots;
}

bool left_out_of_walk(std::string_view prefix, std::string_view rel, std::string_view name) {
  // This is true only for the entry named kProjectsRoot at the workspace root's top level;
  // connected folders are walked through their own roots instead.
  return prefix.empty() && rel.empty() && name == workspace::kProjectsRoot;
}

unsigned char walk_entry_kind(DIR* dir, const struct dirent* entry) {
  const char* name = entry->d_name;
  // Zero means skip: "." and ".." here, and further down anything that is neither a folder nor a
  // plain file.
  if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) return 0;
  unsigned char type = entry->d_type;
  if (type == DT_UNKNOWN) {
    // Some file systems do not say; one lstat then, never a stat (links are not followed).
    struct stat st;
    if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    // Anything neither regular nor a folder is marked DT_LNK, which the check below then skips.
    type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_LNK;
  }
  if (type == DT_DIR) return DT_DIR;
  // A temporary file of an interrupted write is left out like the pruned folders.
  if (type != DT_REG || kestrune::fs::is_temp_file_name(name)) return 0;
  return DT_REG;
}

std::string walk_display(std::string_view prefix, std::string_view raw) {
  std::string display(prefix);
  display += shown_name(raw);
  return display;
}

DIR* walk_dir_of(int fd) {
  if (fd < 0) return nullptr;
  DIR* dir = ::fdopendir(fd);
  // On failure the descriptor is closed here and errno restored afterwards, so the caller sees the
  // fdopendir error rather than one from close.
  if (dir == nullptr) {
    int err = errno;
    ::close(fd);
    errno = err;
  }
  return dir;
}

DIR* walk_open_folder(int parent, const char* name) {
  // O_NOFOLLOW keeps a link to a folder from being entered; roots, opened by path without it, may
  // be reached through a link.
  return walk_dir_of(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

DIR* walk_open_root(const std::string& path) {
  return walk_dir_of(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

std::string walk_folder_display(std::string_view prefix, std::string_view raw) {
  if (!raw.empty()) return walk_display(prefix, raw);
  if (prefix.empty()) return ".";
  // For example, an empty raw and prefix give "."; prefix "@projects/a/" gives "@projects/a".
  return std::string(prefix.substr(0, prefix.size() - 1));  // "@projects/ID/" without its "/"
}

void WalkGaps::note_deep(std::string_view prefix, std::string_view raw) {
  // Every deep folder is counted, but only the first is named.
  if (deep++ == 0) first_deep = walk_folder_display(prefix, raw);
}

void WalkGaps::note_closed(std::string_view prefix, std::string_view raw, const std::string& abs) {
  if (closed++ > 0) return;
  first_closed_shown = walk_folder_display(prefix, raw);
  // Looked at again for whose it is: the folder itself, or, when the system will not even say that,
  // the folder above it that the user may read but not search. One whose rights came back meanwhile
  // is still counted, and said with the system's words.
  first_closed = closed_entry(abs, first_closed_shown, R_OK | X_OK);
  // When the folder itself says nothing, its parent is examined: raw "a/b" looks at "a", and raw
  // "b" at the root's display ("." or "@projects/ID").
  if (!first_closed && !raw.empty()) {
    const std::size_t slash = raw.rfind('/');
    const std::string_view above =
        slash == std::string_view::npos ? std::string_view() : raw.substr(0, slash);
    first_closed =
        closed_entry(stdfs::path(abs).parent_path(), walk_folder_display(prefix, above), R_OK | X_OK);
  }
}

void WalkGaps::note_gone(const std::string& root, int err) {
  gone.push_back("папка недоступна: " + kestrune::fs::lossy_utf8(root) + ": " + kestrune::fs::os_error_text(err));
}

std::string WalkGaps::gone_text() const {
  std::string out;
  for (const auto& line : gone) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

std::string WalkGaps::text() const {
  std::string out;
  for (const auto& line : gone) out += "\n…" + line;
  if (deep == 1) {
    out += fmt::format("\n…папка на {}-м уровне вложенности не открыта (глубже поиск не идёт): «{}»",
                       kWalkDepth, first_deep);
  }
  if (deep > 1) {
    out += fmt::format(
        "\n…папки на {}-м уровне вложенности не открыты (глубже поиск не идёт): {}, первая — «{}»",
        kWalkDepth, deep, first_deep);
  }
  if (closed > 0) {
    const std::string& shown = first_closed_shown;
    out += closed == 1 ? "\n…не удалось открыть папку «" + shown + "»: "
                       : "\n…не удалось открыть папки (всего " + std::to_string(closed) + "), первая — «" +
                             shown + "»: ";
    // Without a closer reading, the system's EACCES text is used.
    out += (first_closed ? closed_words(*first_closed, shown) : kestrune::fs::os_error_text(EACCES)) + ".";
  }
  return out;
}

WorkspaceWalk::WorkspaceWalk(const session::WorkspaceContext& context) : roots_(walk_roots(context)) {}

// Every folder still open is closed, so a walk left unfinished releases its descriptors.
WorkspaceWalk::~WorkspaceWalk() {
  while (!stack_.empty()) pop();
}

void WorkspaceWalk::pop() {
  ::closedir(stack_.back().dir);
  stack_.pop_back();
}

bool WorkspaceWalk::open_next_root() {
  while (next_root_ < roots_.size()) {
    const WalkRoot& root = roots_[next_root_++];
    DIR* dir = walk_open_root(root.path);
    if (dir == nullptr) {
      // A root that cannot be opened is noted and skipped. A denied root is noted as a closed
      // folder shown as the root itself, and any other failure as gone.
      if (is_denied(errno))
        gaps_.note_closed(root.prefix, "", root.path);
      else
        gaps_.note_gone(root.path, errno);
      continue;
    }
    prefix_ = root.prefix;
    std::string abs = root.path;
    if (abs.empty() || abs.back() != '/') abs += '/';
    stack_.push_back({dir, "", std::move(abs)});
    ++folders_opened_;
    return true;
  }
  return false;
}

bool WorkspaceWalk::next(WalkItem& item) {
  for (;;) {
    // The stack empties when a root is done; the next root is then opened, and the walk ends when
    // none is left.
    if (stack_.empty() && !open_next_root()) return false;
    Level& level = stack_.back();
    errno = 0;
    struct dirent* entry = ::readdir(level.dir);
    // A null from readdir ends this folder: it is popped and reading resumes in its parent.
    if (entry == nullptr) {
      pop();
      continue;
    }
    const char* name = entry->d_name;
    if (left_out_of_walk(prefix_, level.rel, name)) continue;
    unsigned char kind = walk_entry_kind(level.dir, entry);
    // For example, with kWalkDepth levels on the stack, a folder met there is not opened; it is
    // noted as too deep unless its name is pruned anyway.
    std::size_t depth = stack_.size();  // of this entry: the root's entries are at depth 1
    if (kind == DT_DIR) {
      if (depth >= kWalkDepth) {
        if (!is_pruned_name(name)) gaps_.note_deep(prefix_, level.rel + name);
        continue;
      }
      if (is_pruned_name(name)) continue;
      DIR* dir = walk_open_folder(::dirfd(level.dir), name);
      if (dir == nullptr) {
        // Only a denied open is noted; any other failure skips the folder silently.
        if (is_denied(errno)) gaps_.note_closed(prefix_, level.rel + name, level.abs + name);
        continue;
      }
      std::string rel = level.rel + name + "/";
      std::string abs = level.abs + name + "/";
      stack_.push_back({dir, std::move(rel), std::move(abs)});
      ++folders_opened_;
      continue;
    }
    if (kind != DT_REG) continue;
    std::string raw = level.rel;
    raw += name;
    // display is the shown form with its prefix, raw the byte form with its prefix, and path the
    // absolute path; the stack stays as it is for the next call.
    item.display = walk_display(prefix_, raw);
    item.raw.assign(prefix_);
    item.raw += raw;
    item.path = level.abs;
    item.path += name;
    return true;
  }
}

}  // namespace kestrune::tools::fs
