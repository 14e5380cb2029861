// The marker of a call whose process writes prepared files: a live call's files stay, a finished
// call leaves nothing behind, and a call the program did not see to its end (its marker no longer
// locked) loses exactly the files it touched to the trash.
#include "session/unfinished_calls.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "planted.hpp"
#include "session/review.hpp"
#include "test_support.hpp"

namespace kestrune::session {
namespace {

namespace stdfs = std::filesystem;
using testing::Plant;
using testing::slurp;
using testing::spit;

void put(const stdfs::path& p, const std::string& bytes) {
  stdfs::create_directories(p.parent_path());
  spit(p, bytes);
}

class UnfinishedCalls : public ::testing::Test {
 protected:
  void SetUp() override { context_ = WorkspaceContext{stdfs::canonical(tmp_.path()), {}, std::string("s1")}; }
  stdfs::path out() const { return sandbox_out_dir(context_); }
  std::vector<std::string> listed() {
    std::vector<std::string> rels;
    for (const auto& item : collect_review_items(context_)) rels.push_back(item.rel);
    std::sort(rels.begin(), rels.end());
    return rels;
  }
  std::size_t markers() const {
    std::size_t n = 0;
    for (const auto& e : stdfs::directory_iterator(sandbox_root(context_)))
      n += e.path().filename().string().starts_with(".kestrune-call-");
    return n;
  }
  // Files stamped before a marker are told apart by the file system's clock, which is coarse: wait
  // until it has moved past the last file written.
  void let_the_clock_move_on() {
    struct stat last, probe;
    ASSERT_EQ(::stat((out() / "rewritten.txt").c_str(), &last), 0);
    do {
      spit(tmp_.path() / "probe", "x");
      ASSERT_EQ(::stat((tmp_.path() / "probe").c_str(), &probe), 0);
    } while (probe.st_ctim.tv_sec == last.st_ctim.tv_sec && probe.st_ctim.tv_nsec == last.st_ctim.tv_nsec);
  }
  testing::TempDir tmp_;
  WorkspaceContext context_;
};

TEST_F(UnfinishedCalls, ALiveCallsFilesAreListedAndAFinishedCallLeavesNoMarker) {
  put(out() / "earlier.txt", "whole");
  {
    auto marker = mark_call_running(context_);
    ASSERT_TRUE(marker) << marker.error();
    put(out() / "report.csv", "a,b\n1,");
    EXPECT_EQ(recover_unfinished_calls(context_), std::vector<std::string>());
    EXPECT_EQ(listed(), (std::vector<std::string>{"earlier.txt", "report.csv"}));
    EXPECT_EQ(markers(), 1u);
  }
  EXPECT_EQ(markers(), 0u);
  EXPECT_EQ(listed(), (std::vector<std::string>{"earlier.txt", "report.csv"}));
}

TEST_F(UnfinishedCalls, ACallWhoseProgramDiedLosesTheFilesItTouchedToTheTrash) {
  put(out() / "earlier.txt", "whole");
  put(out() / "rewritten.txt", "old");
  let_the_clock_move_on();
  // The program that made the marker dies during the call: its lock goes with it, the file stays.
  pid_t pid = ::fork();
  if (pid == 0) {
    auto marker = mark_call_running(context_);
    if (!marker) ::_exit(1);
    put(out() / "deep" / "report.csv", "a,b\n1,");
    put(out() / "rewritten.txt", "new but cu");
    ::_exit(0);  // without the marker's destructor, as a kill would
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(markers(), 1u);

  EXPECT_EQ(listed(), std::vector<std::string>{"earlier.txt"});
  EXPECT_EQ(markers(), 0u);
  std::vector<std::string> trashed;
  for (const auto& e : stdfs::directory_iterator(trash_dir(context_.root))) {
    std::string name = e.path().filename().string();
    trashed.push_back(name.substr(name.find('_') + 1) + "=" + slurp(e.path()));
  }
  std::sort(trashed.begin(), trashed.end());
  EXPECT_EQ(trashed, (std::vector<std::string>{"report.csv=a,b\n1,", "rewritten.txt=new but cu"}));
  EXPECT_EQ(recover_unfinished_calls(context_), std::vector<std::string>()) << "done once";
}

// Something other than a marker under a marker's name in the sandbox, as a prepared workspace may
// bring it: a link to a file elsewhere, a FIFO nobody writes to, a second hard link of a file
// elsewhere. The recovery, the listing and the marker of a new call never wait on it nor take it for a
// dead call's marker: the files written after it stay offered, and it and the file elsewhere stay as
// they were.
TEST_F(UnfinishedCalls, AnythingButAPlainMarkerIsPassedOverWithoutWaiting) {
  const std::string name = ".kestrune-call-0123456789abcdef";
  const stdfs::path outside = tmp_.path() / "elsewhere";
  for (Plant shape : {Plant::Link, Plant::Fifo, Plant::HardLink}) {
    SCOPED_TRACE(testing::plant_name(shape));
    stdfs::remove_all(sandbox_root(context_));
    spit(outside, "not a marker");
    testing::plant(shape, sandbox_root(context_) / name, outside);
    const auto before = testing::state_of(outside);
    // Written after the entry appeared: taken for a dead call's marker, it would go to the trash.
    put(out() / "report.csv", "a,b\n1,2\n");

    EXPECT_EQ(testing::finishes([&] { return recover_unfinished_calls(context_); }),
              std::vector<std::string>());
    EXPECT_EQ(testing::finishes([&] { return listed(); }), std::vector<std::string>{"report.csv"});
    {
      auto marker = testing::finishes([&] { return mark_call_running(context_); });
      ASSERT_TRUE(marker) << marker.error();
      EXPECT_EQ(markers(), 2u);
    }
    EXPECT_EQ(testing::finishes([&] { return listed(); }), std::vector<std::string>{"report.csv"});
    EXPECT_EQ(testing::kind_at(sandbox_root(context_) / name), shape == Plant::Link   ? 'l'
                                                               : shape == Plant::Fifo ? 'p'
                                                                                      : 'f');
    EXPECT_EQ(testing::state_of(outside), before);
    EXPECT_FALSE(stdfs::exists(trash_dir(context_.root)));
  }
}

}  // namespace
}  // namespace kestrune::session
