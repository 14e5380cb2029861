#pragma once
// The `web_search` tool: one query to the platform's search endpoint with the user's platform
// credential; the model gets a compact JSON answer with the query and, of each result that has a web
// address, its title, address, snippet and date.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "tools/mod/tool.hpp"

namespace kestrune::tools::search {

extern const char* const kWebSearchDescription;

json::Json web_search_schema();
Result<std::string> web_search_execute(const ToolContext& context, const ToolArgs& args);

// Connect 5 s, 40 s for the whole exchange, no redirects followed, no proxy.
http::Agent search_agent();

// One reply entry as the answer lists it; none when its `url` is not an http or https address.
std::optional<json::Json> format_search_result(const json::Json& entry);
// The first `limit` results of the reply's entries.
json::Json collect_search_results(const json::Json& entries, std::uint64_t limit);
// {"count":N,"query":Q,"results":[...]} as compact JSON.
std::string search_result_text(const json::Json& answer);

}  // namespace kestrune::tools::search
