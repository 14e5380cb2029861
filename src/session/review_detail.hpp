#pragma once
// What the parts of review share: walking the out folder without following a link, finding the
// entry an item names, the texts of entries that can only be rejected, and the copies and trash
// steps that accepting and rejecting both take. Only the review sources include this.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/beneath.hpp"
#include "platform/fs.hpp"
#include "session/entry_state.hpp"
#include "session/hidden_folder.hpp"
#include "session/review.hpp"

namespace kestrune::session::detail {

// Attempts at a trash name already taken (by another instance of the program in the same millisecond).
inline constexpr int kNameAttempts = 100;
inline constexpr const char* kOnlyReject = ". Такой файл можно только отклонить.";

using Skipped = std::optional<std::string>;

struct Entry {
  std::string path;  // the whole path, as text: a path object of each entry of a deep tree, split into
                     // its parts, cost the square of the depth
  std::string rel;   // below the walked folder, "/" between the raw names
  struct stat st;
  std::size_t depth;    // 1 for the folder's own entries
  bool closed = false;  // a folder of another user's that we may not write to (not walked)
  // The open folder that holds it, while the walk still has it to visit: a folder is opened from its
  // parent by its one name, not from the top by its whole way down again.
  std::shared_ptr<const fs::Fd> holder = {};
};

// Opens the folder `rel` ("/" between raw names, "" for `top` itself) below the open folder `top`
// without following a link, a few parts at a time, so that a folder nested deeper than a path the
// system takes at once is still reached. An invalid Fd with errno set when it cannot be.
fs::Fd open_below(int top, std::string_view rel);

// Visits every entry below `root` once without following links; an entry that cannot be looked at
// is left out, and a folder that cannot be read is handed to `unreadable` with the errno (its entries
// stay unvisited). Iterative, so a deep tree cannot exhaust the stack. `root` lies in the hidden
// folder of `workspace`: it and every folder below are reached from the workspace without a link
// (open_kept_folder, open_below), so a link planted on the way leaves nothing to visit rather than a
// folder elsewhere.
template <class Visit, class Unreadable>
void walk(const stdfs::path& workspace, const stdfs::path& root, Visit&& visit, Unreadable&& unreadable) {
  fs::Fd top = kept_folder_fd(workspace, root, FolderUse::kRead);
  if (!top) return;
  std::vector<Entry> stack{{root.native(), "", {}, 0}};
  while (!stack.empty()) {
    Entry folder = std::move(stack.back());
    stack.pop_back();
    // From the folder that holds it, by its own name; from the top by its whole way (a few parts at a
    // time) only when that folder could not be kept open (no descriptor left).
    fs::Fd opened;
    if (folder.holder) {
      const std::size_t slash = folder.rel.rfind('/');
      opened =
          fs::open_dir_beneath(folder.holder->get(),
                               slash == std::string::npos ? folder.rel : folder.rel.substr(slash + 1), false);
      folder.holder.reset();
    } else {
      opened = open_below(top.get(), folder.rel);
    }
    auto held = opened ? std::make_shared<const fs::Fd>(::fcntl(opened.get(), F_DUPFD_CLOEXEC, 0)) : nullptr;
    DIR* dir = opened ? ::fdopendir(opened.get()) : nullptr;
    if (dir == nullptr) {
      // One that went meanwhile is simply gone; the out folder itself is no entry.
      if (errno != ENOENT && folder.depth > 0) unreadable(folder, errno);
      continue;
    }
    const int fd = opened.release();
    if (held && !*held) held.reset();
    std::vector<Entry> subfolders;
    int failed = 0;
    while (dirent* e = ::readdir(dir)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      Entry entry{folder.path + "/" + std::string(name),
                  folder.rel.empty() ? std::string(name) : folder.rel + "/" + std::string(name),
                  {},
                  folder.depth + 1};
      if (::fstatat(fd, e->d_name, &entry.st, AT_SYMLINK_NOFOLLOW) != 0) {
        // A folder that may be listed but not searched shows names and nothing about them.
        if (errno != ENOENT) failed = errno;
        continue;
      }
      // Its files could neither be accepted nor rejected one by one: it is one entry, not walked.
      if (S_ISDIR(entry.st.st_mode)) entry.closed = closed_foreign_folder(fd, e->d_name, entry.st);
      visit(entry);
      if (S_ISDIR(entry.st.st_mode) && !entry.closed) {
        entry.holder = held;
        subfolders.push_back(std::move(entry));
      }
    }
    ::closedir(dir);
    if (failed != 0 && folder.depth > 0) unreadable(folder, failed);
    for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) stack.push_back(std::move(*it));
  }
}

// Copies a regular file into `to`, which must not exist yet, with the same permission bits, flushed
// to disk. Nothing is left at `to` when it fails.
Status copy_regular(const stdfs::path& from, const stdfs::path& to);
// Copies what lies at `from` (a final link is copied as a link) to the new path `to`. `otherwise` is
// the error for kinds of entries that cannot be copied (devices, sockets).
Status copy_entry(const stdfs::path& from, const stdfs::path& to, int otherwise);
// Staged files are the program's temporary files: listings leave them out if a crash strands one.
std::string staging_name();
// Keeps the entry at `path` in the trash while leaving it where it is: a hard link where the file
// system allows one, else a copy. Accepting uses this so the old file is never out of both places.
Result<stdfs::path> keep_in_trash(const stdfs::path& workspace, const stdfs::path& path);
void remove_entry(const stdfs::path& path);
// Puts the old destination back from its trash entry after a later step failed.
void restore_from_trash(const stdfs::path& workspace, const stdfs::path& kept, const stdfs::path& dest);
// A serial number, one process-wide counter, for names that must differ within one millisecond.
std::uint64_t next_serial();

// The pieces of a normalized tool path, which has no empty piece.
std::vector<std::string> pieces_of(std::string_view norm);

// What keeps an entry (looked at without following it) from being accepted; empty for a regular file
// with one name and for a folder, which the listing walks.
std::string problem_of(const struct stat& st);
std::string foreign_problem(const struct stat& st);
std::string unreadable_problem(int err);
// The refusal of one entry: its address, then the text.
std::string about(std::string_view shown, std::string_view text);

// The folder that holds a found entry: opened for this entry alone, or one that the batch holds
// (HeldFolders), valid until the batch makes room.
class EntryFolder {
 public:
  EntryFolder() = default;
  explicit EntryFolder(fs::Fd own) : fd_(own.get()), own_(std::move(own)) {}
  explicit EntryFolder(int held) : fd_(held) {}
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  fs::Fd own_;
};

// An entry of the out folder, found by its raw names.
struct Found {
  std::string raw;   // the raw names from the out folder down, "/" between them
  EntryFolder dir;   // the folder that holds it, reached from the workspace without a link
  std::string name;  // its own name there
  struct stat st;    // the entry itself, not followed
};

// The raw names that an item stands for, read as every shown name is read back (fs::raw_of_shown);
// none for an empty text or one with a NUL byte.
std::optional<std::string> raw_of_address(std::string_view item);
// An item as a refusal shows it: no NUL byte reaches a text.
std::string shown_item(std::string_view item);

// The entry that the raw names `raw` lead to below the context's out folder, no link followed on the
// way (a name through a link names no entry), or none. Names only: no "." or ".." part, nothing
// empty, nothing absolute, no NUL byte.
std::optional<Found> find_entry(const WorkspaceContext& context, std::string_view raw);
// The same through the folders the batch holds, each folder on the way opened once for the batch.
std::optional<Found> find_held_entry(ReviewBatch& batch, std::string_view raw);
// Why the listing offers a folder entry whole rather than walking it (it cannot be opened, or shows
// names but nothing about them): the errno, else 0.
int folder_error(const Found& found);
// For an entry (its raw names) that lies in a closed folder of another user's, the text that names
// the outermost such folder; none otherwise.
std::optional<std::string> in_foreign_folder(const WorkspaceContext& context,
                                             const std::vector<std::string>& pieces);

// The entry an item addresses: the item must be its address as listed (raw_of_address); none when
// it is not, or when nothing is there any more.
inline std::optional<Found> entry_of(const WorkspaceContext& context, std::string_view item) {
  auto raw = raw_of_address(item);
  return raw ? find_entry(context, *raw) : std::nullopt;
}

// Why an entry (its raw names) can go nowhere but the trash, judged by its destination's form alone:
// a name the path rules refuse, a project that is no longer connected, the connected folders' own
// place. None when it has a destination.
// With `projects_seen`, a connected folder is looked at once per holder of the map (a listing of many
// files into one project asks the disk once).
std::optional<std::string> destination_problem(
    const WorkspaceContext& context, const std::vector<std::string>& pieces, std::string_view shown,
    std::unordered_map<std::string, std::optional<std::string>>* projects_seen = nullptr);

// The deepest folder that exists on the way to `folder` (itself included), when the user may not write
// there: the text that names it, whose it is and the command that opens it (another user's: the owner
// and sudo chown; the user's own: chmod). None otherwise, and for any other cause (a read-only disk).
std::optional<std::string> no_rights_on_the_way(stdfs::path folder);

// A destination (below its canonical base) longer than a path the system takes at once: the text
// that names it; none otherwise. Costs no look at the disk.
std::optional<std::string> too_deep(const workspace::BelowBase& below);
// Why a destination cannot be reached the way accepting reaches it, in words that name the place and
// the cause: too long a path, a link on the way that leads out of its folder (or into the hidden
// folder), a link that leads nowhere. None when the path rules take it.
std::optional<std::string> reach_problem(workspace::BaseFolders& bases, const workspace::BelowBase& below);

}  // namespace kestrune::session::detail
