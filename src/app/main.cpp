#include <glib.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/dispatcher.hpp"
#include "app/setup.hpp"
#include "platform/allocator.hpp"
#include "platform/standard_error.hpp"
#include "session/event_log.hpp"
#include "shell/app.hpp"
#include "shell/window.hpp"
#include "tools/browser/mcp_client.hpp"
#include "tray/app_log.hpp"

namespace {

// The libraries' own log lines (GLib's, GTK's, WebKit's in this process) go to the program's log, not
// to a standard error that nobody may read.
GLogWriterOutput to_app_log(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
  // Debug and info lines stay unwritten, as GLib's own writer leaves them unless asked.
  if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE)) == 0)
    return G_LOG_WRITER_HANDLED;
  std::string domain, message;
  for (gsize i = 0; i < count; ++i) {
    const std::string key = fields[i].key;
    if (fields[i].length >= 0 || fields[i].value == nullptr) {
      if (key == "MESSAGE" && fields[i].value != nullptr)
        message.assign(static_cast<const char*>(fields[i].value), static_cast<std::size_t>(fields[i].length));
      continue;
    }
    const char* value = static_cast<const char*>(fields[i].value);
    if (key == "GLIB_DOMAIN") domain = value;
    if (key == "MESSAGE") message = value;
  }
  kestrune::tray::app_log((domain.empty() ? "library" : domain) + ": " + message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

int main(int argc, char** argv) {
  // Writes to a closed pipe or socket fail with EPIPE instead of ending the program.
  ::signal(SIGPIPE, SIG_IGN);
  // What still reaches standard error (a library that writes there itself) must never hold the
  // program, and the launcher's descriptor stays as it was given.
  kestrune::platform::own_standard_error();
  g_log_set_writer_func(to_app_log, nullptr, nullptr);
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
