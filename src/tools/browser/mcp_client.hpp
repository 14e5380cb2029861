#pragma once
// The program's client of the Playwright MCP server (the npm package @playwright/mcp under Node.js,
// installed beside the program in nodeenv/): JSON-RPC 2.0 over the server's standard input and output.
//
// One server for the whole program, kept in a process-wide slot between calls while the sandbox out
// folder stays the same; one call at a time. A call waits for its reply under a time limit and the
// run's stop flag; the limit counts from the request, whatever else the server writes meanwhile.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "session/workspace_context.hpp"

namespace kestrune::tools::browser {

inline constexpr const char* kStopped = "остановлено";

// What a call found out about the server, for the choice of backend: a call "reached" the server when
// it used one that had answered the handshake; `start_failed` when starting a new one failed.
struct McpCallTrace {
  bool reached_server = false;
  bool start_failed = false;
};

// One tool call: the texts of the reply's content items joined by line feeds, or an error text.
Result<std::string> playwright_session_call(const session::WorkspaceContext& context,
                                            const std::atomic<bool>& stop, const std::string& tool,
                                            json::Json arguments, McpCallTrace* trace = nullptr);

// nodeenv/node and nodeenv/node_modules/@playwright/mcp/cli.js in the resource folder (the folder of
// the executable), when both are files.
std::optional<std::pair<std::filesystem::path, std::filesystem::path>> find_playwright_cli();

// Ends the server in the slot and any server still being ended; for the program's exit. Does not wait
// for a call in progress: the call then fails as with a server that ended.
void end_playwright_servers();

// --- limits, for tests ----------------------------------------------------------------------------

struct McpLimits {
  std::chrono::seconds handshake{300};
  std::chrono::seconds call{120};
  // How often a call waiting for another call's turn looks at its stop flag.
  std::chrono::milliseconds lock_poll{50};
};
McpLimits mcp_limits();
void set_mcp_limits(const McpLimits& limits);
// With --test-hooks: KESTRUNE_TEST_MCP_CALL_LIMIT_S shortens the limit of a tool call.
inline constexpr const char* kCallLimitVariable = "KESTRUNE_TEST_MCP_CALL_LIMIT_S";
void apply_mcp_test_settings();

// --- pieces, exposed for tests --------------------------------------------------------------------

// The `text` member of a content item when it is a string.
std::optional<std::string> mcp_text_content(const json::Json& item);
// The text of a tool result: the texts of `content` joined by line feeds.
std::string mcp_result_text(const json::Json& result);
// "Playwright: " and the text trimmed of white space, then cleared of terminal colour codes.
std::string playwright_error_text(std::string_view text);
// The server's command line after the program (cli.js first), for the given folders; `profile` none
// keeps the browser profile in memory.
std::vector<std::string> playwright_server_args(const std::filesystem::path& cli,
                                                const std::optional<std::filesystem::path>& profile,
                                                const std::filesystem::path& output_dir);

}  // namespace kestrune::tools::browser
