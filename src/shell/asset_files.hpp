#pragma once
// Serving workspace files to the page's previews: "/<token>/<absolute path>" on the preview listener,
// only for regular files whose canonical path lies inside one of the scope's folders.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace kestrune::shell {

// The canonical path of the file a request path names, or a reason it is refused.
Result<std::filesystem::path> resolve_scoped_file(std::string_view request_path, const std::string& token,
                                                  const std::vector<std::filesystem::path>& scope);

// True when `inside` equals `folder` or lies below it, compared component by component.
bool path_within(const std::filesystem::path& inside, const std::filesystem::path& folder);

void serve_scoped_file(const httplib::Request& req, httplib::Response& res, const std::string& token,
                       const std::vector<std::filesystem::path>& scope);

}  // namespace kestrune::shell
