// In-process tests never reach the user's own session bus (and keyring): the account code deletes
// and stores credentials there.
#include <cstdlib>

namespace {
[[maybe_unused]] const bool kNoUserBus = [] {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kestrune-no-bus", 1);
  return true;
}();
}  // namespace
