#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "app/dispatcher.hpp"
#include "app/setup.hpp"
#include "platform/allocator.hpp"
#include "session/event_log.hpp"
#include "shell/app.hpp"
#include "shell/window.hpp"
#include "tools/browser/mcp_client.hpp"

int main(int argc, char** argv) {
  // Writes to a closed pipe or socket fail with EPIPE instead of ending the program.
  ::signal(SIGPIPE, SIG_IGN);
  // A mark inherited from a keeper (the program started by a script of another instance) names that
  // instance's processes: what this one starts outside its own keepers does not carry it on.
  ::unsetenv("KESTRUNE_KEEPER");
  kestrune::platform::tune_allocator();
  auto options = kestrune::shell::parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "kestrune: %s\n", options.error().c_str());
    return 2;
  }
  // Without a display the program runs as with --headless: the page opens in a browser at the
  // printed address.
  if (!options->headless && !kestrune::shell::open_display()) options->headless = true;
  kestrune::shell::App app(*options);
  // The Playwright server and its browser are ours to end: they must not outlive the program. Session
  // log lines still waiting for room on a full disk are tried once more, and what stays unwritten is
  // said (in the application log now, in the session's feed at the next start).
  app.set_exit_work([] {
    kestrune::session::held_lines_at_exit();
    kestrune::tools::browser::end_playwright_servers();
  });
  int status = app.run(kestrune::app::app_setup, kestrune::app::invoke_handler);
  // Background threads may still hold the state; nothing is saved at exit, so leave at once.
  app.exit_now(status);
}
