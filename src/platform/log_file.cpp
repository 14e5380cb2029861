#include "platform/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/beneath.hpp"
#include "platform/fd.hpp"

namespace kestrune::logfile {

namespace {

bool ours(const struct ::stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::getuid();
}

}  // namespace

void append_owned(const std::filesystem::path& path, std::string_view record) {
  const std::filesystem::path folder =
      path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const std::string name = path.filename().native();
  // The temporary folder itself is the user's (TMPDIR may well be a link); only the file in it is
  // judged.
  fs::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return;
  constexpr int kAppend = O_WRONLY | O_APPEND | O_CREAT;
  fs::Fd fd = fs::open_file_at(dir.get(), name, kAppend, 0600, true);
  if (!fd && errno == EMLINK) {
    // Our own file that another name reaches too: appending would write into whatever that name is.
    // The log starts over in a new file of its own; the other name keeps what it holds.
    struct ::stat st;
    if (!fs::stat_at(dir.get(), name, st) || !ours(st)) return;
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0) return;
    fd = fs::open_file_at(dir.get(), name, kAppend | O_EXCL, 0600, true);
  }
  if (!fd) return;
  struct ::stat st;
  if (::fstat(fd.get(), &st) != 0 || !ours(st) || st.st_nlink != 1) return;
  ssize_t ignored = ::write(fd.get(), record.data(), record.size());
  (void)ignored;
}

}  // namespace kestrune::logfile
