#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace kestrune::session {

struct Checkpoint {
  std::uint64_t covered = 0;
  std::string summary;
};

struct Session {
  std::string id;
  std::string title;
  std::optional<std::string> project;
  std::vector<json::Json> messages;
  std::optional<Checkpoint> checkpoint;
};

// A session id from the page: 1 to 128 bytes of ASCII letters, digits, "-" and "_".
bool valid_session_id(std::string_view id);

// A fresh session: id from the local time now, nothing else. Writes nothing.
Session new_session();

}  // namespace kestrune::session
