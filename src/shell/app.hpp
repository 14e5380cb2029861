#pragma once
// Our desktop shell: the application object with managed state, the main loop, the command thread
// that delivers immediate commands one at a time, the task runtime and the bridge to the page.
#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

class App;
using SetupHook = std::function<Status(App&)>;
// Gets every call on the command thread; true when the name is known (the call is then answered or
// handed to a task), false to have the shell answer "Command NAME not found".
using InvokeHandler = std::function<bool(App&, CommandCall&)>;

class App {
 public:
  explicit App(Options options);
  ~App();

  // Binds the bridge, runs the setup hook, starts serving and runs the main loop until a signal or
  // quit(). Gives the exit status.
  int run(SetupHook setup, InvokeHandler handler);
  void quit(int status = 0);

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
  Runtime& runtime() { return runtime_; }
  EventHub& events() { return hub_; }
  Bridge& bridge() { return *bridge_; }
  const Options& options() const { return options_; }

  // Runs `work` on the command thread, after the calls already waiting there.
  void post_to_command_thread(std::function<void()> work);

 private:
  void deliver(CommandCall call);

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
  int exit_status_ = 0;
};

}  // namespace kestrune::shell
