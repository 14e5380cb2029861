#pragma once
// What the tests that plant odd entries in a workspace share: giving an entry to another user and
// making a socket where a file is expected.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace kestrune::e2e {

// Gives `path` and everything below it to `uid` (links themselves, never what they lead to).
inline void give(const std::filesystem::path& path, unsigned uid) {
  namespace stdfs = std::filesystem;
  ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
  if (!stdfs::is_directory(stdfs::symlink_status(path))) return;
  for (auto it = stdfs::recursive_directory_iterator(path); it != stdfs::recursive_directory_iterator(); ++it)
    ASSERT_EQ(::lchown(it->path().c_str(), uid, uid), 0) << it->path();
}

// A Unix socket bound at `at`, its descriptor closed: the name stays, as one a crashed server leaves.
inline void make_socket(const std::filesystem::path& at) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(at.native().size(), sizeof addr.sun_path) << at;
  std::strcpy(addr.sun_path, at.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ::close(fd);
}

// The command the program gives to take root's `place` back, as typed: `user` is "$USER" quoted, or
// the uid's number for a user without a name; `chmod` where the owner's bits themselves are missing
// (by default as the entry stands now: a folder without rwx for its owner, a file without rw).
inline std::string give_back_command(const std::filesystem::path& place,
                                     const std::string& user = "\"$USER\"",
                                     std::optional<bool> chmod = std::nullopt) {
  if (!chmod) {
    struct stat st {};
    chmod = ::lstat(place.c_str(), &st) == 0 &&
            ((S_ISDIR(st.st_mode) && (st.st_mode & S_IRWXU) != S_IRWXU) ||
             (S_ISREG(st.st_mode) && (st.st_mode & (S_IRUSR | S_IWUSR)) != (S_IRUSR | S_IWUSR)));
  }
  return "sudo find '" + place.string() + "' -xdev \\( -type d ! -uid 0 ! -user " + user +
         " -prune -o -uid 0 \\( \\( -type d -o -links 1 \\) -exec chown -h " + user + " {} +" +
         (*chmod ? " \\( -type l -o -exec chmod u+rwX {} + \\)" : "") +
         " -o -printf '%p: у файла есть и другие имена, он оставлен как есть\\n' \\) \\)";
}

}  // namespace kestrune::e2e
