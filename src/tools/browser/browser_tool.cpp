// The browser tool: one action per call, sent to WebBridge as a command or carried out by the
// Playwright server, with the screenshot and PDF files placed in the run's sandbox out folder.
#include "tools/browser/browser_tool.hpp"

#include <algorithm>

#include "platform/fs.hpp"
#include "platform/time.hpp"
#include "session/entry_state.hpp"
#include "session/hidden_folder.hpp"
#include "tools/browser/backend.hpp"
#include "tools/browser/playwright_actions.hpp"
#include "tools/browser/webbridge.hpp"
#include "tools/mod/args.hpp"

namespace kestrune::tools::browser {

namespace stdfs = std::filesystem;
using json::Json;

const char* const kBrowserDescription =
    "Control the user's real browser (Chrome/Edge with their logins) via the Kimi WebBridge extension. Pick "
    "`action`:\n"
    "- `navigate` {url, new_tab?, group_title?} — open a page. The first call opens a tab in a tab group; "
    "set "
    "`group_title` (in the user's language) on the first navigate of the task. Use new_tab:true when pages "
    "should "
    "coexist.\n"
    "- `snapshot` — accessibility tree of the current tab with `@e` refs. Use it to read the page and to "
    "find "
    "elements.\n"
    "- `click` {selector} — click an element: an `@e` ref from snapshot (preferred) or a CSS selector.\n"
    "- `fill` {selector, value} — replace the content of an input/textarea/contenteditable. To submit, click "
    "the "
    "submit button.\n"
    "- `screenshot` {selector?, format?: png|jpeg} — saves an image to the sandbox and returns its path.\n"
    "- `save_as_pdf` {paper_format?: letter|a4, landscape?} — the current page as PDF in the sandbox.\n"
    "- `list_tabs` — tabs opened in this task. `find_tab` {url, active?} — make an earlier tab current; "
    "active:true borrows the tab the user is looking at right now.\n"
    "- `close_tab` — close the current tab. `close_session` — close all tabs of this task; only when the "
    "user "
    "asks.\n"
    "If WebBridge is unavailable the tool switches to a Playwright-driven Edge/Chrome window without the "
    "user's "
    "logins (the result says so); refs there look like `e13`.\n"
    "Single-tab actions work on the current tab (last navigate/find_tab). Always snapshot before click/fill. "
    "Sites "
    "that check isTrusted events (banks, captchas) ignore synthetic clicks — ask the user to do those by "
    "hand. "
    "Never enter passwords, card numbers or other secrets. For JavaScript on the page use `browser_js`.";

namespace {

// Snapshots, which carry a page's whole accessibility tree, get a larger output limit than every
// other action.
constexpr std::size_t kSnapshotLimit = 30000;
constexpr std::size_t kOtherLimit = 8000;

Json words(std::initializer_list<const char*> list) {
  Json out = Json::array();
  for (const char* w : list) out.push_back(w);
  return out;
}

// Null when args is not an object or lacks the key, so callers test the value's type themselves.
const Json* member(const Json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// Copies only a real boolean, under the name the command expects (new_tab becomes newTab); any
// other type is dropped without an error.
void copy_boolean(const Json& args, const char* key, Json& out, const char* as) {
  if (const Json* v = member(args, key); v && v->is_boolean()) out[as] = v->get<bool>();
}

void copy_not_blank(const Json& args, const char* key, Json& out) {
  if (auto v = arg_opt_str(args, key)) out[key] = *v;
}

// The command's arguments for one action, or the error that keeps it from being sent.
Result<Json> webbridge_args(const ToolContext& context, const std::string& action, const Json& args) {
  // Each action gets only the keys its command reads; required strings are taken with arg_str, so
  // a missing url or selector fails before anything is sent.
  Json out = Json::object();
  if (action == "navigate") {
    out["url"] = TRY(arg_str(args, "url"));
    copy_boolean(args, "new_tab", out, "newTab");
    copy_not_blank(args, "group_title", out);
  } else if (action == "snapshot" || action == "list_tabs" || action == "close_tab" ||
             action == "close_session") {
  } else if (action == "click") {
    out["selector"] = TRY(arg_str(args, "selector"));
  } else if (action == "fill") {
    out["selector"] = TRY(arg_str(args, "selector"));
    const Json* value = member(args, "value");
    // A missing or non-string value becomes the empty string, so fill with no value sends an empty
    // one.
    out["value"] = value && value->is_string() ? value->get<std::string>() : std::string();
  } else if (action == "screenshot") {
    const Json* format = member(args, "format");
    // Only the exact string "jpeg" gives jpeg; a missing, misspelled or "png" format gives png.
    std::string chosen =
        format && format->is_string() && format->get<std::string>() == "jpeg" ? "jpeg" : "png";
    out["format"] = chosen;
    copy_not_blank(args, "selector", out);
    // The file's path is chosen here and sent with the command, e.g. "<out>/screenshots/<unix
    // ms>.png".
    out["path"] = TRY(save_screenshot_path(context.workspace, "screenshots", chosen));
  } else if (action == "save_as_pdf") {
    copy_not_blank(args, "paper_format", out);
    copy_boolean(args, "landscape", out, "landscape");
    out["path"] = TRY(save_screenshot_path(context.workspace, "pdf", "pdf"));
  } else if (action == "find_tab") {
    copy_not_blank(args, "url", out);
    copy_boolean(args, "active", out, "active");
  } else {
    // An action outside the list fails before WebBridge is called.
    return fail("неизвестное действие `" + action + "`");
  }
  return out;
}

// True when `path` lies below `folder`, compared component by component; `rel` gets the rest.
bool inside(const stdfs::path& path, const stdfs::path& folder, stdfs::path& rel) {
  // Walks the folder's components in step with the path's: for folder /w/out, the path
  // /w/out/pdf/1.pdf gives rel pdf/1.pdf, while /w/outer/x fails at "outer" though a string prefix
  // test would pass it.
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (p == path.end() || *p != *f) return false;
  }
  // A path equal to the folder itself is not counted as inside it.
  if (p == path.end()) return false;
  rel.clear();
  for (; p != path.end(); ++p) rel /= *p;
  return true;
}

}  // namespace

Json browser_schema_build() {
  // The enum lists the same ten actions webbridge_args accepts.
  Json action = {{"type", "string"},
                 {"enum", words({"navigate", "snapshot", "click", "fill", "screenshot", "save_as_pdf",
                                 "list_tabs", "find_tab", "close_tab", "close_session"})}};
  return {
      {"type", "object"},
      {"properties",
       {{"action", action},
        {"url", {{"type", "string"}}},
        {"new_tab", {{"type", "boolean"}}},
        {"group_title", {{"type", "string"}, {"description", "visible tab group label, user's language"}}},
        {"active", {{"type", "boolean"}, {"description", "find_tab: borrow the tab the user is viewing"}}},
        {"selector", {{"type", "string"}, {"description", "@e ref from snapshot or CSS selector"}}},
        {"value", {{"type", "string"}}},
        {"format", {{"type", "string"}, {"enum", words({"png", "jpeg"})}}},
        {"paper_format", {{"type", "string"}}},
        {"landscape", {{"type", "boolean"}}}}},
      {"required", words({"action"})}};
}

Json browser_schema() {
  return browser_schema_build();
}

Result<std::string> save_screenshot_path(const session::WorkspaceContext& context, const std::string& folder,
                                         const std::string& extension) {
  // The folder is made with FolderUse::kMake before the name is given, so the backend can write
  // there at once.
  stdfs::path dir = session::sandbox_out_dir(context) / folder;
  TRY_VOID(session::open_kept_folder(context.root, dir, session::FolderUse::kMake));
  return (dir / (std::to_string(timefmt::now_unix_ms()) + "." + extension)).string();
}

std::string relative_result_path(const session::WorkspaceContext& context, const std::string& text) {
  auto doc = json::parse_strict(text);
  // Text that is not a JSON object comes back as it was, as does an object with no string path.
  if (!doc || !doc->value.is_object()) return text;
  Json value = std::move(doc->value);
  auto path = value.find("path");
  if (path == value.end() || !path->is_string()) return text;
  stdfs::path rel;
  // Both paths are normalized lexically before comparing, so /w/out/./pdf/../pdf/1.pdf still
  // counts as inside /w/out.
  stdfs::path reported = stdfs::path(path->get<std::string>()).lexically_normal();
  if (!inside(reported, session::sandbox_out_dir(context).lexically_normal(), rel)) return text;
  std::string shown = rel.generic_string();
  // The shown path uses forward slashes only.
  std::replace(shown.begin(), shown.end(), '\\', '/');
  *path = shown;
  // The text is re-serialized from the parsed value, so its layout may differ from what WebBridge
  // sent.
  return json::dump(value);
}

Result<std::string> browser_execute(const ToolContext& context, const ToolArgs& read) {
  // No argument of the browser's names a file: the actions read them all as plain values.
  const Json& args = read.plain();
  std::string action = TRY(arg_str(args, "action"));
  const std::size_t limit = action == "snapshot" ? kSnapshotLimit : kOtherLimit;
  if (browser_backend_from_env()) {
    // On this path the raw arguments go to playwright_browser_action without webbridge_args, and
    // the text is not passed through relative_result_path.
    std::string text = TRY(playwright_browser_action(context.workspace, context.stop, action, args));
    return clip_output(text, limit);
  }
  // Arguments are built before the call, so a bad argument fails without reaching WebBridge or
  // falling back.
  Json command_args = TRY(webbridge_args(context, action, args));
  WebBridgeOutcome outcome = webbridge_call(context.session, action, command_args);
  if (outcome.kind == WebBridgeOutcome::Done)
    return clip_output(relative_result_path(context.workspace, outcome.text), limit);
  if (outcome.kind == WebBridgeOutcome::Failed) return fail(outcome.text);
  // Any outcome but Done or Failed means WebBridge is unavailable; the fallback then runs the same
  // action through Playwright with a trace.
  std::string note = TRY(choose_browser_backend(outcome.text));
  std::string text = TRY(fall_back_to_playwright(outcome.text, note, [&](McpCallTrace* trace) {
    return playwright_browser_action(context.workspace, context.stop, action, args, trace);
  }));
  return clip_output(text, limit);
}

namespace {
// Registers the tool during static initialization.
[[maybe_unused]] const bool registered =
    register_tool({"browser", kBrowserDescription, browser_schema, browser_execute});
}  // namespace

}  // namespace kestrune::tools::browser
