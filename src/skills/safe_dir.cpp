/*
 * Opens and creates folders one level at a time relative to an open parent descriptor, refusing
 * links, and replaces a file's content by writing a temporary file in the same folder and renaming
 * it over the target. open_folder_below walks each path part through enter_folder, so its
 * descriptor is reached without following a link below `base`; replace_file_in takes such a
 * descriptor as `dir`.
 */
#include "skills/safe_dir.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "platform/fs.hpp"
#include "platform/temp_lock.hpp"
#include "skills/seed.hpp"

namespace kestrune::skills {

Result<Fd> enter_folder(int parent, const std::string& name) {
  struct stat st;
  // A link is refused before anything is created; mkdirat tolerating EEXIST covers a folder made
  // elsewhere between this check and the creation.
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return fail(kLinkInSkill);
  } else if (errno == ENOENT) {
    if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) return fail(fs::os_error_text(errno));
  } else {
    return fail(fs::os_error_text(errno));
  }
  // O_NOFOLLOW makes a link swapped in after the fstatat fail with ELOOP, which is reported as
  // kLinkInSkill.
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return fail(kLinkInSkill);
    return fail(fs::os_error_text(errno));
  }
  return Fd(fd);
}

Result<Fd> open_folder_below(const std::filesystem::path& base, const std::filesystem::path& below) {
  Fd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return fail(fs::os_error_text(errno));
  for (const auto& part : below) {
    // Root and "." parts are skipped, so a `below` of "a/./b" enters only a, then b.
    if (part.empty() || part == "." || part == "/") continue;
    if (part == "..") return fail(kLinkInSkill);
    dir = TRY(enter_folder(dir.get(), part.native()));
  }
  return dir;
}

std::string temp_file_name() { return fs::temp_file_name(); }

Status replace_file_in(int dir, const std::string& name, std::string_view bytes, const std::string& temp,
                       int mode) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return fail(kLinkInSkill);
  // A link planted at the temporary name is removed rather than written through.
  if (::fstatat(dir, temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    if (::unlinkat(dir, temp.c_str(), 0) != 0) return fail(fs::os_error_text(errno));
  }
  Fd out;
  // Held while written, so that the start-up sweep of another instance leaves it alone.
  do {
    out = Fd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    if (out.get() < 0) return fail(fs::os_error_text(errno));
  } while (!fs::hold_temp(out.get()));
  auto abandon = [&](int err) {
    out.reset();
    ::unlinkat(dir, temp.c_str(), 0);
    return fail(fs::os_error_text(err));
  };
  if (!fs::write_all(out.get(), bytes)) return abandon(errno);
  if (::fsync(out.get()) != 0) return abandon(errno);
  // release hands the descriptor to close, so abandon's reset does not close it a second time.
  if (::close(out.release()) != 0) return abandon(errno);
  if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) return abandon(errno);
  ::fsync(dir);
  return {};
}

}  // namespace kestrune::skills
