// What a program killed in the middle of a write leaves behind (a copy of the configuration with
// its keys, a skill being installed, a downloaded update) is removed at the next start, while what
// a live process still holds, and files of the user that merely look alike, stay.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "e2e/harness.hpp"

namespace kestrune::e2e {
namespace {

using namespace std::chrono_literals;

// An open descriptor with an exclusive lock, as a process in the middle of writing holds one.
class Held {
 public:
  explicit Held(const stdfs::path& p) : fd_(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {
    EXPECT_GE(fd_, 0) << p;
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0) << p;
  }
  ~Held() { release(); }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Waits until none of `paths` exists; false when some still does after 10 seconds.
bool wait_gone(const std::vector<stdfs::path>& paths) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    bool any = false;
    for (const auto& p : paths) any = any || stdfs::exists(stdfs::symlink_status(p));
    if (!any) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);  // polling a state, not waiting for a time
  }
}

TEST(TempSweep, AStartRemovesWhatAKilledWriteLeftButNothingALiveProcessHolds) {
  TempDir root;
  const stdfs::path config_home = root.path() / "config", tmp = root.path() / "tmp", ws = root.path() / "ws";
  const stdfs::path config_dir = config_home / "ru.kestrune.desktop";
  const stdfs::path skills = ws / ".kestrune" / "skills";
  stdfs::create_directories(ws);
  stdfs::create_directories(tmp);
  write_text(config_dir / "config.json", model_config("http://127.0.0.1:1", ws).dump());
  LaunchOptions options;
  options.env = {{"HOME", (root.path() / "home").string()},
                 {"XDG_CONFIG_HOME", config_home.string()},
                 {"TMPDIR", tmp.string()}};

  // A run killed after a configuration save.
  {
    Kestrune first(options);
    auto saved =
        first.invoke("save_config", {{"config", Json::parse(read_text(config_dir / "config.json"))}});
    ASSERT_TRUE(saved.ok) << saved.error;
    first.kill_hard();
  }

  // What killed writes leave, each in the program's own naming.
  const stdfs::path stale_config = config_dir / ".kestrune-tmp-0123456789abcdef";
  write_text(stale_config, R"({"providers":{"openai":{"api_key":"sk-secret"}}})");
  const stdfs::path stale_install = skills / ".kestrune-tmp-22222222aaaaaaaa";
  write_text(stale_install / "SKILL.md", "---\nname: ghost\n---\n");
  write_text(stale_install / "docs" / "a.md", "a");
  write_text(skills / "tool" / "SKILL.md", "---\nname: tool\n---\n");
  const stdfs::path stale_in_skill = skills / "tool" / ".kestrune-tmp-3333333333333333";
  write_text(stale_in_skill, "half a file");
  const stdfs::path stale_update = tmp / "kestrune-update-AbC123";
  write_text(stale_update / "kestrune-update.run", "half a package");
  const stdfs::path ran_update = tmp / "kestrune-update-Log456";
  write_text(ran_update / "kestrune-update.run", "a package that ran");
  write_text(ran_update / "installer.log", "installed");
  // What live processes are writing right now, and the user's look-alikes.
  const stdfs::path live_config = config_dir / ".kestrune-tmp-fedcba9876543210";
  write_text(live_config, "{}");
  const stdfs::path live_install = skills / ".kestrune-tmp-11111111bbbbbbbb";
  write_text(live_install / "SKILL.md", "---\nname: ghost\n---\n");
  const stdfs::path live_update = tmp / "kestrune-update-XyZ789";
  write_text(live_update / "kestrune-update.run", "being downloaded");
  const stdfs::path users_own = config_dir / ".kestrune-tmp-notours";
  write_text(users_own, "mine");
  const stdfs::path users_skill_file = skills / "tool" / ".kestrune-tmp-0123";
  write_text(users_skill_file, "mine");

  Held config_lock(live_config), install_lock(live_install), update_lock(live_update);
  {
    Kestrune second(options);
    // The sweep walks the configuration folder, then the update folders, then the skills folder
    // from its top down: once the file inside a skill has gone, everything before it was looked at.
    ASSERT_TRUE(wait_gone(
        {stale_config, stale_update, ran_update / "kestrune-update.run", stale_install, stale_in_skill}));
    EXPECT_EQ(read_text(live_config), "{}");
    EXPECT_TRUE(stdfs::exists(live_install / "SKILL.md"));
    EXPECT_TRUE(stdfs::exists(live_update / "kestrune-update.run"));
    EXPECT_EQ(read_text(ran_update / "installer.log"), "installed");
    EXPECT_EQ(read_text(users_own), "mine");
    EXPECT_EQ(read_text(users_skill_file), "mine");
    EXPECT_TRUE(stdfs::exists(config_dir / "config.json"));
    EXPECT_TRUE(stdfs::exists(skills / "tool" / "SKILL.md"));
    // An installation in progress is no skill, and a leftover file is none of the skill's files.
    std::vector<std::string> names;
    for (const auto& s : second.invoke("skills_list").value) names.push_back(s["name"]);
    EXPECT_EQ(names, std::vector<std::string>{"tool"});
    second.kill_hard();
  }

  // Once their writers have gone, the next start takes them too.
  config_lock.release();
  install_lock.release();
  update_lock.release();
  Kestrune third(options);
  EXPECT_TRUE(wait_gone({live_config, live_install, live_update / "kestrune-update.run"}));
  EXPECT_EQ(read_text(users_own), "mine");
}

}  // namespace
}  // namespace kestrune::e2e
