#include "tools/mod/placeholders.hpp"

#include <string>
#include <utility>

namespace kestrune::tools {

namespace {

using json::Json;

Json string_property() {
  return {{"type", "string"}};
}
Json described(const char* type, const char* description) {
  return {{"type", type}, {"description", description}};
}
Json one_of(std::initializer_list<const char*> words) {
  Json out = Json::array();
  for (const char* w : words) out.push_back(w);
  return out;
}

// --- the tools whose bodies are still to come: their descriptions and argument schemas ---------

const char* const kSkillDescription =
    "Load a skill — a packaged procedure (SKILL.md) for a kind of task. Pass `name` exactly as listed in the "
    "system prompt to get the full instructions; follow them. Pass `query` instead to search skills by "
    "keyword.";

Json skill_schema() {
  return {{"type", "object"}, {"properties", {{"name", string_property()}, {"query", string_property()}}}};
}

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

Json browser_schema() {
  Json action = {{"type", "string"},
                 {"enum", one_of({"navigate", "snapshot", "click", "fill", "screenshot", "save_as_pdf",
                                  "list_tabs", "find_tab", "close_tab", "close_session"})}};
  return {{"type", "object"},
          {"properties",
           {{"action", action},
            {"url", string_property()},
            {"new_tab", {{"type", "boolean"}}},
            {"group_title", described("string", "visible tab group label, user's language")},
            {"active", described("boolean", "find_tab: borrow the tab the user is viewing")},
            {"selector", described("string", "@e ref from snapshot or CSS selector")},
            {"value", string_property()},
            {"format", {{"type", "string"}, {"enum", one_of({"png", "jpeg"})}}},
            {"paper_format", string_property()},
            {"landscape", {{"type", "boolean"}}}}},
          {"required", one_of({"action"})}};
}

const char* const kBrowserJsDescription =
    "Run JavaScript in the current browser tab (see `browser`) and get the result. async/await is supported. "
    "Use "
    "it only when snapshot has no @e ref for the target, to read attributes (e.g. href), to scroll or to "
    "dispatch "
    "key events. Return compact JSON.stringify(data) without indentation. Calls share the page's JS realm: "
    "wrap "
    "code in an IIFE `(() => { ... })()` to avoid redeclaring const/let.";

Json browser_js_schema() {
  return {{"type", "object"}, {"properties", {{"code", string_property()}}}, {"required", one_of({"code"})}};
}

const char* const kWebSearchDescription =
    "Search the public internet through ULVO. Use for current facts and when the user asks to search or "
    "Google "
    "something. Returns source titles, URLs, snippets and dates when available. Use short search terms and "
    "cite "
    "relevant URLs.";

Json web_search_schema() {
  return {{"type", "object"},
          {"properties",
           {{"query", {{"type", "string"}, {"minLength", 1}, {"maxLength", 400}}},
            {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 20}, {"default", 5}}}}},
          {"required", one_of({"query"})}};
}

const char* const kMediaDescription =
    "Generate media through ULVO (paid from the user's ULVO wallet). Result file is saved to the sandbox "
    "under "
    "media/ and goes to the user's review like any other output.\n"
    "- kind=image: picture from `prompt`. Optional `model` (default z-image-turbo, cheapest; "
    "gpt-image-2.5-flare, "
    "nano-banana-2-1, seedream-5-pro, ideogram-v4 for text on images…), `size` (\"1024x1024\", "
    "\"1536x1024\"…), "
    "`image` — a workspace file to edit or use as a reference.\n"
    "- kind=video: clip from `prompt`, takes 1–10 minutes. Optional `model` (default wan-2.7-t2v), `seconds` "
    "(default 5), `size` (\"1280x720\"), `image` — start frame from the workspace.\n"
    "- kind=speech: voice-over of `prompt` text. Optional `model` (default minimax-speech), `voice`.\n"
    "- kind=models with `of`=image|video|speech: list available models, sizes, voices and prices — call it "
    "when "
    "the user asks for something specific instead of guessing ids.\n"
    "Write prompts in detail (subject, style, composition). Generate one variant unless asked for more — "
    "each "
    "call costs money.";

Json media_schema() {
  return {{"type", "object"},
          {"properties",
           {{"kind", {{"type", "string"}, {"enum", one_of({"image", "video", "speech", "models"})}}},
            {"prompt", described("string", "What to draw / film, or the text to speak")},
            {"model", string_property()},
            {"size", string_property()},
            {"seconds", {{"type", "integer"}}},
            {"voice", string_property()},
            {"image", described("string", "Workspace-relative path of a source image")},
            {"of",
             {{"type", "string"},
              {"enum", one_of({"image", "video", "speech"})},
              {"description", "For kind=models"}}}}},
          {"required", one_of({"kind"})}};
}

// A tool registered by its own file replaces all of this; until then a call says the tool is missing.
Json object_schema() {
  return {{"type", "object"}, {"properties", Json::object()}};
}

template <std::size_t I>
Result<std::string> unavailable(const ToolContext&, const json::Json&) {
  return fail(std::string("инструмент пока недоступен: ") + kToolNames[I]);
}

template <std::size_t I>
ToolDef placeholder(const char* description, ToolSchema schema) {
  return ToolDef{kToolNames[I], description, schema, unavailable<I>};
}

}  // namespace

std::array<ToolDef, kToolCount> placeholder_tools() {
  return {placeholder<0>("", object_schema),
          placeholder<1>("", object_schema),
          placeholder<2>("", object_schema),
          placeholder<3>("", object_schema),
          placeholder<4>("", object_schema),
          placeholder<5>("", object_schema),
          placeholder<6>("", object_schema),
          placeholder<7>(kSkillDescription, skill_schema),
          placeholder<8>("", object_schema),
          placeholder<9>(kBrowserDescription, browser_schema),
          placeholder<10>(kBrowserJsDescription, browser_js_schema),
          placeholder<11>(kWebSearchDescription, web_search_schema),
          placeholder<12>(kMediaDescription, media_schema),
          placeholder<13>("", object_schema)};
}

}  // namespace kestrune::tools
