#pragma once
// The browser tool's actions carried out by the Playwright MCP server: which MCP tool each action
// calls with which arguments, and how the screenshots and PDF files the server writes into the
// sandbox out folder are reported.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "session/workspace_context.hpp"
#include "tools/browser/mcp_client.hpp"

namespace kestrune::tools::browser {

// One action of the browser tool; `args` is the tool's own arguments object.
Result<std::string> playwright_browser_action(const session::WorkspaceContext& context,
                                              const std::atomic<bool>& stop, const std::string& action,
                                              const json::Json& args, McpCallTrace* trace = nullptr);

// browser_js in Playwright mode: the code run as the value of an async function.
Result<std::string> playwright_evaluate(const session::WorkspaceContext& context,
                                        const std::atomic<bool>& stop, const std::string& code,
                                        McpCallTrace* trace = nullptr);
// "async () => { return await (CODE\n); }"
std::string evaluate_function_text(std::string_view code);

// {"mimeType":..,"path":REL,"sizeBytes":N} when the file REL exists under the sandbox out folder.
Result<std::string> save_mcp_file(const session::WorkspaceContext& context, const std::string& rel,
                                  const std::string& mime_type);
// The selector without one leading "@".
std::string selector_to_ref(std::string_view selector);
// The first line of the list holding the address.
std::optional<std::string> find_tab_line(std::string_view list, std::string_view address);
// The number before the first ":" of a tab line such as "- 2: [Title](url)".
std::optional<std::uint64_t> parse_tab_index(const std::optional<std::string>& line);

}  // namespace kestrune::tools::browser
