#pragma once
// The one way the file tools look at every file of the user's folders: the workspace, then each
// connected folder in the configured order, depth first, in the order the file system lists entries.
// Only regular files come out; links are never followed (a root that is a link is); the program's
// hidden folder and the usual tool and dependency folders are skipped with everything under them,
// and so are the program's temporary files (kestrune::fs::is_temp_file_name).
#include <dirent.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "session/workspace_context.hpp"
#include "tools/fs/closed.hpp"

namespace kestrune::tools::fs {

// A root is depth 0; entries down to depth 12 are looked at, folders at depth 12 are not opened.
inline constexpr std::size_t kWalkDepth = 12;

struct WalkItem {
  std::string display;  // relative to its root, "/" separators, "@projects/ID/" before a connected folder's
  std::string path;     // the absolute path (bytes as on disk)
  std::string raw;      // the display path before it is put in the shown form: the name's own bytes
};

// True for the folder names the walk never enters (ASCII letter case ignored).
bool is_pruned_name(std::string_view name);

// What the walk on one thread and the one on several (walk_parallel.hpp) share, so that both see the
// same files under the same names.
struct WalkRoot {
  std::string path;
  std::string prefix;  // of the display paths
};
// The workspace, then each connected folder in the configured order.
std::vector<WalkRoot> walk_roots(const session::WorkspaceContext& context);
// Whether the walk leaves out the entry `name` of the folder `rel` (bytes below the root whose display
// prefix is `prefix`): the workspace's own entry named "@projects" at its top, whose names would be
// those of the connected folders (the tools read "@projects/..." as a connected folder only; the
// status says the folder is left out and what to do).
bool left_out_of_walk(std::string_view prefix, std::string_view rel, std::string_view name);
// What a listed entry is, its link never followed: DT_REG, DT_DIR, or 0 for anything the walk leaves
// out ("." and "..", links, other kinds, an entry gone before it could be looked at, a temporary file).
unsigned char walk_entry_kind(DIR* dir, const struct dirent* entry);
// The display path of a file at `raw` (bytes below its root): its names as the tools show them
// (shown_name), which the path rules read back to this very file.
std::string walk_display(std::string_view prefix, std::string_view raw);
// Opens a folder listed in `parent`, never through a link: O_NOFOLLOW, so a folder swapped for a link
// after the listing is not entered. Null on failure, errno set.
DIR* walk_open_folder(int parent, const char* name);
// A listing over `fd`, which it takes: null with errno kept and `fd` closed when it cannot list (a
// negative `fd` gives null, errno as left by the open).
DIR* walk_dir_of(int fd);
// Opens a root of the walk. A root may be a link: the user chose it, so it is followed.
DIR* walk_open_root(const std::string& path);

// What a walk passed over without looking inside, for the answer to say: the folders at the depth
// limit, and the folders the user may not open (another user's, or closed). Noted only where that
// happens, so the usual folder costs nothing more.
struct WalkGaps {
  std::size_t deep = 0;                // folders at the depth limit, not opened
  std::string first_deep;              // the first of them in the walk's order, as shown
  std::size_t closed = 0;              // folders the system would not open for want of rights
  std::string first_closed_shown;      // the first of them, as shown
  std::optional<Closed> first_closed;  // whose it is (or the folder above it that stops the user)

  // The roots that could not be opened for another reason than rights (a connected folder gone away, a
  // disk unplugged), each in the words list and read use for it: "папка недоступна: PATH: WHY".
  std::vector<std::string> gone;

  // `raw`: the folder's bytes below its root ("" for the root itself).
  void note_deep(std::string_view prefix, std::string_view raw);
  void note_closed(std::string_view prefix, std::string_view raw, const std::string& abs);
  void note_gone(const std::string& root, int err);
  // The roots gone, a line each; empty when none is.
  std::string gone_text() const;
  // The lines the answer ends with ("\n…" and a line each), empty when nothing was passed over.
  std::string text() const;
};

// The text of a folder of the walk for the user: its display path, "." or the connected folder's
// "@projects/ID" for a root.
std::string walk_folder_display(std::string_view prefix, std::string_view raw);

class WorkspaceWalk {
 public:
  explicit WorkspaceWalk(const session::WorkspaceContext& context);
  ~WorkspaceWalk();
  WorkspaceWalk(const WorkspaceWalk&) = delete;
  WorkspaceWalk& operator=(const WorkspaceWalk&) = delete;

  // The next file, filling `item`; false at the end. Folders are opened only as the walk reaches them.
  bool next(WalkItem& item);

  // Folders opened so far, the roots included.
  std::size_t folders_opened() const { return folders_opened_; }

  // What the walk has passed over so far.
  const WalkGaps& gaps() const { return gaps_; }

 private:
  // Takes the walk over where it stands (its open folders) when threads are to join it.
  friend class ParallelWalk;

  struct Level {
    DIR* dir;
    std::string rel;  // raw path below the root, "" or ending in "/"
    std::string abs;  // raw absolute path, ending in "/"
  };

  bool open_next_root();
  void pop();

  std::vector<WalkRoot> roots_;
  std::size_t next_root_ = 0;
  std::string prefix_;
  std::vector<Level> stack_;
  std::size_t folders_opened_ = 0;
  WalkGaps gaps_;
};

}  // namespace kestrune::tools::fs
