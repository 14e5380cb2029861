#pragma once
// Bringing files the user picked, dropped or pasted into the workspace. A file that already lies in
// the workspace or a connected folder is named by its tool path; anything else is copied into the
// workspace's "inbox" folder under a safe, unique name.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "session/workspace_context.hpp"

namespace kestrune::workspace {

inline constexpr std::size_t kMaxNameChars = 120;
// Linux refuses longer names (NAME_MAX); the counter suffix of a taken name counts too.
inline constexpr std::size_t kMaxNameBytes = 255;
inline constexpr std::size_t kMaxPastedBytes = 64u * 1024 * 1024;

struct ImportResult {
  std::vector<std::string> files;   // tool paths, or "inbox/" + the copy's name
  std::vector<std::string> errors;  // "NAME — TEXT", one per file that failed
};

// {"files": [...], "errors": [...]} in that order.
json::Ordered import_result_value(const ImportResult& result);

// A non-empty file name without folder separators, control characters and "*:<>?|; at most 120
// characters and 255 bytes, cut on character boundaries; "clipboard.bin" when nothing is left.
std::string sanitize_file_name(std::string_view name);

// The name tried on attempt `n`: the safe name itself for 0, then stem + "-n" + extension. The stem
// (and, for an absurdly long extension, the extension) is shortened so the result fits in 255 bytes.
std::string inbox_candidate(std::string_view safe_name, std::uint64_t n);

// Imports each path in turn; a failure of one file is an entry of `errors` and the others go on.
ImportResult import_files(const session::WorkspaceContext& context, const std::vector<std::string>& paths);

// Why the workspace's inbox `inbox` (W/inbox) cannot take a file, with its place and its way out: a file,
// FIFO or link to nothing in its place, a link that leads out of the workspace, a folder closed to the
// user or another user's. None when it can, or when it is missing and is to be made. A folder of the
// user's own that is only closed gets its rights back here.
std::optional<std::string> inbox_problem(const std::filesystem::path& inbox);

// Saves pasted bytes as a new file in the inbox; gives "inbox/" + its name.
Result<std::string> save_inbox_bytes(const session::WorkspaceContext& context, std::string_view name,
                                     std::span<const std::uint8_t> bytes);

// What the import_bytes command does once its arguments are read: the size limit first, then the
// workspace of `config`, then save_inbox_bytes. `whole_size` is the size of the whole paste when
// the page sent only its beginning (it sends no more of a paste than the limit and one byte): such
// a paste is refused for its size, and a part of one that would fit is never saved.
Result<std::string> import_pasted_bytes(const config::Config& config, std::string_view name,
                                        std::span<const std::uint8_t> bytes,
                                        std::optional<std::uint64_t> whole_size = std::nullopt);

// Pasted bytes that arrive in pieces (a request's body), read as they come: `size` is the length
// announced before the first piece, none when unknown; `read` hands each piece to its sink in order
// and tells whether all of them came and were taken.
struct PastedStream {
  std::optional<std::uint64_t> size;
  std::function<bool(const std::function<bool(std::string_view)>&)> read;
};

// import_pasted_bytes for bytes that arrive in pieces: the size limit is checked on the announced
// size before anything is read (and on the count as it grows when none was announced), the
// workspace next; then the pieces go straight into a file of the inbox, which gets its name only
// once the last piece is written. A paste that ends short, or whose writing fails, leaves nothing
// behind.
Result<std::string> import_pasted_stream(const config::Config& config, std::string_view name,
                                         const PastedStream& stream,
                                         std::optional<std::uint64_t> whole_size = std::nullopt);

}  // namespace kestrune::workspace
