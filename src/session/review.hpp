#pragma once
// Review of prepared files: listing a sandbox's out folder, accepting files into the user's folders
// and moving rejected or replaced files into the workspace's trash.
//
// Accepting never loses the user's old file: the new content replaces it with one rename (from the
// out folder, or from a copy staged beside the destination), and the old file is kept in the trash
// (as a hard link or a copy) before that rename; whatever fails on the way is put back. Moves work
// across file systems by copying.
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "session/held_folders.hpp"
#include "session/workspace_context.hpp"
#include "workspace/paths.hpp"

namespace kestrune::state {
struct AppState;
}

namespace kestrune::session {

struct ReviewItem {
  std::string rel;  // the entry's address below the out folder (fs::shown_name), "/" as separator
  std::string abs;  // the prepared file, as a text to show
  std::uint64_t size = 0;
  bool overwrites = false;  // the destination exists
  std::string target;       // the destination path, as a text to show
  // Set for an entry the program will not take (a link, a FIFO, a socket or device, a file with a
  // second name, a folder it cannot read): what it is, and that it can only be rejected.
  std::string problem;
  // The problem is where the file would go, not the file itself, which can still be looked at
  // ("destination_problem": true in the JSON, present only then).
  bool problem_is_destination = false;
  std::filesystem::path path;  // the prepared entry's own path (not part of the JSON)
};

// The JSON object of an item; `problem` and then `destination_problem` are its last keys, present
// only when set.
json::Ordered review_item_value(const ReviewItem& item);

// What the out folder holds that review offers: every regular file, and every entry that can only be
// rejected (with its `problem`); a folder that can be read is walked, not listed. A missing out folder
// gives none. Never fails. Whatever is listed can be rejected, and nothing else keeps a session.
std::vector<ReviewItem> collect_review_items(const WorkspaceContext& context);

// The context of `scope` (none: the current session), refused with "Дождитесь окончания задачи перед
// приёмкой её файлов" while that session has a run; "@legacy" is never refused.
Result<WorkspaceContext> ensure_scope_not_running(state::AppState& state,
                                                  const std::optional<std::string>& scope);

// What the items of one accept or reject share: the canonical forms of the context's base folders
// and of its out folder, each found once for the whole batch. The context must outlive it.
// The folders that its files move between are held open for the batch (see HeldFolders).
class ReviewBatch {
 public:
  explicit ReviewBatch(const WorkspaceContext& context) : bases(context) {}
  ReviewBatch(const ReviewBatch&) = delete;
  ReviewBatch& operator=(const ReviewBatch&) = delete;
  ~ReviewBatch();
  const WorkspaceContext& context() const { return bases.context(); }
  // The out folder's canonical form, none when it is missing or is itself a link.
  const std::optional<stdfs::path>& out_folder();
  // The out folder, opened once from the workspace without a link; -1 when it cannot be.
  int out_fd();
  // The workspace's trash folder, created when missing and then held; -1 when it cannot be.
  int trash_folder();

  workspace::BaseFolders bases;
  HeldFolders folders;
  // The addresses of entries that an item took along into the trash (closed folders of another
  // user's beside a rejected one, which could not be left behind), reported with that item.
  std::vector<std::string> along;

 private:
  std::optional<std::optional<stdfs::path>> out_;
  std::optional<int> trash_;
  std::optional<fs::Fd> out_fd_;
};

// Moves one prepared file to its destination. The item is an entry's address exactly as listed
// (fs::shown_name); the destination is built from the entry's raw names, each one name there (a backslash
// is part of a name). Its address when accepted, none when no entry has that address (any other text
// names none), else the error text, which names the entry; a failure leaves the prepared file and
// whatever lay at the destination as they were. Takes no lock.
Result<std::optional<std::string>> accept_prepared_file(const WorkspaceContext& context,
                                                        std::string_view item);
Result<std::optional<std::string>> accept_prepared_file(ReviewBatch& batch, std::string_view item);

// Moves one prepared entry (whatever it is: a file, a folder, a link, which is never followed) into the
// trash and gives its address; none when nothing is there. Only the sandbox is looked at: where the
// entry would go (a project that is not connected, a link in the user's folder) never blocks it.
Result<std::optional<std::string>> reject_prepared_file(const WorkspaceContext& context,
                                                        std::string_view item);
Result<std::optional<std::string>> reject_prepared_file(ReviewBatch& batch, std::string_view item);

// Each item in order; the first failure ends the run with its text (items before it stay done) and no
// folder is removed. Otherwise empty out folders are removed and the handled items are given. With
// `handled`, the items handled so far are also put there, a failure's included. Before any item is
// handled, an item that names no entry waiting in review is refused with a text that names it, and so
// are two accepted entries that would land on one destination: nothing is done then.
Result<std::vector<std::string>> accept_items(const WorkspaceContext& context,
                                              const std::vector<std::string>& items,
                                              std::vector<std::string>* handled = nullptr);
Result<std::vector<std::string>> reject_items(const WorkspaceContext& context,
                                              const std::vector<std::string>& items,
                                              std::vector<std::string>* handled = nullptr);

// Two items of an accepting batch whose entries would land on one place (a connected folder inside
// the workspace, a link that stays inside its folder): the text names both and the place.
struct ReviewClash {
  std::string first, second;
  std::string text;
  std::string place;  // the place, as a text to show
};
// Every item whose entry would land where an earlier item's does; items that name no entry, or that
// cannot be placed anyway, are left out.
std::vector<ReviewClash> landing_clashes(ReviewBatch& batch, const std::vector<std::string>& items);

// Removes the empty folders below the out folder, deepest first; the out folder itself stays. Never fails.
void remove_empty_out_folders(const WorkspaceContext& context);

// Moves `path` into the workspace's trash; gives its new path there. Works across file systems.
Result<std::filesystem::path> move_to_trash(const std::filesystem::path& workspace,
                                            const std::filesystem::path& path);
// The same for the entry `name` of the open folder `dir`, which the caller reached without following
// a link (a folder in the hidden folder): no folder on its way is looked up by its path again.
Result<std::filesystem::path> move_to_trash_at(const std::filesystem::path& workspace, int dir,
                                               const std::string& name);

// Renames the entry `name` of the open folder `dir` aside there, to "<name>-<unix ms>.old", never over
// another entry: the way out for what cannot leave its own folder (a folder of another user's, which
// only that folder's rights let us move); the program makes a new one when it next needs it. Gives the
// new name, or none with errno set.
std::optional<std::string> set_aside_at(int dir, const std::string& name);

// Whether the folder entry `name` of the open folder `dir` belongs to another user and may not be
// written to: nothing in it can leave it one by one, and it can leave its folder only with that folder
// (moving a folder elsewhere changes its ".." entry). False for anything but such a folder.
bool closed_foreign_folder(int dir, const std::string& name, const struct stat& st);

// Moves the entry `name` of the folder `parent`, itself an entry of the open folder `grand`, into the
// workspace's trash when it cannot go by itself (a closed folder of another user's): the other entries
// of `parent` move first into a new folder beside it, `parent`, holding only `name` and whatever else
// cannot move, goes to the trash, and the new folder takes its name and rights. The names that had to
// go along are put in `along`. Whatever fails on the way is put back. Gives the entry's new path.
Result<std::filesystem::path> carry_to_trash(const std::filesystem::path& workspace, int grand,
                                             const std::string& parent, const std::string& name,
                                             std::vector<std::string>* along = nullptr);

// When the out folder itself is a folder of another user's that the program may not write to (one run
// with sudo leaves root's), the text every entry in it carries: it can only be rejected, and rejecting
// takes the whole out folder into the trash. None otherwise.
std::optional<std::string> foreign_out_problem(const WorkspaceContext& context);

// The folder carry_to_trash gathers the other entries in is named ".<unix ms>-<n>" and this suffix;
// it holds a record under the program's temporary name (fs::temp_file_name) that begins with
// kCarryRecordHead and goes on with the raw name of the folder being carried out.
inline constexpr std::string_view kCarrySuffix = ".carry";
inline constexpr std::string_view kCarryRecordHead = "kestrune carry\n";

// Settles what carrying a folder out was doing when the program died, for every such gathering folder
// below the workspace's sessions folder and its own sandbox made before `before` that no live process
// holds (a carrying holds its own until it ends): while the carried folder is still at its name, the
// entries go back into it; once it is in the trash, the gathering folder takes its name. Nothing is
// lost: an entry that cannot go back, or a gathering folder without its record, goes into the trash.
// Gives how many were settled.
std::size_t recover_carries(const std::filesystem::path& workspace,
                            std::chrono::system_clock::time_point before);

// Settles what an accept cut short left in the trash: the old file is kept there as a second name of
// the user's file until the new one replaces it, and a crash in between leaves the user's file with
// that second name (the prepared file still waits). Every trash entry made before `before` that is a
// regular file with another name becomes a copy of its own, so the user's file has one name again and
// the trash keeps the old version. Gives how many were settled.
std::size_t settle_trash_links(const std::filesystem::path& workspace,
                               std::chrono::system_clock::time_point before);

// The out folder joined with `rel`; no checks.
std::filesystem::path sandbox_path(const WorkspaceContext& context, std::string_view rel);

// W/.kestrune/trash
std::filesystem::path trash_dir(const std::filesystem::path& workspace);

// The name an entry gets in the trash: "<unix ms>-<n>_<last component>" ("file" when the path has
// none), n from one process-wide counter, cut to fit a file name's 255 bytes.
std::string next_trash_name(const std::filesystem::path& moved);

struct FileStamp {
  std::int64_t modified_ns = 0;  // last modification, nanoseconds since the Unix epoch
  std::uint64_t size = 0;
  bool operator==(const FileStamp&) const = default;
};

// What lies at `path` (links followed), or none when its metadata cannot be read.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

}  // namespace kestrune::session
