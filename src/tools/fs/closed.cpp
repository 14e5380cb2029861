#include "tools/fs/closed.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <vector>

#include "platform/fd.hpp"
#include "platform/fs.hpp"
#include "tools/fs/support.hpp"
#include "workspace/paths.hpp"

namespace kestrune::tools::fs {
namespace {

std::vector<std::string_view> names_of(std::string_view rel) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < rel.size()) {
    std::size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    if (slash > start) out.push_back(rel.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// The entry at `abs` when the user may not use it as `mode` asks; none when they may, or when it is
// missing or cannot be looked at for any other reason.
std::optional<Closed> refused(const stdfs::path& abs, std::string shown, int mode) {
  if (::faccessat(AT_FDCWD, abs.c_str(), mode, AT_EACCESS) == 0 || !is_denied(errno)) return std::nullopt;
  struct stat st;
  if (::stat(abs.c_str(), &st) != 0) return std::nullopt;
  return Closed{abs, std::move(shown), S_ISDIR(st.st_mode), static_cast<unsigned>(st.st_uid),
                static_cast<unsigned>(st.st_mode & 07777)};
}

// The entry at `abs` when it is no folder: a way cannot pass it, whatever its rights.
std::optional<Closed> not_a_folder(const stdfs::path& abs, std::string shown, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return std::nullopt;
  return Closed{abs,
                std::move(shown),
                false,
                static_cast<unsigned>(st.st_uid),
                static_cast<unsigned>(st.st_mode & 07777),
                true,
                static_cast<unsigned>(st.st_mode & S_IFMT)};
}

}  // namespace

std::string_view kind_words(unsigned type) {
  switch (type) {
    case S_IFREG:
      return "файл";
    case S_IFIFO:
      return "канал (FIFO)";
    case S_IFSOCK:
      return "сокет";
    case S_IFCHR:
      return "символьное устройство";
    case S_IFBLK:
      return "блочное устройство";
    case S_IFLNK:
      return "ссылка";
    case S_IFDIR:
      return "папка";
    default:
      return "особый файл";
  }
}

bool is_denied(int err) {
  return err == EACCES || err == EPERM;
}

std::optional<Closed> closed_entry(const stdfs::path& abs, std::string shown, int mode) {
  return refused(abs, std::move(shown), mode);
}

std::optional<Closed> find_closed(const session::WorkspaceContext& context, std::string_view rel,
                                  int last_mode) {
  workspace::BaseFolders bases(context);
  auto below = workspace::split_below_base(bases, rel);
  if (!below) return std::nullopt;
  // The names of `rel` before the pieces below the base: none for the workspace, "@projects" and the
  // id for a connected folder.
  const std::vector<std::string_view> names = names_of(rel);
  if (names.size() < below->pieces.size()) return std::nullopt;
  const std::size_t lead = names.size() - below->pieces.size();
  auto shown_upto = [&](std::size_t count) {
    if (count == 0) return std::string(".");
    std::string joined;
    for (std::size_t k = 0; k < count; ++k) {
      if (k > 0) joined += '/';
      joined.append(names[k]);
    }
    return shown_name(joined);
  };
  const std::size_t last = below->pieces.size();
  // The base folder and every folder below it on the way must let the user pass (search).
  if (auto closed = refused(below->base, shown_upto(lead), last == 0 && last_mode != 0 ? last_mode | X_OK : X_OK))
    return closed;
  // Each part is looked at in the folder before it, held open: asking the system about each whole
  // path anew made a deep path cost the square of its depth. Links are followed, as the whole path's
  // stat and access check follow them.
  std::string at = below->base.native();
  kestrune::fs::Fd dir(::open(at.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (std::size_t k = 0; k < last; ++k) {
    const std::string& name = below->pieces[k];
    if (at.size() != 1) at += '/';
    at += name;
    const bool is_last = k + 1 == last;
    if (is_last && last_mode == 0) break;
    if (!dir) return std::nullopt;
    struct stat st;
    if (::fstatat(dir.get(), name.c_str(), &st, 0) != 0) return std::nullopt;  // missing: nothing closed on the way
    int mode = is_last ? last_mode : X_OK;
    if (mode & X_OK) {
      if (auto closed = not_a_folder(at, shown_upto(lead + k + 1), st)) return closed;
    }
    if (is_last && S_ISDIR(st.st_mode) && (last_mode & R_OK)) mode |= X_OK;
    if (::faccessat(dir.get(), name.c_str(), mode, AT_EACCESS) != 0 && is_denied(errno)) {
      if (auto closed = refused(at, shown_upto(lead + k + 1), mode)) return closed;
    }
    if (!is_last) dir = kestrune::fs::Fd(::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  return std::nullopt;
}

namespace {

std::string_view parent_of(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

// The workspace itself, or a connected folder itself: no folder above it is the user's to change.
bool is_base(std::string_view rel) {
  return rel.empty() || (rel.starts_with("@projects/") && rel.find('/', 10) == std::string_view::npos);
}

}  // namespace

std::optional<Closed> closed_for_acceptance(const session::WorkspaceContext& context, std::string_view rel) {
  // The deepest folder on the way that exists: accepting makes the missing ones in it. Found in one
  // walk down from the base, each part looked at in the folder before it (asking the path rules about
  // every folder from the deepest up made a deep new path cost the square of its depth). A part that
  // cannot be looked at for want of rights counts as there, so that what closes it is said; a link
  // ends the walk before it.
  const std::string_view parent = parent_of(rel);
  std::string_view folder = parent;
  workspace::BaseFolders bases(context);
  if (auto below = workspace::split_below_base(bases, parent); below && !is_base(parent)) {
    const std::vector<std::string_view> names = names_of(parent);
    const std::size_t lead = names.size() - std::min(names.size(), below->pieces.size());
    std::size_t reached = 0;
    kestrune::fs::Fd dir(::open(below->base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (const auto& name : below->pieces) {
      if (!dir) break;
      struct stat st;
      if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (is_denied(errno)) ++reached;
        break;
      }
      if (!S_ISDIR(st.st_mode)) {
        if (!S_ISLNK(st.st_mode)) ++reached;
        break;
      }
      ++reached;
      dir = kestrune::fs::Fd(::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    // The text of the first lead + reached names of `parent`.
    std::size_t end = 0;
    for (std::size_t k = 0; k < lead + reached && k < names.size(); ++k)
      end = static_cast<std::size_t>(names[k].data() + names[k].size() - parent.data());
    folder = parent.substr(0, end);
  }
  if (auto closed = find_closed(context, folder, W_OK | X_OK)) return closed;
  if (folder != parent) return std::nullopt;
  // Another user's file that the program may not read is not replaced: its old version could not be
  // kept in the trash.
  auto dest = workspace::check_path_inside(context, rel);
  struct stat st;
  if (!dest || ::lstat(dest->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid == ::geteuid())
    return std::nullopt;
  if (::faccessat(AT_FDCWD, dest->c_str(), R_OK, AT_EACCESS) == 0) return std::nullopt;
  return Closed{*dest, shown_name(rel), false, static_cast<unsigned>(st.st_uid),
                static_cast<unsigned>(st.st_mode & 07777)};
}

std::string acceptance_note(const session::WorkspaceContext& context, std::string_view rel) {
  auto closed = closed_for_acceptance(context, rel);
  if (!closed) return {};
  return "\nПри приёмке файл не сможет лечь на место: " + closed_words(*closed) + ".";
}

std::string closed_words(const Closed& closed, std::string_view target) {
  if (closed.not_folder) return fmt::format("«{}» — {}, а не папка", closed.shown, kind_words(closed.type));
  const bool self = !target.empty() && closed.shown == target;
  const char* kind = closed.folder ? "папка" : "файл";
  const std::string subject =
      self ? std::string(closed.folder ? "она" : "он") : fmt::format("{} «{}»", kind, closed.shown);
  const char* it = closed.folder ? "её" : "его";
  if (closed.owner != static_cast<unsigned>(::geteuid())) {
    if (kestrune::fs::taken_back_by_owner_only(closed.abs))
      return fmt::format("{} {}. {}", subject, kestrune::fs::foreign_owner_words(closed.owner),
                         kestrune::fs::give_back_words(closed.abs, closed.folder));
    return fmt::format("{} {}. Верните {} себе командой в терминале: {}", subject,
                       kestrune::fs::foreign_owner_words(closed.owner), it,
                       kestrune::fs::give_back_command(closed.abs));
  }
  const bool bits_missing = closed.folder ? (closed.mode & 0700) != 0700 : (closed.mode & 0600) != 0600;
  if (!bits_missing) {
    // The user's own entry with the owner's rights in place: something else (an attribute, a rule of
    // the system's) stops them, and no chmod would help.
    return fmt::format(
        "{} закрыт{} для вас, хотя {} ваш{} и права {:03o} это позволяют: так решила система "
        "(атрибут или правило доступа)",
        subject, closed.folder ? "а" : "", closed.folder ? "она" : "он", closed.folder ? "а" : "",
        closed.mode);
  }
  return fmt::format("{} закрыт{} для вас (права {:03o}). Откройте {} командой в терминале: chmod {} {}",
                     subject, closed.folder ? "а" : "", closed.mode, it, closed.folder ? "u+rwx" : "u+rw",
                     kestrune::fs::shell_quoted(closed.abs.string()));
}

}  // namespace kestrune::tools::fs
