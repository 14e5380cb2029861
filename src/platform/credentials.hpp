#pragma once
// Secrets kept in the desktop's Secret Service (libsecret: GNOME Keyring, KWallet's bridge, ...).
//
// Every call runs on the calling thread with a private main context and its own time limit, so a
// keyring that waits on an unlock prompt never blocks longer than that; an answer that comes after
// the limit is dropped. Without a session bus or a Secret Service the calls fail quickly with the
// library's text. Nothing here ever writes a secret anywhere else, and nothing logs one.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace kestrune::credentials {

// One stored secret, found by its service and user.
struct Entry {
  std::string service;
  std::string user;
  // The label the keyring shows the user: "<user>.<service>".
  std::string label() const { return user + "." + service; }
};

// Long enough for a user to answer an unlock prompt.
inline constexpr std::chrono::milliseconds kDefaultLimit{120'000};

// The stored secret; none when there is none (a locked keyring answers the same).
Result<std::optional<std::string>> read_secret(const Entry& entry, std::chrono::milliseconds limit = kDefaultLimit);
// Stores or replaces the secret in the default collection.
Status store_secret(const Entry& entry, std::string_view secret, std::chrono::milliseconds limit = kDefaultLimit);
// Deletes the secret; deleting one that is not there succeeds.
Status delete_secret(const Entry& entry, std::chrono::milliseconds limit = kDefaultLimit);

}  // namespace kestrune::credentials
