// Rejecting prepared entries: each goes into the trash as it is, never followed; a closed folder of
// another user's is carried out with the folder around it.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs.hpp"
#include "platform/temp_lock.hpp"
#include "session/entry_state.hpp"
#include "session/event_id.hpp"
#include "session/hidden_folder.hpp"
#include "session/review.hpp"
#include "session/review_detail.hpp"

namespace kestrune::session {

using namespace detail;

namespace {

// The out folder's own folder, opened, when the out folder is a folder of another user's that the
// program may not write to; that folder is then ours to carry it out of. The workspace's own out
// folder lies in the hidden folder itself, which is never carried: none for it.
fs::Fd foreign_out_holder(const WorkspaceContext& context, struct stat& st) {
  const stdfs::path out = sandbox_out_dir(context);
  if (out.parent_path() == hidden_dir(context.root)) return fs::Fd();
  fs::Fd holder = kept_folder_fd(context.root, out.parent_path(), FolderUse::kRead);
  if (!holder || !fs::stat_at(holder.get(), out.filename().native(), st) ||
      !closed_foreign_folder(holder.get(), out.filename().native(), st))
    return fs::Fd();
  return holder;
}

}  // namespace

std::optional<std::string> foreign_out_problem(const WorkspaceContext& context) {
  struct stat st;
  fs::Fd holder = foreign_out_holder(context, st);
  if (!holder) return std::nullopt;
  // A session's folder of another user's too is set aside where it lies, not carried into the trash.
  struct stat own;
  const bool aside = ::fstat(holder.get(), &own) == 0 && own.st_uid != ::geteuid() &&
                     ::faccessat(holder.get(), ".", W_OK | X_OK, AT_EACCESS) != 0;
  return fmt::format(
      "лежит в папке «{}» другого пользователя (владелец uid {}; например, программу однажды запустили от "
      "root), в которую программа не может писать — его можно только отклонить: {}",
      fs::shown_name((sandbox_out_dir(context)).native()), st.st_uid,
      aside ? fmt::format("отклонение переименует всю папку сессии «{}», и файлы останутся в ней",
                          fs::shown_name((sandbox_out_dir(context).parent_path()).native()))
            : std::string("отклонение уберёт в корзину всю эту папку целиком"));
}

namespace {

// When the out folder itself is a folder of another user's that the program may not write to (one run
// with sudo leaves root's), nothing in it can leave it one by one: the out folder is carried into the
// trash whole with the session's folder around it, which is ours (its other entries stay), and the
// program makes a new one when it next needs it. Every other entry the review listed goes with it and
// is reported with the item `shown`. None when the out folder is not such a folder (or is the
// workspace's own, whose folder is the hidden folder itself); else how the carrying went.
std::optional<Status> reject_foreign_out(ReviewBatch& batch, const std::string& shown) {
  const WorkspaceContext& context = batch.context();
  const stdfs::path out = sandbox_out_dir(context);
  const stdfs::path sandbox = out.parent_path();
  struct stat st;
  if (!foreign_out_holder(context, st)) return std::nullopt;
  auto opened = open_kept_folder(context.root, sandbox.parent_path(), FolderUse::kWrite);
  if (!opened) return Status(fail(std::move(opened).error()));
  const fs::Fd grand = std::move(*opened);
  std::vector<std::string> listed;
  for (const auto& item : collect_review_items(context))
    if (item.rel != shown) listed.push_back(item.rel);
  const std::string name = sandbox.filename().native();
  if (struct stat own; fs::stat_at(grand.get(), name, own) && closed_foreign_folder(grand.get(), name, own)) {
    // The session's folder is another user's too (the session was made by a run with sudo): no
    // folder of ours holds the out folder, and one of another user's can change its name only in its
    // own folder. It is set aside there, as the hidden folder's way out sets such a folder aside, and
    // the program makes a new one when it next needs it.
    if (!set_aside_at(grand.get(), name))
      return Status(fail(hidden_folder_error(sandbox, errno == EACCES || errno == EPERM ? errno : EACCES)));
  } else {
    auto carried = carry_to_trash(context.root, grand.get(), name, out.filename().native());
    if (!carried) return Status(fail(fs::with_place(carried.error(), {fs::Place::kWorkspace, context.root})));
  }
  for (auto& rel : listed) batch.along.push_back(std::move(rel));
  return Status{};
}

}  // namespace

Result<std::optional<std::string>> reject_prepared_file(const WorkspaceContext& context,
                                                        std::string_view item) {
  ReviewBatch batch(context);
  return reject_prepared_file(batch, item);
}

Result<std::optional<std::string>> reject_prepared_file(ReviewBatch& batch, std::string_view item) {
  const WorkspaceContext& context = batch.context();
  // Only the sandbox is looked at: where the entry would go cannot keep it from the trash.
  auto found = entry_of(context, item);
  if (!found) return Skipped{};
  const std::string shown = fs::shown_name(found->raw);
  // A folder is moved only where it may be written (its ".." entry changes): one its owner closed is
  // opened to the owner first, which its owner may always do. Nothing else about it changes.
  if (S_ISDIR(found->st.st_mode)) give_owner_rights_at(found->dir.get(), found->name);
  // Moved from its folder as reached without a link; a link is moved itself, never followed.
  auto moved = move_to_trash_at(context.root, found->dir.get(), found->name);
  if (moved) return Skipped{shown};
  const std::vector<std::string> pieces = pieces_of(found->raw);
  if (auto whole = reject_foreign_out(batch, shown)) {
    if (!*whole) return fail(about(shown, whole->error()));
    return Skipped{shown};
  }
  if (closed_foreign_folder(found->dir.get(), found->name, found->st)) {
    // A folder of another user's leaves with its folder, whose other entries stay in the sandbox.
    fs::Fd out = kept_folder_fd(context.root, sandbox_out_dir(context), FolderUse::kRead);
    std::string grand_rel;
    for (std::size_t i = 0; i + 2 < pieces.size(); ++i)
      (grand_rel.empty() ? grand_rel : grand_rel += '/') += pieces[i];
    fs::Fd grand = pieces.size() == 1 ? kept_folder_fd(context.root, sandbox_out_dir(context).parent_path(),
                                                       FolderUse::kRead)
                                      : (out ? open_below(out.get(), grand_rel) : fs::Fd());
    const std::string parent =
        pieces.size() == 1 ? sandbox_out_dir(context).filename().native() : pieces[pieces.size() - 2];
    if (grand) {
      std::vector<std::string> along;
      auto carried = carry_to_trash(context.root, grand.get(), parent, found->name, &along);
      if (carried) {
        const std::string at = pieces.size() == 1 ? "" : found->raw.substr(0, found->raw.rfind('/') + 1);
        for (const auto& name : along) batch.along.push_back(fs::shown_name(at + name));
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
  // The folder that takes the other entries, beside the one that goes. It holds a record of the
  // folder they belong to, so that a start after a crash half-way puts them back (recover_carries).
  const std::string holder = fmt::format(".{}-{}{}", now_unix_ms(), detail::next_serial(), kCarrySuffix);
  if (::mkdirat(grand, holder.c_str(), 0700) != 0) return fail(fs::os_error_text(errno));
  fs::Fd to(::openat(grand, holder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // Held until the carrying ends, so that a start of another instance meanwhile leaves it alone;
  // one a start removed before the hold (it was empty) is not written into.
  if (to && !fs::hold_temp(to.get())) return fail(fs::os_error_text(ENOENT));
  const std::string record = fs::temp_file_name();
  if (Status written = to ? fs::write_file_atomic_at(to.get(), record, std::string(kCarryRecordHead) + parent)
                          : Status(fail(fs::os_error_text(errno)));
      !written) {
    if (to) ::unlinkat(to.get(), record.c_str(), 0);
    ::unlinkat(grand, holder.c_str(), AT_REMOVEDIR);
    return fail(written.error());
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
    ::unlinkat(to.get(), record.c_str(), 0);
    ::unlinkat(grand, holder.c_str(), AT_REMOVEDIR);
  };
  for (const auto& n : names) {
    if (::renameat2(from.get(), n.c_str(), to.get(), n.c_str(), RENAME_NOREPLACE) == 0) {
      moved.push_back(n);
      continue;
    }
    // A folder of our own closed to us (a script's chmod) cannot change its ".." entry until its
    // owner's rights are back, which its owner may always give.
    if ((errno == EACCES || errno == EPERM) && give_owner_rights_at(from.get(), n) &&
        ::renameat2(from.get(), n.c_str(), to.get(), n.c_str(), RENAME_NOREPLACE) == 0) {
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
    return fail(fs::os_error_text(errno) + ": " + fs::shown_name((fs::path_in(grand, holder)).native()));
  // A crash between the rename and this leaves the record under the program's temporary name, which
  // listings pass over and the start-up sweep removes.
  ::unlinkat(to.get(), record.c_str(), 0);
  if (along != nullptr) *along = std::move(stayed);
  return *trashed / name;
}

namespace {

// Whether `name` is a gathering folder's: "." then "<unix ms>-<n>" and kCarrySuffix; its time in ms.
std::optional<std::uint64_t> carry_time(std::string_view name) {
  if (!name.starts_with('.') || !name.ends_with(kCarrySuffix)) return std::nullopt;
  const std::string_view middle = name.substr(1, name.size() - 1 - kCarrySuffix.size());
  const std::size_t dash = middle.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == middle.size()) return std::nullopt;
  if (middle.find_first_not_of("0123456789-") != std::string_view::npos ||
      middle.find('-', dash + 1) != std::string_view::npos || dash > 19)
    return std::nullopt;
  return std::stoull(std::string(middle.substr(0, dash)));
}

// The names in the open folder `dir`.
std::vector<std::string> names_in(int dir) {
  std::vector<std::string> names;
  fs::Fd listed(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* d = listed ? ::fdopendir(listed.get()) : nullptr;
  if (d == nullptr) return names;
  listed.release();
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  return names;
}

// Settles the gathering folder `holder` of the open folder `grand`. `usual` is the folder that a
// gathering folder there without a record was made for (a sandbox's out folder, carried from the
// sandbox), or "" where it cannot be told. False when a live process holds it.
bool recover_carry(const stdfs::path& workspace, int grand, const std::string& holder,
                   const std::string& usual) {
  fs::Fd from(::openat(grand, holder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // A live process (another instance) is carrying with it now: left to that process.
  if (!from || !fs::take_unheld(from.get())) return false;
  std::optional<std::string> parent;
  std::string record;
  const std::vector<std::string> names = names_in(from.get());
  for (const auto& n : names) {
    if (!fs::is_temp_file_name(n)) continue;
    auto text = fs::read_file_at(from.get(), n);
    if (text && text->starts_with(kCarryRecordHead)) {
      parent = text->substr(kCarryRecordHead.size());
      record = n;
      break;
    }
  }
  // One made before records were kept.
  if (!parent && !usual.empty()) parent = usual;
  const bool named = parent && !parent->empty() && *parent != "." && *parent != ".." &&
                     parent->find('/') == std::string::npos && parent->find('\0') == std::string::npos;
  if (!named) {
    // Made but never recorded: empty, and removed; anything else in it is kept in the trash.
    if (::unlinkat(grand, holder.c_str(), AT_REMOVEDIR) != 0)
      (void)move_to_trash_at(workspace, grand, holder);
    return true;
  }
  struct stat st;
  if (!fs::stat_at(grand, *parent, st)) {
    // The carried folder had gone into the trash: the gathered entries take its place, as they would
    // have a moment later.
    (void)::fchmod(from.get(), 0755);
    if (::renameat2(grand, holder.c_str(), grand, parent->c_str(), RENAME_NOREPLACE) == 0)
      ::unlinkat(from.get(), record.c_str(), 0);
    return true;
  }
  // Still at its name: every entry goes back into it.
  fs::Fd back(::openat(grand, parent->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (back) {
    restore_owner_rights(back.get());
    for (const auto& n : names) {
      if (n == record) continue;
      if (::renameat2(from.get(), n.c_str(), back.get(), n.c_str(), RENAME_NOREPLACE) != 0 &&
          (errno == EACCES || errno == EPERM) && give_owner_rights_at(from.get(), n))
        ::renameat2(from.get(), n.c_str(), back.get(), n.c_str(), RENAME_NOREPLACE);
    }
  }
  ::unlinkat(from.get(), record.c_str(), 0);
  // What could not go back (a name taken meanwhile) is kept in the trash.
  if (::unlinkat(grand, holder.c_str(), AT_REMOVEDIR) != 0) (void)move_to_trash_at(workspace, grand, holder);
  return true;
}

}  // namespace

std::size_t recover_carries(const stdfs::path& workspace, std::chrono::system_clock::time_point before) {
  const auto limit = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count());
  std::size_t settled = 0;
  // The hidden folder's own entries (the workspace's sandbox carries its out folder from there); below
  // it only the sessions folder and the workspace's out folder, where carrying happens.
  fs::Fd top = kept_folder_fd(workspace, hidden_dir(workspace), FolderUse::kWrite);
  if (!top) return 0;
  std::vector<std::string> stack{""};
  while (!stack.empty()) {
    const std::string rel = std::move(stack.back());
    stack.pop_back();
    fs::Fd dir = open_below(top.get(), rel);
    if (!dir) continue;
    for (const auto& n : names_in(dir.get())) {
      struct stat st;
      if (!fs::stat_at(dir.get(), n, st) || !S_ISDIR(st.st_mode)) continue;
      if (auto made = carry_time(n)) {
        if (*made < limit) {
          // A sandbox folder (the workspace's is the hidden folder itself) carries its out folder.
          const bool sandbox =
              rel.empty() || (rel.starts_with(std::string(kSessionsFolder) + "/") &&
                              rel.find('/', kSessionsFolder.size() + 1) == std::string::npos);
          if (recover_carry(workspace, dir.get(), n, sandbox ? std::string(kOutFolder) : "")) ++settled;
        }
        continue;
      }
      if (rel.empty() && n != kSessionsFolder && n != kOutFolder) continue;
      if (closed_foreign_folder(dir.get(), n, st)) continue;
      stack.push_back(rel.empty() ? n : rel + "/" + n);
    }
  }
  return settled;
}

}  // namespace kestrune::session
