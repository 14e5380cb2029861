/*
 * Carries out each browser-tool action as one or more calls to the Playwright MCP server through
 * playwright_session_call, passing the caller's stop flag and trace through unchanged. Screenshots
 * and PDFs get a name from the current Unix time in milliseconds, relative to the sandbox out
 * folder. Once the server reports success, save_mcp_file checks that the file is there and reports
 * its path, size and type as JSON. find_tab takes two calls: it lists the tabs, takes the index
 * from the first line holding the address and selects that tab.
 */
#include "tools/browser/playwright_actions.hpp"

#include <sys/stat.h>

#include "platform/text.hpp"
#include "platform/time.hpp"
#include "session/review.hpp"
#include "tools/mod/args.hpp"

namespace kestrune::tools::browser {
namespace {

using json::Json;

// Put before every snapshot reply so that the bare ref is passed back as the selector;
// selector_to_ref also accepts the "@e13" form.
constexpr const char* kSnapshotPrefix = "(Playwright: ссылки вида [ref=e13] — передавай selector \"e13\")\n";
constexpr const char* kNoUserTabs =
    "в режиме Playwright вкладки пользователя недоступны — открой страницу через navigate";

// Only a JSON boolean true counts: "true", 1 or a non-object `args` all give false.
bool is_true(const Json& args, const char* key) {
  if (!args.is_object()) return false;
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

// A missing or non-string value gives an empty string, so fill without `value` types empty text.
std::string string_or_empty(const Json& args, const char* key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Removes only one '@': "@@e5" becomes "@e5", and "e5" passes unchanged.
std::string selector_to_ref(std::string_view selector) {
  if (!selector.empty() && selector.front() == '@') selector.remove_prefix(1);
  return std::string(selector);
}

// A trailing CR is dropped only when a line feed follows, so the last line keeps its CR. The match
// is a plain substring test and the first match wins; an empty address matches the first line, and
// an empty list gives none.
std::optional<std::string> find_tab_line(std::string_view list, std::string_view address) {
  std::size_t start = 0;
  while (start < list.size()) {
    std::size_t nl = list.find('\n', start);
    std::string_view line =
        list.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
    if (line.find(address) != std::string_view::npos) return std::string(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return std::nullopt;
}

// Example: "- 2: [Title](url)" loses its leading spaces and dashes, is cut at the first ':' to
// "2", is trimmed and gives 2. Decoding to code points lets Unicode white space be skipped. With
// no ':' the whole rest is taken, so any non-digit gives none.
std::optional<std::uint64_t> parse_tab_index(const std::optional<std::string>& line) {
  if (!line) return std::nullopt;
  std::u32string chars = text::decode(*line);
  std::size_t i = 0;
  while (i < chars.size() && (text::is_unicode_whitespace(chars[i]) || chars[i] == U'-')) ++i;
  std::u32string rest = chars.substr(i);
  rest = rest.substr(0, rest.find(U':'));
  std::string head = text::trim(text::encode(rest));
  std::string_view digits = head;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Stops before value * 10 + d would pass UINT64_MAX, so an overlong number gives none and
    // never wraps.
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

Result<std::string> save_mcp_file(const session::WorkspaceContext& context, const std::string& rel,
                                  const std::string& mime_type) {
  // stat only shows that the file exists and gives its size; nothing is read.
  auto full = session::sandbox_path(context, rel);
  struct stat st;
  if (::stat(full.c_str(), &st) != 0) return fail("файл " + rel + " не появился");
  Json out = {{"mimeType", mime_type}, {"path", rel}, {"sizeBytes", static_cast<std::uint64_t>(st.st_size)}};
  return json::dump(out);
}

std::string evaluate_function_text(std::string_view code) {
  // The line feed keeps a trailing // comment in the code from swallowing the ")": "1+1" becomes
  // "async () => { return await (1+1\n); }".
  return "async () => { return await (" + std::string(code) + "\n); }";
}

Result<std::string> playwright_evaluate(const session::WorkspaceContext& context,
                                        const std::atomic<bool>& stop, const std::string& code,
                                        McpCallTrace* trace) {
  return playwright_session_call(context, stop, "browser_evaluate",
                                 Json{{"function", evaluate_function_text(code)}}, trace);
}

Result<std::string> playwright_browser_action(const session::WorkspaceContext& context,
                                              const std::atomic<bool>& stop, const std::string& action,
                                              const Json& args, McpCallTrace* trace) {
  // Every branch calls through this, so context, stop and trace reach each MCP call.
  auto call = [&](const char* tool, Json arguments) {
    return playwright_session_call(context, stop, tool, std::move(arguments), trace);
  };
  if (action == "navigate") {
    std::string url = TRY(arg_str(args, "url"));
    // With new_tab the page opens through browser_tabs "new" and the current tab is left alone.
    if (is_true(args, "new_tab")) return call("browser_tabs", Json{{"action", "new"}, {"url", url}});
    return call("browser_navigate", Json{{"url", url}});
  }
  if (action == "snapshot") {
    std::string reply = TRY(call("browser_snapshot", Json::object()));
    return kSnapshotPrefix + reply;
  }
  if (action == "click") {
    std::string selector = TRY(arg_str(args, "selector"));
    // The server gets the bare ref as `target` and the selector as written as `element`.
    return call("browser_click", Json{{"target", selector_to_ref(selector)}, {"element", selector}});
  }
  if (action == "fill") {
    std::string selector = TRY(arg_str(args, "selector"));
    return call("browser_type", Json{{"target", selector_to_ref(selector)},
                                     {"element", selector},
                                     {"text", string_or_empty(args, "value")}});
  }
  if (action == "screenshot") {
    // Only the exact string "jpeg" gives JPEG; a missing or any other format gives PNG.
    std::string type = arg_opt_str(args, "format") == std::optional<std::string>("jpeg") ? "jpeg" : "png";
    std::string name = "screenshots/" + std::to_string(timefmt::now_unix_ms()) + "." + type;
    Json arguments = {{"filename", name}, {"type", type}};
    if (auto selector = arg_opt_str(args, "selector")) {
      arguments["target"] = selector_to_ref(*selector);
      arguments["element"] = *selector;
    }
    // The server's reply text is dropped; the result is the file report, which fails when the file
    // is not at `name`.
    TRY(call("browser_take_screenshot", std::move(arguments)));
    return save_mcp_file(context, name, "image/" + type);
  }
  if (action == "save_as_pdf") {
    std::string name = "pdf/" + std::to_string(timefmt::now_unix_ms()) + ".pdf";
    TRY(call("browser_pdf_save", Json{{"filename", name}}));
    return save_mcp_file(context, name, "application/pdf");
  }
  if (action == "list_tabs") return call("browser_tabs", Json{{"action", "list"}});
  if (action == "find_tab") {
    // active:true asks for the user's own tab, which this mode does not have.
    if (is_true(args, "active")) return fail(kNoUserTabs);
    std::string url = TRY(arg_str(args, "url"));
    std::string list = TRY(call("browser_tabs", Json{{"action", "list"}}));
    // No matching line, or a line with no number before ':', ends in the failure below, which
    // carries the whole tab list for the caller to see.
    if (auto index = parse_tab_index(find_tab_line(list, url))) {
      return call("browser_tabs", Json{{"action", "select"}, {"index", *index}});
    }
    return fail("нет вкладки с `" + url + "` — открой её через navigate с new_tab:true\n" + list);
  }
  if (action == "close_tab") return call("browser_tabs", Json{{"action", "close"}});
  if (action == "close_session") return call("browser_close", Json::object());
  // Unknown actions fail without calling the server.
  return fail("неизвестное действие `" + action + "`");
}

}  // namespace kestrune::tools::browser
