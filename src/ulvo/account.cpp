/*
 * Signs the user in to the platform through the browser with PKCE, keeps the token, fetches the
 * account and signs out. start_ulvo_login makes a verifier and challenge, opens the authorize
 * address through the hooks and records it in account.login. It then starts a detached thread
 * running poll_ulvo_login, which posts the verifier to /auth/token until it gets a token, a
 * refusal, a cancel or kLoginLimit. A token goes to the store hook and to account.token, and then
 * /me fills account.user. The login, token, user, cancel and poke members are shared between
 * caller threads and the poll thread.
 */
#include "ulvo/account.hpp"

#include <glib.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <thread>

#include "config/addresses.hpp"
#include "platform/fs.hpp"
#include "platform/http.hpp"
#include "platform/http_answer.hpp"
#include "platform/secrets.hpp"
#include "platform/text.hpp"
#include "platform/thread_start.hpp"
#include "state/app_state.hpp"
#include "tray/app_log.hpp"

namespace kestrune::ulvo {
namespace {

using json::Json;

// A fresh agent per request: connect 10 s, 20 s for the whole exchange.
http::Agent account_http_agent() {
  // Both limits apply to every account call, including each token poll.
  http::Agent agent;
  agent.connect_timeout = std::chrono::seconds(10);
  agent.total_timeout = std::chrono::seconds(20);
  return agent;
}

http::Request account_request(std::string method, std::string path) {
  http::Request request;
  request.method = std::move(method);
  request.url = config::platform_api_base() + path;
  request.agent = account_http_agent();
  return request;
}

void bearer(http::Request& request, const std::string& token) {
  request.headers.push_back({"Authorization", "Bearer " + token});
}

// Every 3 bytes become 4 characters with no "=" padding: 32 bytes give 10 full groups (40
// characters) plus 2 left over (3 more), 43 in all.
std::string base64url(const unsigned char* bytes, std::size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Exact for unpadded output: (32 * 4 + 2) / 3 = 43.
  out.reserve((n * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One trailing byte yields 2 characters and two trailing bytes yield 3.
  if (n - i == 1) {
    std::uint32_t v = bytes[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (n - i == 2) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::string host_name() {
  char buf[256] = {};
  // Passing one byte less than the zeroed buffer keeps its last byte zero as a terminator. A
  // failure gives an empty name, which device_name replaces.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

struct Outcome {
  std::string state;
  std::string message;
};

// The wait between two polls: 3 s, cut short by a poke (which it takes) or a cancel.
void wait_for_next_poll(state::AccountState& account, const AccountHooks& hooks) {
  // The deadline, poke and cancel are checked every kPollStep, so a cancel is seen within 150 ms
  // and a 3 s wait takes about 20 steps. exchange clears the poke, so one poke ends only one wait.
  const auto until = hooks.now() + kPollWait;
  for (;;) {
    if (hooks.now() >= until) return;
    if (account.poke.exchange(false)) return;
    if (account.cancel.load()) return;
    hooks.sleep(kPollStep);
  }
}

// The store failing is told once per process: after that the log would only repeat itself.
void log_store_failure(const AccountHooks& hooks, const std::string& error) {
  // exchange returns false only to the first caller, even across threads.
  static std::atomic<bool> told{false};
  if (told.exchange(true)) return;
  hooks.log("ulvo login: Secret Service could not keep the token (" + error +
            "); it stays in memory until the program ends");
}

// One poll answer with an error status: whether to go on, or how the sign-in ends.
std::optional<Outcome> read_poll_error(const http::Response& response, bool& seen) {
  // A body that does not parse stays null, and text_at then gives empty strings.
  Json body = nullptr;
  if (auto parsed = http::read_json_body(response)) body = std::move(*parsed);
  auto text_at = [&](const char* key) -> std::string {
    if (!body.is_object()) return {};
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string code = text_at("error");
  // These answers mean the platform knows the request; seen records that for the expired_token
  // case below.
  if (code == "authorization_pending" || code == "slow_down") {
    seen = true;
    return std::nullopt;
  }
  if (code == "access_denied") return Outcome{"denied", kDenied};
  // An expiry before any pending answer keeps polling; only after one has been seen does it end
  // the sign-in.
  if (code == "expired_token") {
    if (seen) return Outcome{"expired", kExpired};
    return std::nullopt;
  }
  // Any other code, an empty one included, ends the sign-in as an error with the platform's words
  // masked.
  return Outcome{"error", secrets::mask(text::trim(code + " " + text_at("error_description")))};
}

Outcome read_token_answer(state::AccountState& account, const AccountHooks& hooks,
                          const http::Response& response) {
  auto body = http::read_json_body(response);
  if (!body) return {"error", body.error()};
  const Json* token =
      body->is_object() && body->contains("access_token") ? &(*body)["access_token"] : nullptr;
  if (!token || !token->is_string()) return {"error", kNoAccessToken};
  const std::string value = token->get<std::string>();
  // Known from now on, before any request has carried it.
  secrets::remember(value);
  // A store failure does not fail the sign-in; the token is still kept in memory below.
  if (auto stored = hooks.store_token(value); !stored) log_store_failure(hooks, stored.error());
  account.token.write([&](std::optional<std::string>& t) { t = value; });
  std::optional<Json> user;
  // Without "user" the stored value is reset, so an account from an earlier sign-in does not
  // linger.
  if (body->contains("user")) user = (*body)["user"];
  account.user.write([&](std::optional<Json>& u) { u = std::move(user); });
  return {"ok", ""};
}

}  // namespace

credentials::Entry ulvo_token_entry() {
  return {"ru.kestrune.desktop", "ulvo-token"};
}

AccountHooks default_account_hooks() {
  AccountHooks h;
  // Notifications and opening do nothing until the caller replaces them; open reports success.
  h.open = [](std::string_view) -> Status { return {}; };
  h.login_event = [](const std::string&, const std::string&) {};
  h.broadcast_status = [] {};
  h.log = [](std::string_view text) { tray::app_log(text); };
  h.read_token = [] { return credentials::read_secret(ulvo_token_entry()); };
  h.store_token = [](const std::string& token) {
    return credentials::store_secret(ulvo_token_entry(), token);
  };
  h.delete_token = [] { (void)credentials::delete_secret(ulvo_token_entry()); };
  h.now = [] { return std::chrono::steady_clock::now(); };
  h.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return h;
}

void forget_ulvo_token(state::AccountState& account, const AccountHooks& hooks) {
  hooks.delete_token();
  account.token.write([](std::optional<std::string>& t) { t.reset(); });
  account.user.write([](std::optional<Json>& u) { u.reset(); });
}

Result<Json> fetch_ulvo_account(state::AccountState& account, const AccountHooks& hooks) {
  // The token is copied once, so the comparison below can tell whether another sign-in replaced it
  // meanwhile.
  auto token = account.token.copy();
  if (!token) return fail(kNotSignedIn);
  auto request = account_request("GET", "/me");
  bearer(request, *token);
  auto answer = http::fetch(request);
  // Only a response that arrived with 401 signs out; transport failures and other statuses fall to
  // http_error_text.
  if (answer && answer->head.status == 401) {
    // Only the token that was refused goes: a sign-in that finished meanwhile keeps its own.
    if (account.token.copy() == token) forget_ulvo_token(account, hooks);
    return fail(kSignInRevoked);
  }
  auto response = TRY(http::http_error_text(std::move(answer)));
  Json body = TRY(http::read_json_body(response));
  // Accepts either {"user": …} or the account value itself.
  Json value = body.is_object() && body.contains("user") ? body["user"] : body;
  account.user.write([&](std::optional<Json>& u) { u = value; });
  return value;
}

void ulvo_logout(state::AccountState& account, const AccountHooks& hooks) {
  // Whatever the platform answers, or if it cannot be reached, the local sign-out below still
  // happens.
  if (auto token = account.token.copy()) {
    auto request = account_request("POST", "/auth/logout");
    bearer(request, *token);
    (void)http::fetch(request);
  }
  forget_ulvo_token(account, hooks);
}

void restore_ulvo_login(state::AccountState& account, const AccountHooks& hooks) {
  auto stored = hooks.read_token();
  // No entry, a failed read or an empty token leaves the user signed out without logging anything.
  if (!stored || !*stored || (*stored)->empty()) return;
  secrets::remember(**stored);
  account.token.write([&](std::optional<std::string>& t) { t = **stored; });
  // Listeners hear once that a token is known and again after the account fetch, whether or not it
  // succeeded.
  hooks.broadcast_status();
  (void)fetch_ulvo_account(account, hooks);
  hooks.broadcast_status();
}

std::string s256_challenge(std::string_view verifier) {
  std::array<guint8, 32> digest{};
  gsize len = digest.size();
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(verifier.data()),
                    static_cast<gssize>(verifier.size()));
  // len starts at the array's size and is set to the digest length, 32 for SHA-256.
  g_checksum_get_digest(sum, digest.data(), &len);
  g_checksum_free(sum);
  return base64url(digest.data(), len);
}

Result<Pkce> make_pkce() {
  std::array<unsigned char, 32> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    // getrandom may return fewer bytes than asked, so the loop keeps going until all 32 are
    // filled. EINTR retries, and any other failure or a zero return gives up.
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(kNoRandom);
    got += static_cast<std::size_t>(n);
  }
  Pkce p;
  p.verifier = base64url(bytes.data(), bytes.size());
  p.challenge = s256_challenge(p.verifier);
  return p;
}

std::string device_name(std::string_view host) {
  std::string name = "Kestrune · ";
  // An empty or non-UTF-8 host falls back to "Linux"; take_chars then cuts the result to 80
  // characters.
  name += host.empty() || !fs::valid_utf8(host) ? std::string_view("Linux") : host;
  return text::take_chars(name, 80);
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Each byte is handled alone, so "Kestrune · x" becomes "Kestrune%20%C2%B7%20x".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string authorize_address(std::string_view challenge, std::string_view device) {
  std::string url = config::platform_site();
  url += "/app/authorize?client_id=";
  url += kClientId;
  url += "&response_type=code&response_mode=poll&code_challenge=";
  // The challenge is base64url, which uses only unreserved characters, so it goes in as it is.
  url += challenge;
  url += "&code_challenge_method=S256&device_name=";
  url += percent_encode(device);
  return url;
}

Status start_ulvo_login(state::AccountState& account, const AccountHooks& hooks) {
  // Held from the check to the store: two sign-ins started at once cannot both pass.
  TRY_VOID(account.login.with([&](std::optional<std::string>& login) -> Status {
    if (login) return fail(kLoginRunning);
    // A failure here or in open returns before login is set, so no sign-in is left marked as
    // running.
    auto pkce = TRY(make_pkce());
    const std::string address = authorize_address(pkce.challenge, device_name(host_name()));
    TRY_VOID(hooks.open(address));
    login = address;
    // Cleared so that a cancel left over from an earlier sign-in does not end this one at once.
    account.cancel.store(false);
    // hooks and the verifier are copied into the thread; only the account is shared by reference.
    auto polling = threads::start_detached([&account, hooks, verifier = std::move(pkce.verifier)] {
      poll_ulvo_login(account, hooks, verifier);
    });
    if (!polling) {
      // The thread never started, so the recorded address is withdrawn and a new sign-in may
      // begin.
      login.reset();
      return fail(polling.error());
    }
    return {};
  }));
  // Called after the login lock is released.
  hooks.broadcast_status();
  return {};
}

void poll_ulvo_login(state::AccountState& account, const AccountHooks& hooks, const std::string& verifier) {
  const auto started = hooks.now();
  // Built once: every poll sends the same body.
  const std::string body =
      Json{{"client_id", kClientId}, {"code_verifier", verifier}, {"grant_type", kGrantType}}.dump();
  bool seen = false;
  Outcome outcome;
  for (;;) {
    if (account.cancel.load()) {
      outcome = {"cancelled", ""};
      break;
    }
    // Measured with the hook clock from the thread's start; kLoginLimit is 30 minutes.
    if (hooks.now() - started > kLoginLimit) {
      outcome = {"expired", kExpired};
      break;
    }
    auto request = account_request("POST", "/auth/token");
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = body;
    // Lets fetch itself stop when a cancel arrives mid-request.
    request.cancel = &account.cancel;
    auto answer = http::fetch(request);
    // A cancel that cut the answer short ends the sign-in as cancelled: what was read of the answer
    // is no error of the platform's. A token that came whole is still taken.
    if (account.cancel.load() && (!answer || answer->head.status >= 400 || answer->body_error)) {
      outcome = {"cancelled", ""};
      break;
    }
    // A transport failure is only logged and polling goes on; it is not logged once a cancel is
    // set.
    if (!answer) {
      if (!account.cancel.load()) hooks.log("ulvo poll: " + answer.error());
    } else if (answer->head.status >= 400) {
      if (auto end = read_poll_error(*answer, seen)) {
        outcome = std::move(*end);
        break;
      }
    } else {
      outcome = read_token_answer(account, hooks, *answer);
      break;
    }
    wait_for_next_poll(account, hooks);
  }

  // Cleared before the event is sent, so a listener reacting to it can start a new sign-in.
  account.login.with([](std::optional<std::string>& login) { login.reset(); });
  hooks.login_event(outcome.state, outcome.message);
  hooks.broadcast_status();
  // The account is fetched only after a token was taken, followed by a second status broadcast.
  if (outcome.state == "ok") {
    (void)fetch_ulvo_account(account, hooks);
    hooks.broadcast_status();
  }
}

Status reopen_ulvo_login(state::AccountState& account, const AccountHooks& hooks) {
  // The address is copied under the lock; the browser is opened after the lock is released.
  auto address = account.login.with([](std::optional<std::string>& login) { return login; });
  if (!address) return fail(kLoginNotStarted);
  return hooks.open(*address);
}

}  // namespace kestrune::ulvo
