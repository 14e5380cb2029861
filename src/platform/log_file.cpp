#include "platform/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrune::logfile {

void append_owned(const std::filesystem::path& path, std::string_view record) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid()) {
    ssize_t ignored = ::write(fd, record.data(), record.size());
    (void)ignored;
  }
  ::close(fd);
}

}  // namespace kestrune::logfile
