// A click on a toast, on a shell that is built but not serving (headless: there is no window to show).
#include "shell/notify.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "config/config.hpp"
#include "session/store.hpp"
#include "shell/app.hpp"
#include "state/app_state.hpp"
#include "test_support.hpp"

namespace kestrune::shell {
namespace {

using kestrune::testing::TempDir;
namespace stdfs = std::filesystem;

TEST(Toast, AClickOpensOnlyAStoredSessionOfTheCurrentWorkspace) {
  TempDir tmp;
  const stdfs::path ws = tmp / "ws";
  const stdfs::path sessions = ws / ".kestrune" / "sessions";
  stdfs::create_directories(sessions);
  for (const char* id : {"20250101-000000-000", "20250102-000000-000"}) {
    session::Session s;
    s.id = id;
    ASSERT_TRUE(session::save_session(s, ws));
  }
  config::Config c = config::default_config();
  c.workspace = ws.string();
  auto state = std::make_shared<state::AppState>(tmp / "config" / "config.json", c);
  App app(Options{.headless = true});
  app.manage(state);
  session::Session first;
  first.id = "20250101-000000-000";
  state->session.set(first);
  auto events = app.events().subscribe();

  struct Case {
    const char* name;
    stdfs::path workspace;
    const char* id;
    const char* current_after;
  };
  const Case cases[] = {
      {"another workspace", tmp / "other", "20250102-000000-000", "20250101-000000-000"},
      {"the workspace's parent", tmp.path(), "20250102-000000-000", "20250101-000000-000"},
      {"already current", ws, "20250101-000000-000", "20250101-000000-000"},
      {"deleted since", ws, "20250103-000000-000", "20250101-000000-000"},
      // A trailing or doubled separator names the same folder.
      {"stored, same workspace", ws.string() + "//", "20250102-000000-000", "20250102-000000-000"},
  };
  for (const auto& k : cases) {
    activate_from_toast(app, k.workspace, k.id);
    EXPECT_EQ(state->session.copy().id, k.current_after) << k.name;
  }
  // Only the opened session told the page.
  auto frame = events->next(std::chrono::seconds(5));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->rfind("event: status\n", 0), 0u) << *frame;
  EXPECT_FALSE(events->next(std::chrono::milliseconds(300)));

  EXPECT_FALSE(same_folder("/a/B", "/a/b"));
  EXPECT_TRUE(same_folder("/a/b/", "/a//b"));
  app.runtime().shutdown();
}

}  // namespace
}  // namespace kestrune::shell
