#pragma once
// The workspace's hidden folder (.kestrune) holds what the program itself writes, moves and removes:
// sessions and their event logs, sandboxes, the trash, the temporary-file journal, skills. A workspace
// that someone else prepared may come with links planted there, or be one itself; the program must
// then neither write through them nor make folders where they lead. Every folder below the
// workspace is therefore reached with fs::open_dir_beneath, and the work is done relative to it.
//
// Which workspace a folder belongs to is never read off the folder's path (a path may name a second
// ".kestrune" below a planted link): the caller names the workspace it was configured with, and the
// folder must lie in that workspace's hidden folder.
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/beneath.hpp"
#include "platform/result.hpp"

namespace kestrune::session {

namespace detail {
// The judge's own way into a WorkspaceLook's folders (judge_detail.hpp): declared only, so no door
// outside the judge's module can use it.
class LookOpener;
}  // namespace detail

// Every refusal of an entry under the hidden folder begins with this; what was found, where, and what
// the user can do follow. The texts are the same whether the program meant to read or to write.
inline constexpr const char* kHiddenPrefix = "Служебная папка .kestrune: ";

// The part of `path` below `folder` ("" for `folder` itself), compared part by part on the paths as
// given: none when `path` does not begin with `folder`, names a "." or ".." part below it, or either
// holds a NUL byte (the system would end the path there).
std::optional<std::filesystem::path> below_folder(const std::filesystem::path& folder,
                                                  const std::filesystem::path& path);

// The part of `path` below the hidden folder of the workspace `root` ("" for that folder itself),
// compared part by part on the paths as given: none when `path` does not begin with root/.kestrune,
// or names a "." or ".." part below it.
std::optional<std::filesystem::path> below_hidden_folder(const std::filesystem::path& root,
                                                         const std::filesystem::path& path);

// Gives the owner's rights (rwx) back on the open folder `fd` when it is the user's own and lacks some
// of them; only ever adds the owner's own bits, and keeps errno.
void restore_owner_rights(int fd);

// The same for the folder `name` in the open folder `dir`, reached without following a link (a link
// or anything else there is left as it is) and changed through a descriptor of exactly it. Whether its
// rights changed.
bool give_owner_rights_at(int dir, const std::string& name);

// The workspace and its hidden folder as one operation takes them, once: the workspace opened as the
// user configured it (links followed), its hidden folder and sessions folder opened beneath it as the
// judge opens the hidden folder's folders (no link at any part, never leaving it), each at the first ask and
// then kept. A status snapshot, a session list and a run's start each take one and judge and read every entry
// relative to its descriptors, never looking the workspace up by its path again: a workspace renamed away or
// unplugged meanwhile is then either the folder that was taken or, when it was gone before, none, and never
// half of each. The path is kept only for the texts. One thread uses a look at a time.
class WorkspaceLook {
 public:
  // No workspace.
  WorkspaceLook() = default;
  // Takes the workspace at `workspace` ("" for none).
  explicit WorkspaceLook(std::filesystem::path workspace);
  WorkspaceLook(WorkspaceLook&&) = default;
  WorkspaceLook& operator=(WorkspaceLook&&) = default;

  // Whether a folder stood at the path when it was taken (config::workspace_dir's test), even one the
  // program may not open.
  bool there() const { return there_; }
  // The path as configured, for the texts.
  const std::filesystem::path& root() const { return root_; }
  // The workspace opened for reading; -1 (with root_error) when it is not there or closed to us.
  int root_fd() const { return top_.get(); }
  int root_error() const { return top_error_; }
  // config::hidden_folder_problem of the workspace taken, judged from its descriptor, once per look.
  const std::optional<std::string>& problem() const;

 private:
  friend class detail::LookOpener;
  // The hidden folder; -1 with hidden_error (ENOENT for one not made yet) when it cannot be opened.
  // The judge's alone, as everything below it: a door takes what it needs there from the judge.
  int hidden_fd() const;
  int hidden_error() const;
  // The sessions folder in it, as the hidden folder.
  int sessions_fd() const;
  int sessions_error() const;
  // The folder `below` the hidden folder ("" for itself), opened as the judge opens the hidden folder's
  // folders; invalid with errno set when it cannot be. The judge's alone: a door takes a folder from
  // open_kept_folder.
  fs::Fd open_below(const std::filesystem::path& below) const;

  struct Opened {
    fs::Fd fd;
    int error = 0;
    bool tried = false;
  };
  std::filesystem::path root_;
  bool there_ = false;
  fs::Fd top_;
  int top_error_ = ENOENT;
  mutable Opened hidden_;
  mutable Opened sessions_;
  mutable std::optional<std::optional<std::string>> problem_;
};

// The text for an entry that the judge's openers (open_kept_folder, read_kept) refused, for
// callers that report it elsewhere: for a link (ELOOP, or EXDEV for a way out of the hidden folder), an
// entry that is no plain file (fs::kNotPlainFile), a file with a second hard link (EMLINK) or an entry
// the user has no rights on (EACCES, EPERM), or a folder where a file is read (EISDIR), the
// hidden-folder text; else the system's. The place in it is in fs::shown_name's form, which
// hidden_entry_clear takes back. The text names the part of `path` that is really at fault
// when it can find it (the link on the way, a file standing where a folder is needed), else `path`.
std::string hidden_folder_error(const std::filesystem::path& path, int err);

// What every door says that finds the workspace `root` gone from its place (renamed, moved, its disk
// unplugged): nothing is made at its path, so the user's folder can be put back. hidden_folder_error
// says it for a path below a workspace that is gone.
std::string workspace_gone_text(const std::filesystem::path& root);

// Whether `name` is one the way out gives an entry it sets aside in its own folder ("<name>-<unix ms>.old"):
// a listing of the program's places passes over it, so that the same entry is never offered again.
bool is_set_aside_name(std::string_view name);

// Whether `err` is one of the refusals that hidden_folder_error words as the hidden-folder text.
bool is_hidden_refusal(int err);

}  // namespace kestrune::session
