#pragma once
// Review of prepared files: listing a sandbox's out folder, accepting files into the user's folders
// and moving rejected or replaced files into the workspace's trash.
//
// Accepting never loses the user's old file: the new content replaces it with one rename (from the
// out folder, or from a copy staged beside the destination), and the old file is kept in the trash
// (as a hard link or a copy) before that rename; whatever fails on the way is put back. Moves work
// across file systems by copying.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "session/held_folders.hpp"
#include "session/workspace_context.hpp"
#include "workspace/paths.hpp"

namespace kestrune::state {
struct AppState;
}

namespace kestrune::session {

struct ReviewItem {
  std::string rel;  // path below the out folder, "/" as separator
  std::string abs;  // the prepared file
  std::uint64_t size = 0;
  bool overwrites = false;  // the destination exists
  std::string target;       // the destination path
};

json::Ordered review_item_value(const ReviewItem& item);

// The prepared files of the context's out folder; a missing out folder gives none. Never fails.
std::vector<ReviewItem> collect_review_items(const WorkspaceContext& context);

// The context of `scope` (none: the current session), refused with "дождитесь окончания задачи перед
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
  // The workspace's trash folder, created when missing and then held; -1 when it cannot be.
  int trash_folder();

  workspace::BaseFolders bases;
  HeldFolders folders;

 private:
  std::optional<std::optional<stdfs::path>> out_;
  std::optional<int> trash_;
};

// Moves one prepared file to its destination. The normalized path when accepted, none when nothing
// is prepared under that path, else the error text; a failure leaves the prepared file and whatever
// lay at the destination as they were. Takes no lock.
Result<std::optional<std::string>> accept_prepared_file(const WorkspaceContext& context,
                                                        std::string_view item);
Result<std::optional<std::string>> accept_prepared_file(ReviewBatch& batch, std::string_view item);

// Moves one prepared entry into the trash. The path is resolved as for accepting (a path through a
// link out of its folder is refused with the same text), except that a connected folder that
// vanished cannot block it. None when nothing is there.
//
// Both take an item as the listing shows it: a name that is not valid UTF-8, shown with replacement
// characters, names the one prepared file shown so (refused when several are), and the answer is the
// shown text.
Result<std::optional<std::string>> reject_prepared_file(const WorkspaceContext& context,
                                                        std::string_view item);
Result<std::optional<std::string>> reject_prepared_file(ReviewBatch& batch, std::string_view item);

// Each item in order; the first failure ends the run with its text (items before it stay done) and no
// folder is removed. Otherwise empty out folders are removed and the handled items are given. With
// `handled`, the items handled so far are also put there, a failure's included.
Result<std::vector<std::string>> accept_items(const WorkspaceContext& context,
                                              const std::vector<std::string>& items,
                                              std::vector<std::string>* handled = nullptr);
Result<std::vector<std::string>> reject_items(const WorkspaceContext& context,
                                              const std::vector<std::string>& items,
                                              std::vector<std::string>* handled = nullptr);

// Removes the empty folders below the out folder, deepest first; the out folder itself stays. Never fails.
void remove_empty_out_folders(const WorkspaceContext& context);

// Moves `path` into the workspace's trash; gives its new path there. Works across file systems.
Result<std::filesystem::path> move_to_trash(const std::filesystem::path& workspace,
                                            const std::filesystem::path& path);
// The same for the entry `name` of the open folder `dir`, which the caller reached without following
// a link (a folder in the hidden folder): no folder on its way is looked up by its path again.
Result<std::filesystem::path> move_to_trash_at(const std::filesystem::path& workspace, int dir,
                                               const std::string& name);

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
