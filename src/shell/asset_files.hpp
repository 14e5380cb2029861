#pragma once
// Serving workspace files to the page's previews: "/<token>/<absolute path>" on the preview listener,
// only for regular files whose canonical path lies inside one of the scope's folders, and below a
// sealed folder only for regular files reached with no link at any part.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.hpp"
#include "platform/result.hpp"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace kestrune::shell {

// A folder the program keeps its own files in (a workspace's hidden folder): `base` is reached as given,
// links followed, and `name` in it and every part below without following one.
struct SealedFolder {
  std::filesystem::path base;
  std::string name;
};

struct AssetScope {
  std::vector<std::filesystem::path> folders;  // whose files may be shown, links resolved
  std::vector<SealedFolder> sealed;            // within those, where no link is followed at all
};

// The absolute path a request path names: the token checked, the address after it read back to its
// bytes (the program's one name form: `\\` a backslash, `\xHH` a byte), no NUL, no ".." part.
Result<std::filesystem::path> requested_file(std::string_view request_path, const std::string& token);

// The canonical path of the file a request path names, or a reason it is refused.
Result<std::filesystem::path> resolve_scoped_file(std::string_view request_path, const std::string& token,
                                                  const std::vector<std::filesystem::path>& scope);

struct ScopedFile {
  fs::Fd fd;
  std::filesystem::path path;  // the file's path: canonical, or as written below a sealed folder
};

// The regular file a request path names, opened without blocking: below a sealed folder (as written,
// with its base as given or in canonical form) reached from its base with no link at any part, else
// by its canonical path inside one of the scope's folders. None when refused.
std::optional<ScopedFile> open_scoped_file(std::string_view request_path, const std::string& token,
                                           const AssetScope& scope);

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
                       const AssetScope& scope);

}  // namespace kestrune::shell
