#pragma once
// The platform account: the browser sign-in (PKCE, polled), the stored token, the account value and
// sign-out. The token lives in the Secret Service; without one it stays in memory for the life of the
// process.
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "platform/credentials.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace kestrune::state {
struct AccountState;
}

namespace kestrune::ulvo {

inline constexpr const char* kClientId = "ulvo-desktop";
inline constexpr const char* kGrantType = "app_poll";

inline constexpr const char* kLoginRunning = "Вход уже идёт";
inline constexpr const char* kLoginNotStarted = "Вход не начат";
inline constexpr const char* kNotSignedIn = "Не выполнен вход";
inline constexpr const char* kSignInRevoked = "Вход отозван — войдите снова";
inline constexpr const char* kNoRandom = "Нет источника случайных чисел";
inline constexpr const char* kDenied = "Вход отменён на сайте";
inline constexpr const char* kExpired = "Ссылка устарела — начните вход заново";
inline constexpr const char* kNoAccessToken = "В ответе нет access_token";

// Where the token is kept: service "ru.kestrune.desktop", user "ulvo-token".
credentials::Entry ulvo_token_entry();

// What the sign-in and the account need from outside; the commands fill it from the application,
// tests with recorders and a clock of their own.
struct AccountHooks {
  std::function<Status(std::string_view)> open;                                   // the user's browser
  std::function<void(const std::string& state, const std::string& message)> login_event;
  std::function<void()> broadcast_status;
  std::function<void(std::string_view)> log;                                      // the application log
  std::function<Result<std::optional<std::string>>()> read_token;
  std::function<Status(const std::string&)> store_token;
  std::function<void()> delete_token;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The hooks of the running program: the Secret Service entry, the real clock, no-op notifications
// until the caller sets them.
AccountHooks default_account_hooks();

// Deletes the stored credential (ignoring failures), then forgets the token and the account value.
void forget_ulvo_token(state::AccountState& account, const AccountHooks& hooks);

// GET /me with the token: stores and returns the account value; a 401 signs the user out.
Result<json::Json> fetch_ulvo_account(state::AccountState& account, const AccountHooks& hooks);

// Tells the platform (best effort), then signs out locally whatever it answered.
void ulvo_logout(state::AccountState& account, const AccountHooks& hooks);

// At start: the stored token, if any, signs the user in again and the account value is fetched.
void restore_ulvo_login(state::AccountState& account, const AccountHooks& hooks);

// --- the browser sign-in -------------------------------------------------------------------------

struct Pkce {
  std::string verifier;   // 43 characters of base64url
  std::string challenge;  // base64url of SHA-256 of the verifier
};
// From 32 random bytes of the system's source.
Result<Pkce> make_pkce();
// The base64url form without padding of SHA-256 of `text`.
std::string s256_challenge(std::string_view verifier);
// "Kestrune · " and the host name ("Linux" when there is none usable), cut to 80 characters.
std::string device_name(std::string_view host_name);
// Letters, digits and "-._~" stay; every other byte is "%XX".
std::string percent_encode(std::string_view text);
std::string authorize_address(std::string_view challenge, std::string_view device);

// Starts a sign-in: opens the authorize page and starts the poll thread. The account must outlive the
// thread (it lives in the application state, which lasts until the process ends).
Status start_ulvo_login(state::AccountState& account, const AccountHooks& hooks);
// The poll thread's body (exposed for tests that run it on a clock of their own).
void poll_ulvo_login(state::AccountState& account, const AccountHooks& hooks, const std::string& verifier);

// The pending sign-in's address opened again.
Status reopen_ulvo_login(state::AccountState& account, const AccountHooks& hooks);

// Poll timing.
inline constexpr std::chrono::seconds kPollWait{3};
inline constexpr std::chrono::milliseconds kPollStep{150};
inline constexpr std::chrono::seconds kLoginLimit{1800};

}  // namespace kestrune::ulvo
