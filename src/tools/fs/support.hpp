#pragma once
// What the file tools share: the readers of the model's arguments, the clip of long texts, and the
// lookup that prefers a prepared copy in the sandbox over the file at its place.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "session/workspace_context.hpp"

namespace kestrune::tools::fs {

namespace stdfs = std::filesystem;

// The key's string, unchanged; else "нет параметра `KEY`".
Result<std::string> arg_str(const json::Json& args, std::string_view key);
// The key's string when it is not blank; none otherwise.
std::optional<std::string> arg_opt_str(const json::Json& args, std::string_view key);
// A non-negative whole number, as a JSON integer or a string of digits with an optional "+".
std::optional<std::uint64_t> arg_int(const json::Json& args, std::string_view key);

// The text when it holds at most `limit` characters, else its first `limit` characters and a note of
// how many were cut.
std::string clip_output(std::string_view text, std::size_t limit);

struct Found {
  stdfs::path path;       // the entry itself: its folder resolved, its own name kept (a link stays a link)
  stdfs::path canonical;  // where it leads, every link resolved
  bool sandbox = false;   // the prepared copy
};

// The current version of the file that `rel` names: the prepared copy when anything exists at its
// place in the sandbox, else the file at its place, else none. A place whose real location leaves its
// folder (the sandbox out folder, or the checked workspace or connected folder) counts as missing.
std::optional<Found> resolve_sandbox_first(const session::WorkspaceContext& context, std::string_view rel);

// The canonical sandbox out folder, when it exists.
std::optional<stdfs::path> canonical_out_dir(const session::WorkspaceContext& context);

// "12 B", "1.5 KB", "3072.0 MB".
std::string size_text(std::uint64_t bytes);

}  // namespace kestrune::tools::fs
