#pragma once
// Our desktop shell: the application object with managed state, the main loop, the command thread
// that delivers immediate commands one at a time, the task runtime and the bridge to the page.
//
// Two modes. Native: GTK is initialised, the main loop is GTK's (the GLib default context), and the
// main window, tray and notifications exist; the main thread does window work only. Headless (with
// --headless, or when no display can be opened): the same GLib loop without any of them, and the
// start address is printed for a browser.
#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <unordered_map>

#include "shell/bridge.hpp"
#include "shell/events.hpp"
#include "shell/reply.hpp"
#include "shell/runtime.hpp"
#include "shell/thread_pool.hpp"

namespace kestrune::shell {

struct Options {
  bool headless = false;
  bool test_hooks = false;
  int port = 0;
};

// Parses the command line: --headless, --port N, --test-hooks. Fails with a usage text.
Result<Options> parse_options(int argc, char** argv);

// Quitting is bounded. Once the main loop has ended, the shell's own shutdown (answering the calls
// still open, stopping the bridge) has this long; a command or a job that never ends (a read that
// blocks for ever, a call that waits on one) would otherwise hold the program, and SIGTERM with it.
// Past it the program ends all the same, the way it always ends (App::exit_now).
inline constexpr std::chrono::seconds kQuitPatience{3};
// How long ending the program may spend on its exit work before it exits regardless: the servers it
// started get their grace time to end, and whatever is left of them is ended by their keepers once
// the program is gone.
inline constexpr std::chrono::seconds kExitWorkPatience{10};

class App;
using SetupHook = std::function<Status(App&)>;
// Gets every call on the thread that delivered it and must return at once: it hands the command to the
// command thread or to a task, so that no call waits behind another. True when the name is known (the
// call is then answered there), false to have the shell answer "Command NAME not found".
using InvokeHandler = std::function<bool(App&, CommandCall&)>;

class App {
 public:
  explicit App(Options options);
  ~App();

  // Binds the bridge, runs the setup hook, starts serving, opens the main window and the tray when
  // native (or prints the start line when headless) and runs the main loop until a signal, quit() or,
  // without a tray, the window's closing. Gives the exit status.
  int run(SetupHook setup, InvokeHandler handler);
  void quit(int status = 0);

  // Work that ending the program takes beyond the shell's own: ending what it started outside its
  // keepers' care at exit (the Playwright servers). Set before run().
  void set_exit_work(std::function<void()> work) { exit_work_ = std::move(work); }
  // Ends the process with `status`, whatever other threads still hold: the exit work, then the
  // standard streams flushed, then _exit, without destructors (nothing is saved at exit). A stuck
  // exit work is given up after kExitWorkPatience. Every process the program started runs under a
  // keeper, which ends its whole tree when the program is gone. Safe from any thread, more than once.
  [[noreturn]] void exit_now(int status);

  // Managed state: one value per type, registered once at start-up.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(managed_mutex_);
    managed_[std::type_index(typeid(T))] = std::move(value);
  }
  template <class T>
  T& state() {
    std::lock_guard lock(managed_mutex_);
    return *std::any_cast<std::shared_ptr<T>&>(managed_.at(std::type_index(typeid(T))));
  }
  template <class T>
  bool has_state() {
    std::lock_guard lock(managed_mutex_);
    return managed_.count(std::type_index(typeid(T))) > 0;
  }

  void emit(const std::string& event, const json::Json& payload) { hub_.emit(event, payload); }
  void emit_text(const std::string& event, const std::string& payload_json) { hub_.emit_text(event, payload_json); }
  Runtime& runtime() { return runtime_; }
  EventHub& events() { return hub_; }
  Bridge& bridge() { return *bridge_; }
  const Options& options() const { return options_; }

  // True when GTK is up: there is (or will be) a main window, and dialogs can be shown.
  bool native() const { return !options_.headless; }

  // Runs `work` on the command thread, after the calls already waiting there. `dropped` is called
  // instead when the work can never run (see ThreadPool::Drop).
  void post_to_command_thread(std::function<void()> work, ThreadPool::Drop dropped = nullptr);

  // The thread that runs the main loop (GTK's thread in native mode).
  bool is_main_thread() const { return std::this_thread::get_id() == main_thread_.load(); }
  // False once the main loop has ended: work posted to it will not run any more.
  bool loop_running() const { return !loop_ended_.load(); }
  // Queues `work` for the main loop and returns at once. Work queued before the loop runs waits for it.
  void post_to_main_thread(std::function<void()> work);
  // Queues `work` for the main loop once `delay` has passed and returns at once; the wait holds no
  // thread. Work whose time comes after the loop has ended never runs.
  void post_to_main_thread_after(std::chrono::milliseconds delay, std::function<void()> work);
  // Runs `work` on the main thread and gives its result, at once when called there. None when the
  // loop ended before the work ran (callers at shutdown are never left waiting).
  template <class T>
  std::optional<T> call_on_main_thread(std::function<T()> work) {
    if (is_main_thread()) return work();
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    post_to_main_thread([promise, work = std::move(work)] { promise->set_value(work()); });
    while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      if (!loop_running()) return std::nullopt;
    }
    return future.get();
  }

 private:
  void deliver(CommandCall call);
  void open_desktop();
  // Starts the watch over the shell's shutdown: ends the program once kQuitPatience has passed
  // without the shutdown having settled.
  void watch_quit();
  void quit_settled();

  Options options_;
  Runtime runtime_;
  EventHub hub_;
  ThreadPool command_thread_{1, 1};
  std::unique_ptr<Bridge> bridge_;
  InvokeHandler handler_;
  std::mutex managed_mutex_;
  std::unordered_map<std::type_index, std::any> managed_;
  struct Loop;
  std::unique_ptr<Loop> loop_;
  std::atomic<std::thread::id> main_thread_{std::this_thread::get_id()};
  std::atomic<bool> loop_ended_{false};
  std::atomic<int> exit_status_{0};
  std::function<void()> exit_work_;
  std::atomic<bool> exiting_{false};
  std::mutex quit_mutex_;
  std::condition_variable quit_changed_;
  bool quit_settled_ = false;
  std::thread quit_watch_;
};

}  // namespace kestrune::shell
