#pragma once
// The `browser` and `browser_js` tools: drive a web browser during a run, through the user's own
// browser (WebBridge) or a Playwright window of our own.
#include <string>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "session/workspace_context.hpp"
#include "tools/mod/tool.hpp"

namespace kestrune::tools::browser {

json::Json browser_schema_build();
json::Json browser_schema();
Result<std::string> browser_execute(const ToolContext& context, const ToolArgs& args);

json::Json browser_js_schema();
Result<std::string> browser_js_execute(const ToolContext& context, const ToolArgs& args);

// Creates FOLDER inside the sandbox out folder and names a new file in it: "<unix ms>.<extension>".
Result<std::string> save_screenshot_path(const session::WorkspaceContext& context, const std::string& folder,
                                         const std::string& extension);

// A Done text whose JSON holds a `path` inside the sandbox out folder gets that path made relative
// to the folder; any other text comes back as it was.
std::string relative_result_path(const session::WorkspaceContext& context, const std::string& text);

extern const char* const kBrowserDescription;
extern const char* const kBrowserJsDescription;

}  // namespace kestrune::tools::browser
