#pragma once
// The choice between the two backends of the browser tools, shared by `browser` and `browser_js`:
// the user's browser through WebBridge first, then the Playwright window.
//
// KESTRUNE_BROWSER, read at every call: "playwright" always uses Playwright, "kimi" only WebBridge,
// anything else WebBridge first. The switch to Playwright after WebBridge proved unavailable is kept
// for the rest of the process, but only once a Playwright call has actually reached a working server:
// a Playwright that failed to start leaves the next call to try WebBridge again.
#include <atomic>
#include <functional>
#include <string>

#include "platform/result.hpp"
#include "tools/browser/mcp_client.hpp"

namespace kestrune::tools::browser {

inline constexpr const char* kBrowserVariable = "KESTRUNE_BROWSER";

// Put in front of the result of the call that switched to Playwright.
extern const char* const kFallbackNote;

// True when the call goes to Playwright at once.
bool browser_backend_from_env();

// After WebBridge was unavailable: the note when Playwright may be tried, or the reason as the error
// (KESTRUNE_BROWSER is "kimi", or there is no server beside the program).
Result<std::string> choose_browser_backend(std::string reason);

// Runs the Playwright part of a call that fell back: `attempt` gets a trace to fill. A call that
// reached the server switches the process to Playwright and gets the note in front of its text (its
// error text stays as it is); a server that could not be started gives the WebBridge reason back.
Result<std::string> fall_back_to_playwright(const std::string& reason, const std::string& note,
                                            const std::function<Result<std::string>(McpCallTrace*)>& attempt);

// The process-wide switch, for tests.
bool playwright_fallback_set();
void reset_playwright_fallback();

}  // namespace kestrune::tools::browser
