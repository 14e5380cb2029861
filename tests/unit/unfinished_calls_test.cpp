// The marker of a call whose process writes prepared files: a live call's files stay, a finished
// call leaves nothing behind, and a call the program did not see to its end (its marker no longer
// locked) loses exactly the files it touched to the trash.
#include "session/unfinished_calls.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "session/review.hpp"
#include "test_support.hpp"

namespace kestrune::session {
namespace {

namespace stdfs = std::filesystem;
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

}  // namespace
}  // namespace kestrune::session
