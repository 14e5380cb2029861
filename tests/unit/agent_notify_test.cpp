// The desktop notifications of a run: which events raise a toast and with what text, that the
// toast carries the run's session and workspace, and that nothing is raised for a user who is
// already looking at the session.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/notify_sink.hpp"
#include "config/config.hpp"
#include "shell/app.hpp"
#include "shell/notify.hpp"
#include "state/app_state.hpp"
#include "test_support.hpp"

namespace kestrune::agent {
namespace {

using json::Json;
using kestrune::testing::TempDir;
namespace stdfs = std::filesystem;

constexpr const char* kSession = "20250101-000000-000";

class RecordedToasts {
 public:
  RecordedToasts() {
    shell::set_toast_sink([this](const shell::ToastRequest& r) {
      std::lock_guard lock(mutex_);
      toasts_.push_back(r);
    });
  }
  ~RecordedToasts() { shell::set_toast_sink({}); }

  // Runs what waits for the main loop (the notification decisions), then takes what was shown.
  std::vector<shell::ToastRequest> take() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::lock_guard lock(mutex_);
    return std::exchange(toasts_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<shell::ToastRequest> toasts_;
};

Json run_end(const std::string& reason) {
  return {{"kind", "run_end"}, {"reason", reason}, {"review", Json::array()}, {"session", kSession}};
}

TEST(AgentNotify, HeadlessRunEventsRaiseTheirToastsAndEveryEventReachesThePage) {
  TempDir tmp;
  const stdfs::path ws = tmp / "ws";
  stdfs::create_directories(ws);
  config::Config c = config::default_config();
  c.workspace = ws.string();
  auto state = std::make_shared<state::AppState>(tmp / "config" / "config.json", c);
  shell::App app(shell::Options{.headless = true});
  app.manage(state);
  session::Session current;
  current.id = kSession;  // the current session too: with no window, nobody is looking at it
  state->session.set(current);
  auto page = app.events().subscribe();
  RecordedToasts toasts;

  Json partial = run_end("done");
  partial["auto_accept_error"] = "нет доступа к a.txt";
  Json clean = run_end("done");
  clean["auto_accept_error"] = "";
  struct Case {
    const char* name;
    Json event;
    std::optional<std::string> toast;
  };
  const Case cases[] = {
      {"permission asked", {{"kind", "permission_ask"}, {"session", kSession}}, "Агент ждёт вашего разрешения."},
      {"done", run_end("done"), "Задача завершена."},
      {"done, empty accept error", clean, "Задача завершена."},
      {"done, files left to review", partial, "Задача завершилась. Часть файлов требует проверки."},
      {"error", run_end("error"), "Задача завершилась с ошибкой."},
      {"empty answer", run_end("empty"), "Агент остановился до завершения задачи."},
      {"stopped by the user", run_end("stopped"), std::nullopt},
      {"a text delta", {{"kind", "text"}, {"text", "a"}, {"session", kSession}}, std::nullopt},
  };
  const RunEventSink sink{&app, ws};
  for (const auto& k : cases) {
    notify_agent_event(sink, k.event);
    auto shown = toasts.take();
    if (!k.toast) {
      EXPECT_TRUE(shown.empty()) << k.name;
      continue;
    }
    ASSERT_EQ(shown.size(), 1u) << k.name;
    EXPECT_EQ(shown[0].text, *k.toast) << k.name;
    EXPECT_EQ(shown[0].session_id, kSession) << k.name;
    EXPECT_EQ(shown[0].workspace, ws) << k.name;
  }

  // A run whose workspace folder was missing as it started notifies nobody, even at its end.
  notify_agent_event(RunEventSink{&app, std::nullopt}, run_end("done"));
  EXPECT_TRUE(toasts.take().empty());

  // Every event, notified or not, went to the page as "agent", in order.
  std::vector<Json> frames;
  while (auto f = page->next(std::chrono::milliseconds(100))) {
    ASSERT_TRUE(f->starts_with("event: agent\n")) << *f;
    auto data = f->substr(f->find("data: ") + 6);
    frames.push_back(Json::parse(data.substr(0, data.size() - 2)));
  }
  ASSERT_EQ(frames.size(), std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(frames[i], cases[i].event) << cases[i].name;
  app.runtime().shutdown();
}

TEST(AgentNotify, OnlyAVisibleFocusedWindowOnThatSessionHoldsTheToastBack) {
  struct Case {
    const char* name;
    std::optional<shell::WindowState> window;
    const char* current;
    bool sees;
  };
  const Case cases[] = {
      {"no main window (headless)", std::nullopt, kSession, false},
      {"visible, focused, on the session", shell::WindowState{true, true}, kSession, true},
      {"visible, focused, on another session", shell::WindowState{true, true}, "20250102-000000-000", false},
      {"visible, not focused", shell::WindowState{true, false}, kSession, false},
      {"hidden or minimized", shell::WindowState{false, true}, kSession, false},
  };
  for (const auto& k : cases) {
    int asked = 0;
    auto current = [&] {
      ++asked;
      return std::string(k.current);
    };
    EXPECT_EQ(user_sees_session(k.window, current, kSession), k.sees) << k.name;
    // The current session (a lock on the shared state) is read only for a window the user looks at.
    EXPECT_EQ(asked, k.window && k.window->visible && k.window->focused ? 1 : 0) << k.name;
  }
}

}  // namespace
}  // namespace kestrune::agent
