/*
 * Checks session ids that become file names, and makes a fresh session whose id comes from the
 * local time.
 */
#include "session/session.hpp"

#include "platform/time.hpp"

namespace kestrune::session {

bool valid_session_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  // Only letters, digits, "-" and "_" pass, so no id can hold "/" or be "." or "..".
  for (unsigned char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Session new_session() {
  Session s;
  s.id = timefmt::local_now("%Y%m%d-%H%M%S-%3f");
  return s;
}

}  // namespace kestrune::session
