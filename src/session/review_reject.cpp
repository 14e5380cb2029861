// Rejecting prepared entries: each goes into the trash as it is, never followed; a closed folder of
// another user's is carried out with the folder around it.
#include "session/review.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>

#include "platform/fs.hpp"
#include "session/event_id.hpp"
#include "session/hidden_folder.hpp"
#include "session/review_detail.hpp"
#include "session/temp_journal.hpp"
#include "session/unfinished_calls.hpp"
#include "state/app_state.hpp"
#include "workspace/paths.hpp"

namespace kestrune::session {

using namespace detail;

Result<std::optional<std::string>> reject_prepared_file(const WorkspaceContext& context,
                                                        std::string_view item) {
  ReviewBatch batch(context);
  return reject_prepared_file(batch, item);
}

Result<std::optional<std::string>> reject_prepared_file(ReviewBatch& batch, std::string_view item) {
  const WorkspaceContext& context = batch.context();
  // Only the sandbox is looked at: where the entry would go cannot keep it from the trash.
  auto found = TRY(entry_of(batch, item));
  if (!found) return Skipped{};
  const std::string shown = review_rel(found->raw);
  // A folder is moved only where it may be written (its ".." entry changes): one its owner closed is
  // opened to the owner first, which its owner may always do. Nothing else about it changes.
  if (S_ISDIR(found->st.st_mode)) give_owner_rights_at(found->dir.get(), found->name);
  // Moved from its folder as reached without a link; a link is moved itself, never followed.
  auto moved = move_to_trash_at(context.root, found->dir.get(), found->name);
  if (moved) return Skipped{shown};
  const std::vector<std::string> pieces = pieces_of(found->raw);
  if (closed_foreign_folder(found->dir.get(), found->name, found->st)) {
    // A folder of another user's leaves with its folder, whose other entries stay in the sandbox.
    fs::Fd out = open_hidden_fd(context.root, sandbox_out_dir(context), false);
    std::string grand_rel;
    for (std::size_t i = 0; i + 2 < pieces.size(); ++i)
      (grand_rel.empty() ? grand_rel : grand_rel += '/') += pieces[i];
    fs::Fd grand = pieces.size() == 1
                       ? open_hidden_fd(context.root, sandbox_out_dir(context).parent_path(), false)
                       : (out ? open_below(out.get(), grand_rel) : fs::Fd());
    const std::string parent =
        pieces.size() == 1 ? sandbox_out_dir(context).filename().native() : pieces[pieces.size() - 2];
    if (grand) {
      std::vector<std::string> along;
      auto carried = carry_to_trash(context.root, grand.get(), parent, found->name, &along);
      if (carried) {
        const std::string at = pieces.size() == 1 ? "" : found->raw.substr(0, found->raw.rfind('/') + 1);
        for (const auto& name : along) batch.along.push_back(review_rel(at + name));
        return Skipped{shown};
      }
      return fail(about(shown, fs::with_place(carried.error(), {fs::Place::kWorkspace, context.root})));
    }
  } else if (auto text = in_foreign_folder(context, pieces)) {
    return fail(about(shown, *text));
  }
  // The trash lies in the workspace's hidden folder: a full disk is said of the workspace.
  return fail(about(shown, fs::with_place(moved.error(), {fs::Place::kWorkspace, context.root})));
}

bool closed_foreign_folder(int dir, const std::string& name, const struct stat& st) {
  if (!S_ISDIR(st.st_mode) || st.st_uid == ::geteuid()) return false;
  return ::faccessat(dir, name.c_str(), W_OK | X_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0;
}

Result<stdfs::path> carry_to_trash(const stdfs::path& workspace, int grand, const std::string& parent,
                                   const std::string& name, std::vector<std::string>* along) {
  fs::Fd from(::openat(grand, parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!from && (errno == EACCES || errno == EPERM) && give_owner_rights_at(grand, parent))
    from = fs::Fd(::openat(grand, parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!from) return fail(fs::os_error_text(errno));
  restore_owner_rights(from.get());
  struct stat st;
  if (::fstat(from.get(), &st) != 0) return fail(fs::os_error_text(errno));
  // The folder that takes the other entries, beside the one that goes.
  const std::string holder = fmt::format(".{}-{}.carry", now_unix_ms(), detail::next_serial());
  if (::mkdirat(grand, holder.c_str(), 0700) != 0) return fail(fs::os_error_text(errno));
  fs::Fd to(::openat(grand, holder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!to) {
    const int err = errno;
    ::unlinkat(grand, holder.c_str(), AT_REMOVEDIR);
    return fail(fs::os_error_text(err));
  }
  std::vector<std::string> names;
  if (fs::Fd listed{::openat(from.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)}) {
    if (DIR* dir = ::fdopendir(listed.get())) {
      listed.release();
      while (dirent* e = ::readdir(dir)) {
        const std::string n = e->d_name;
        if (n != "." && n != ".." && n != name) names.push_back(n);
      }
      ::closedir(dir);
    }
  }
  std::vector<std::string> moved, stayed;
  auto put_back = [&] {
    for (const auto& n : moved) ::renameat(to.get(), n.c_str(), from.get(), n.c_str());
    ::unlinkat(grand, holder.c_str(), AT_REMOVEDIR);
  };
  for (const auto& n : names) {
    if (::renameat2(from.get(), n.c_str(), to.get(), n.c_str(), RENAME_NOREPLACE) == 0) {
      moved.push_back(n);
      continue;
    }
    const int err = errno;
    struct stat other;
    // Another closed folder of another user's cannot move either: it goes along.
    if (fs::stat_at(from.get(), n, other) && closed_foreign_folder(from.get(), n, other)) {
      stayed.push_back(n);
      continue;
    }
    put_back();
    return fail(fs::os_error_text(err));
  }
  auto trashed = move_to_trash_at(workspace, grand, parent);
  if (!trashed) {
    put_back();
    return fail(trashed.error());
  }
  (void)::fchmod(to.get(), (st.st_mode & 07777) | S_IRWXU);
  if (::renameat2(grand, holder.c_str(), grand, parent.c_str(), RENAME_NOREPLACE) != 0)
    return fail(fs::os_error_text(errno) + ": " + fs::display(fs::path_in(grand, holder)));
  if (along != nullptr) *along = std::move(stayed);
  return *trashed / name;
}

}  // namespace kestrune::session
