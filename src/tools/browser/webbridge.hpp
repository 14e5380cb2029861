#pragma once
// The client of the Kimi WebBridge daemon, which drives the user's own browser through its extension:
// one command over HTTP on the local machine, the daemon started when nothing answers, and the answer
// turned into one of three outcomes.
//
// The daemon listens at KESTRUNE_WEBBRIDGE_URL (default http://127.0.0.1:10086); its program is
// ~/.kimi-webbridge/bin/kimi-webbridge and is only ever started from there, with the one argument
// "start". The address of the extension's page, which the texts for the user name, is
// KESTRUNE_WEBBRIDGE_PAGE_URL, by default the platform site's /webbridge page.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/json.hpp"

namespace kestrune::tools::browser {

struct WebBridgeOutcome {
  enum Kind { Unavailable, Failed, Done };
  Kind kind = Unavailable;
  std::string text;
};

inline constexpr const char* kWebBridgeUrlVariable = "KESTRUNE_WEBBRIDGE_URL";
inline constexpr const char* kWebBridgePageVariable = "KESTRUNE_WEBBRIDGE_PAGE_URL";

std::string webbridge_base_url();
std::string webbridge_page_url();
// ~/.kimi-webbridge/bin/kimi-webbridge; none without a home folder.
std::optional<std::filesystem::path> webbridge_daemon_path();

// Sends one command once: no start of the daemon, no retry. Unavailable (with an empty text) only
// when no connection could be made.
WebBridgeOutcome webbridge_post_command(const json::Json& command);

// How long the start of the daemon is waited for; shortened by tests.
struct WebBridgeWaits {
  std::chrono::milliseconds start_exit{10'000};  // for the "start" program to end
  std::chrono::milliseconds start_poll{200};
  std::chrono::milliseconds status_window{5'000};  // for the daemon to answer /status
  std::chrono::milliseconds status_poll{300};
  std::chrono::milliseconds status_timeout{3'000};  // one /status request
};

// One command of the agent session `session_id`, starting the daemon when it does not answer.
WebBridgeOutcome webbridge_call(const std::string& session_id, const std::string& action,
                                const json::Json& args, const WebBridgeWaits& waits = {});

}  // namespace kestrune::tools::browser
