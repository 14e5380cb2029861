#pragma once
// Serving workspace files to the page's previews: "/<token>/<absolute path>" on the preview listener,
// only for regular files whose canonical path lies inside one of the scope's folders.
#include <cstdint>
#include <filesystem>
#include <optional>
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

struct ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// The part of a file of `size` bytes that one parsed Range item names (-1 for a missing end, as
// "bytes=5-" or "bytes=-5"), clamped to the file; none when it cannot be satisfied.
std::optional<ByteRange> satisfiable_range(std::int64_t first, std::int64_t last, std::uint64_t size);

// True for the types a browser renders as a document that can run script (HTML, XHTML, SVG, XML).
bool runs_as_document(std::string_view type);

// Answers with the file, a part of it for a single Range, 416 for a range past its end, or 404. The
// listener must leave Range to this function (clear `req.ranges` before routing), or the library
// would cut the part a second time.
void serve_scoped_file(const httplib::Request& req, httplib::Response& res, const std::string& token,
                       const std::vector<std::filesystem::path>& scope);

}  // namespace kestrune::shell
