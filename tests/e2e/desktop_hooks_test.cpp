// The desktop's test hooks headless: picker answers queued through POST /__test/pick (and the text
// for a picker that has no display to appear on), and window events through POST /__test/window.
#include <gtest/gtest.h>

#include "e2e/harness.hpp"
#include "shell/dialog.hpp"

namespace kestrune::e2e {
namespace {

TEST(Pick, QueuedAnswersComeBackExactlyAndWithoutThemThereIsNoScreen) {
  Kestrune app;
  auto queue = [&](const char* kind, const Json& path) {
    auto cl = app.client();
    auto res =
        cl.Post("/__test/pick", app.auth(), Json{{"kind", kind}, {"path", path}}.dump(), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
  };
  // Characters beyond the Basic Multilingual Plane, Cyrillic and a blank.
  const std::string far = "/tmp/Проект \xF0\x9D\x84\x9E/\xF0\x9F\x98\x80";
  queue("folder", far);
  queue("folder", nullptr);  // a cancelled dialog
  queue("file", "/home/u/отчёт.pdf");

  // Each picker takes the answers of its own kind, in order.
  auto r = app.invoke("pick_file");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, "/home/u/отчёт.pdf");
  r = app.invoke("pick_folder");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value.get<std::string>(), far);
  r = app.invoke("pick_folder");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.value.is_null());

  for (const char* name : {"pick_folder", "pick_file"}) {
    r = app.invoke(name);
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(r.error, shell::kNoScreenForPicker) << name;
    EXPECT_EQ(r.error, "Нет экрана для окна выбора") << name;
  }

  // A malformed answer is refused rather than queued.
  auto cl = app.client();
  for (const char* body :
       {R"({"kind":"dir","path":"/x"})", R"({"kind":"file"})", R"({"kind":"file","path":7})"}) {
    auto res = cl.Post("/__test/pick", app.auth(), body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << body;
  }
  EXPECT_FALSE(app.invoke("pick_file").ok);
}

TEST(WindowEvents, ReachThePageOnTheEventStreamAsGiven) {
  Kestrune app;
  EventStream events(app);
  ASSERT_TRUE(events.wait_ready());
  auto cl = app.client();
  const Json focus = {{"type", "focus"}, {"focused", true}};
  const Json drop = {{"type", "drop"}, {"paths", {"/tmp/a b.txt", "/tmp/\xF0\x9F\x98\x80"}}};
  for (const Json& payload : {focus, drop}) {
    auto res = cl.Post("/__test/window", app.auth(), payload.dump(), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
  }
  auto bad = cl.Post("/__test/window", app.auth(), R"({"focused":true})", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);

  // Only the window events: a status the start-up's own jobs send late (as on a loaded machine) may
  // come between them.
  ASSERT_TRUE(events.wait_event("window", {}, 1));
  std::vector<Json> windows;
  for (const auto& f : events.wait_frames(0)) {
    if (f.event == "window") windows.push_back(Json::parse(f.data));
  }
  EXPECT_EQ(windows, (std::vector<Json>{focus, drop}));
}

}  // namespace
}  // namespace kestrune::e2e
