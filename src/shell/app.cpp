#include "shell/app.hpp"

#include <fmt/format.h>
#include <glib-unix.h>
#include <glib.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/standard_error.hpp"
#include "platform/thread_start.hpp"
#include "shell/assets.hpp"
#include "shell/dialog.hpp"
#include "shell/guarded.hpp"
#include "shell/tray.hpp"
#include "shell/window.hpp"
#include "tray/app_log.hpp"

namespace kestrune::shell {

// One loop for both modes: GTK attaches its sources to the default context, so a GMainLoop on it is
// GTK's main loop as well, and nested loops are never needed (dialogs answer through signals).
struct App::Loop {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  ~Loop() { g_main_loop_unref(loop); }
};

Result<Options> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--headless") {
      o.headless = true;
    } else if (a == "--test-hooks") {
      o.test_hooks = true;
    } else if (a == "--port" || a.rfind("--port=", 0) == 0) {
      std::string v;
      if (a == "--port") {
        if (i + 1 >= argc) return fail("--port needs a number");
        v = argv[++i];
      } else {
        v = a.substr(7);
      }
      char* end = nullptr;
      long p = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end || p < 1 || p > 65535) return fail("--port needs a number from 1 to 65535");
      o.port = static_cast<int>(p);
    } else {
      return fail("unknown option " + a + "\nusage: kestrune [--headless] [--port N] [--test-hooks]");
    }
  }
  return o;
}

App::App(Options options) : options_(options), loop_(std::make_unique<Loop>()) {
  bridge_ = std::make_unique<Bridge>(BridgeOptions{options.port, options.test_hooks}, hub_,
                                     [this](CommandCall call) { deliver(std::move(call)); });
}

App::~App() {
  quit_settled();
}

void App::post_to_command_thread(std::function<void()> work, ThreadPool::Drop dropped) {
  command_thread_.post(ThreadPool::Item{std::move(work), std::move(dropped)});
}

void App::post_to_main_thread(std::function<void()> work) {
  auto* held = new std::function<void()>(std::move(work));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void App::post_to_main_thread_after(std::chrono::milliseconds delay, std::function<void()> work) {
  auto* held = new std::function<void()>(std::move(work));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(std::max<std::chrono::milliseconds::rep>(0, delay.count())),
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Runs where the bridge delivers the call (the thread of its request): the handler decides where the
// command's body runs, so a call that takes long never holds the calls delivered after it.
void App::deliver(CommandCall call) {
  try {
    if (!handler_ || !handler_(*this, call)) call.reply.error("Command " + call.name + " not found");
  } catch (const std::exception& e) {
    // An internal fault answers with its text; the page is never left waiting.
    call.reply.error(e.what());
  } catch (...) {
    call.reply.error("internal fault");
  }
}

void App::quit(int status) {
  exit_status_ = status;
  g_main_loop_quit(loop_->loop);
}

void App::watch_quit() {
  auto watch = threads::start_joinable([this] {
    std::unique_lock lock(quit_mutex_);
    if (quit_changed_.wait_for(lock, kQuitPatience, [this] { return quit_settled_; })) return;
    lock.unlock();
    tray::app_log(
        fmt::format("quit: the shutdown did not end within {} s; ending the program", kQuitPatience.count()));
    exit_now(exit_status_);
  });
  if (watch) {
    quit_watch_ = std::move(*watch);
  } else {
    // The orderly exit goes on unwatched.
    tray::app_log("quit: " + watch.error());
  }
}

void App::quit_settled() {
  {
    std::lock_guard lock(quit_mutex_);
    quit_settled_ = true;
  }
  quit_changed_.notify_all();
  if (quit_watch_.joinable() && quit_watch_.get_id() != std::this_thread::get_id()) quit_watch_.join();
}

void App::exit_now(int status) {
  // The exit work runs on a thread of its own, which ends the process as soon as the work is done;
  // the caller ends it at the latest once the work has had its time. A second caller (the watch
  // after a slow orderly exit) only waits out the same time.
  if (!exiting_.exchange(true)) {
    auto started = threads::start_detached([this, status] {
      if (exit_work_) exit_work_();
      std::fflush(stdout);
      std::fflush(stderr);
      platform::settle_standard_error();
      ::_exit(status);
    });
    // Without a thread for it, the work is left out: the keepers end their trees when we are gone.
    if (!started) ::_exit(status);
  }
  std::this_thread::sleep_for(kExitWorkPatience);
  // Not flushed here: a stream held by a stuck writer is what may have kept the work from ending.
  ::_exit(status);
}

void App::open_desktop() {
  // Without a tray the window is the program: closing it quits. With one, closing only hides it.
  if (auto tray = build_tray(*this); !tray) {
    tray::app_log("system tray: " + tray.error());
  } else {
    set_close_hides(*this, true);
  }
}

int App::run(SetupHook setup, InvokeHandler handler) {
  main_thread_ = std::this_thread::get_id();
  handler_ = std::move(handler);
  if (auto bound = bridge_->bind(); !bound) {
    std::fprintf(stderr, "kestrune: %s\n", bound.error().c_str());
    return 1;
  }
  if (options_.test_hooks) {
    install_pick_test_hook(*this);
    install_window_test_hook(*this);
  }
  if (auto ok = setup(*this); !ok) {
    std::fprintf(stderr, "Failed to setup app: %s\n", ok.error().c_str());
    return 1;
  }
  if (auto started = bridge_->start(); !started) {
    std::fprintf(stderr, "kestrune: %s\n", started.error().c_str());
    return 1;
  }
  if (options_.headless) {
    std::printf("Kestrune: %s\n", bridge_->start_url().c_str());
    std::fflush(stdout);
  } else {
    // The window's view does not take Brotli over plain http: the page is decoded while the view's
    // processes start, not when the view first asks for it.
    runtime_.spawn_blocking_detached(decode_assets);
    // The window loads the address in-process: the token never reaches a terminal or a journal.
    if (auto window = create_main_window(*this, bridge_->start_url() + "&window=native"); !window) {
      std::fprintf(stderr, "Failed to setup app: %s\n", window.error().c_str());
      loop_ended_ = true;
      bridge_->stop();
      return 1;
    }
    open_desktop();
  }
  auto on_signal = +[](gpointer data) -> gboolean {
    static_cast<App*>(data)->quit(0);
    return G_SOURCE_REMOVE;
  };
  g_unix_signal_add(SIGTERM, on_signal, this);
  g_unix_signal_add(SIGINT, on_signal, this);
  g_main_loop_run(loop_->loop);
  // Work still waiting for the loop (an open dialog, a window query) gives up now, so the calls that
  // wait for it are answered and the bridge can stop. The bridge waits for every call still open,
  // which a command stuck for good never answers: past kQuitPatience the program ends regardless.
  loop_ended_ = true;
  watch_quit();
  bridge_->stop();
  quit_settled();
  return exit_status_;
}

}  // namespace kestrune::shell
