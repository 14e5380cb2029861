#pragma once
// What the tests that plant odd entries in a workspace share: giving an entry to another user and
// making a socket where a file is expected.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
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
// the uid's number for a user without a name; `chmod` where the owner's bits themselves are missing.
inline std::string give_back_command(const std::filesystem::path& place,
                                     const std::string& user = "\"$USER\"", bool chmod = false) {
  return "sudo find '" + place.string() + "' -xdev \\( -type d ! -uid 0 ! -user " + user +
         " -prune -o -uid 0 \\( \\( -type d -o -links 1 \\) -exec chown -h " + user + " {} +" +
         (chmod ? " \\( -type l -o -exec chmod u+rwX {} + \\)" : "") +
         " -o -printf '%p: у файла есть и другие имена, он оставлен как есть\\n' \\) \\)";
}

}  // namespace kestrune::e2e
