/*
 * Picks, per call, whether a browser tool goes straight to Playwright, and keeps a process-wide
 * switch to Playwright. browser_backend_from_env reads the variable each time and, when it names
 * neither backend, answers with the switch. After WebBridge proves unavailable,
 * choose_browser_backend decides whether Playwright may be tried and gives the note, then
 * fall_back_to_playwright runs the attempt and sets the switch.
 */
#include "tools/browser/backend.hpp"

#include <cstdlib>
#include <string_view>

namespace kestrune::tools::browser {
namespace {

std::atomic<bool> g_playwright_fallback{false};

std::string_view browser_variable() {
  const char* v = std::getenv(kBrowserVariable);
  // An unset variable reads as empty, which names neither backend.
  return v ? std::string_view(v) : std::string_view();
}

}  // namespace

const char* const kFallbackNote =
    "(Kimi WebBridge недоступен — дальше работаю через Playwright: отдельное окно Edge/Chrome без логинов "
    "пользователя; если сайт требует входа, попроси пользователя войти в этом окне)\n";

bool browser_backend_from_env() {
  std::string_view v = browser_variable();
  if (v == "playwright") return true;
  if (v == "kimi") return false;
  return g_playwright_fallback.load();
}

Result<std::string> choose_browser_backend(std::string reason) {
  if (browser_variable() == "kimi") return fail(std::move(reason));
  if (!find_playwright_cli()) return fail(std::move(reason));
  return std::string(kFallbackNote);
}

Result<std::string> fall_back_to_playwright(
    const std::string& reason, const std::string& note,
    const std::function<Result<std::string>(McpCallTrace*)>& attempt) {
  McpCallTrace trace;
  auto result = attempt(&trace);
  // Set before the result is checked, so a call that reached the server switches even when its
  // action failed.
  if (trace.reached_server) g_playwright_fallback.exchange(true);
  if (!trace.reached_server && trace.start_failed) return fail(reason);
  if (!result) return result;
  if (!trace.reached_server) return result;  // nothing was asked of the server
  return note + *result;
}

bool playwright_fallback_set() {
  return g_playwright_fallback.load();
}
void reset_playwright_fallback() {
  g_playwright_fallback.store(false);
}

}  // namespace kestrune::tools::browser
