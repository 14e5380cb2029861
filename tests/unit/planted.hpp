#pragma once
// Entries planted where the program keeps its own files under a workspace's hidden folder, as a
// prepared workspace may bring them: a link to a file elsewhere, a FIFO that nobody ever writes to,
// a second hard link of a file elsewhere. And a way to run what meets them that fails the test
// instead of hanging it when something blocks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <utility>

#include "test_support.hpp"

namespace kestrune::testing {

enum class Plant { Link, Fifo, HardLink };

inline const char* plant_name(Plant p) {
  switch (p) {
    case Plant::Link:
      return "a link to a file elsewhere";
    case Plant::Fifo:
      return "a FIFO";
    case Plant::HardLink:
      return "a hard link of a file elsewhere";
  }
  return "?";
}

// Puts `shape` at `at` (its folder made first); a link or a hard link leads to `outside`.
inline void plant(Plant shape, const stdfs::path& at, const stdfs::path& outside) {
  stdfs::create_directories(at.parent_path());
  std::error_code ec;
  stdfs::remove(at, ec);
  switch (shape) {
    case Plant::Link:
      stdfs::create_symlink(outside, at);
      break;
    case Plant::Fifo:
      ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << at;
      break;
    case Plant::HardLink:
      ASSERT_EQ(::link(outside.c_str(), at.c_str()), 0) << at;
      break;
  }
}

// What a file elsewhere holds and when it was last written, to tell that nothing wrote to it (its
// count of links may drop, when a planted hard link is replaced).
struct FileState {
  std::string bytes;
  std::int64_t modified_ns = 0;
  bool operator==(const FileState&) const = default;
};

inline FileState state_of(const stdfs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {};
  return {slurp(p), static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

inline void PrintTo(const FileState& s, std::ostream* os) {
  *os << "{\"" << s.bytes << "\" written at " << s.modified_ns << "}";
}

// How many names the file at `p` has (0 when nothing is there).
inline nlink_t links_of(const stdfs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_nlink : 0;
}

// What lies at `p` itself: 'l' link, 'p' FIFO, 'f' file, 'd' folder, '-' nothing.
inline char kind_at(const stdfs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return '-';
  if (S_ISLNK(st.st_mode)) return 'l';
  if (S_ISFIFO(st.st_mode)) return 'p';
  if (S_ISDIR(st.st_mode)) return 'd';
  return S_ISREG(st.st_mode) ? 'f' : '?';
}

// What lies below `dir`, links not followed: any creation, change or removal shows.
inline std::map<std::string, std::string> snapshot(const stdfs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = stdfs::recursive_directory_iterator(dir); it != stdfs::recursive_directory_iterator();
       ++it) {
    const auto rel = it->path().lexically_relative(dir).string();
    if (it->is_symlink())
      out[rel] = "link " + stdfs::read_symlink(it->path()).string();
    else if (it->is_directory())
      out[rel] = "folder";
    else
      out[rel] =
          std::string(1, kind_at(it->path())) + " " + (kind_at(it->path()) == 'f' ? slurp(it->path()) : "");
  }
  return out;
}

// Runs `f` on a thread of its own and gives its result. What blocks for good on a planted FIFO
// cannot be ended from here, and the thread holds the test's state: after a generous wait the test
// fails and the process ends at once, rather than hang the whole run.
template <class F>
auto finishes(F&& f, std::chrono::seconds limit = std::chrono::seconds(60)) -> decltype(f()) {
  auto result = std::async(std::launch::async, std::forward<F>(f));
  if (result.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "did not end within " << limit.count() << " s: something blocked";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  return result.get();
}

}  // namespace kestrune::testing
