// The browser_js tool: JavaScript in the current tab of the browser the browser tool drives, with the
// same choice of backend.
#include "tools/browser/backend.hpp"
#include "tools/browser/browser_tool.hpp"
#include "tools/browser/playwright_actions.hpp"
#include "tools/browser/webbridge.hpp"
#include "tools/mod/args.hpp"

namespace kestrune::tools::browser {

using json::Json;

const char* const kBrowserJsDescription =
    "Run JavaScript in the current browser tab (see `browser`) and get the result. async/await is supported. "
    "Use "
    "it only when snapshot has no @e ref for the target, to read attributes (e.g. href), to scroll or to "
    "dispatch "
    "key events. Return compact JSON.stringify(data) without indentation. Calls share the page's JS realm: "
    "wrap "
    "code in an IIFE `(() => { ... })()` to avoid redeclaring const/let.";

namespace {
// Passed to clip_output for every result, from either backend.
constexpr std::size_t kResultLimit = 20000;
}  // namespace

Json browser_js_schema() {
  return {{"type", "object"},
          {"properties", {{"code", {{"type", "string"}}}}},
          {"required", Json::array({"code"})}};
}

// Goes to Playwright at once when the environment says so; otherwise WebBridge comes first. Done
// gives its text, Failed gives its text as the error, and any other kind is taken as WebBridge
// being unavailable and leads to the fallback below.
Result<std::string> browser_js_execute(const ToolContext& context, const ToolArgs& args) {
  std::string code = TRY(arg_str(args.plain(), "code"));
  if (browser_backend_from_env()) {
    std::string text = TRY(playwright_evaluate(context.workspace, context.stop, code));
    return clip_output(text, kResultLimit);
  }
  WebBridgeOutcome outcome = webbridge_call(context.session, "evaluate", Json{{"code", code}});
  if (outcome.kind == WebBridgeOutcome::Done) return clip_output(outcome.text, kResultLimit);
  if (outcome.kind == WebBridgeOutcome::Failed) return fail(outcome.text);
  // Fails here with the WebBridge text when the variable is "kimi" or no Playwright server is
  // found.
  std::string note = TRY(choose_browser_backend(outcome.text));
  // The lambda captures by reference, which holds because fall_back_to_playwright calls it before
  // returning; the same code is evaluated, now with a trace that decides the switch.
  std::string text = TRY(fall_back_to_playwright(outcome.text, note, [&](McpCallTrace* trace) {
    return playwright_evaluate(context.workspace, context.stop, code, trace);
  }));
  return clip_output(text, kResultLimit);
}

namespace {
// Registers the tool during static initialization; the flag exists only so the call runs.
[[maybe_unused]] const bool registered =
    register_tool({"browser_js", kBrowserJsDescription, browser_js_schema, browser_js_execute});
}  // namespace

}  // namespace kestrune::tools::browser
