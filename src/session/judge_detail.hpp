#pragma once
// The openers of files and folders in the workspace's hidden folder by their path, private to the
// judge's module (hidden_folder, entry_state, and the session store's readers of what it judges): every other
// door takes a file the program keeps there from the judge (open_entry, read_kept, replace_entry, mark_entry,
// remove_entry) and a folder from open_kept_folder, or gets its problem, so no door can be written that reads
// or writes a kept entry around it.
#ifndef KESTRUNE_JUDGE_MODULE
#error \
    "session/judge_detail.hpp belongs to the judge's module: open kept entries through session/entry_state.hpp"
#endif
#include <filesystem>
#include <string>

#include "platform/beneath.hpp"
#include "platform/result.hpp"
#include "session/hidden_folder.hpp"

namespace kestrune::session::detail {

// Opens `folder`, which must lie in the hidden folder of `root` (below_hidden_folder). `root` is the
// workspace the program knows (its configuration, a WorkspaceContext), never a path read from disk:
// it is opened as the user configured it (it may be reached through a link; it is never made: a
// workspace gone from its place fails with ENOENT), and from there ".kestrune" and every part below it
// without following a link and without leaving it. With `create`, missing folders are made (0755). A
// folder of the program's own on the way that its owner has closed to themselves (a script's chmod)
// gets the owner's rights back. Fails with the hidden-folder text (hidden_folder_error) for a link or a
// folder that is not in that hidden folder, else with the system's text.
Result<fs::Fd> open_hidden_folder(const std::filesystem::path& root, const std::filesystem::path& folder,
                                  bool create);

// The same, giving an invalid Fd and errno (as fs::open_dir_beneath sets it, EXDEV for a folder
// elsewhere) on failure.
fs::Fd open_hidden_fd(const std::filesystem::path& root, const std::filesystem::path& folder, bool create);

// The folder `below` (a relative path, "" for `base` itself) opened beneath the open folder `base` as
// open_hidden_fd opens what lies below the hidden folder: no link on the way, a folder of ours closed
// to us given its owner's rights back, made (0755) only with `create`. `base` is a folder the caller
// reached so itself (a WorkspaceLook's). An invalid Fd with errno set on failure.
fs::Fd open_hidden_fd_at(int base, const std::filesystem::path& below, bool create = false);

// The folder `below` the hidden folder of `look` ("" for itself), opened beneath the look's own
// descriptors as open_hidden_fd_at opens it; invalid with errno set when it cannot be.
class LookOpener {
 public:
  static fs::Fd below(const WorkspaceLook& look, const std::filesystem::path& below) {
    return look.open_below(below);
  }
  // The look's hidden and sessions folders, as it keeps them open.
  static int hidden_fd(const WorkspaceLook& look) { return look.hidden_fd(); }
  static int hidden_error(const WorkspaceLook& look) { return look.hidden_error(); }
  static int sessions_fd(const WorkspaceLook& look) { return look.sessions_fd(); }
  static int sessions_error(const WorkspaceLook& look) { return look.sessions_error(); }
};

// Reads the file `path`, which must lie in the hidden folder of `root`: its folder is reached as
// open_hidden_folder does (no link at any part), the file itself must be a regular file and no link,
// and nothing blocks on a FIFO or a device. A file with a second hard link is refused too (EMLINK): the
// program never makes one there, and the other name may be a file of the user's elsewhere that a
// prepared folder wants read into a prompt. Fails with hidden_folder_error's text; `err` (when given)
// gets the errno, ENOENT for a file or folder that is simply missing.
Result<std::string> read_hidden_file(const std::filesystem::path& root, const std::filesystem::path& path,
                                     int* err = nullptr);

// Opens the file `path` in the hidden folder of `root` with `flags` (openat's), as fs::open_file_at
// does beneath the folder open_hidden_folder reaches. A file opened for writing (O_WRONLY or O_RDWR)
// must have one link only: the program never appends to or rewrites in place a file that another name
// reaches. With O_CREAT, missing folders on the way are made. Fails as read_hidden_file does.
Result<fs::Fd> open_hidden_file(const std::filesystem::path& root, const std::filesystem::path& path,
                                int flags, int mode = 0600, int* err = nullptr);

}  // namespace kestrune::session::detail
