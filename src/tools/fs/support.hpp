#pragma once
// What the file tools share: the readers of the model's arguments, the clip of long texts, and the
// lookup that prefers a prepared copy in the sandbox over the file at its place.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fd.hpp"
#include "platform/fs.hpp"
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
  stdfs::path path;         // the entry itself: its folder resolved, its own name kept (a link stays a link)
  stdfs::path canonical;    // where it leads, every link resolved; the prepared copy's own path
  bool sandbox = false;     // the prepared copy
  bool is_dir = false;      // a folder: the prepared copy as it lay when looked at, the user's as it leads
  kestrune::fs::Fd folder;  // the prepared copy's folder, reached without a link: read it from here
  std::string name;         // the prepared copy's name in `folder`
};

// The current version of the file that `rel` names: the prepared copy when anything exists at its
// place in the sandbox, else the file at its place, else none. A workspace or connected-folder place
// whose real location leaves its folder counts as missing. The sandbox lies in the hidden folder: its
// folders are reached from the workspace without following a link, and the prepared copy must be a
// plain file or a folder. A link on the way or at the place, or a FIFO, socket or device there, is no
// reason to show the user's file instead: it is refused with the hidden-folder text.
Result<std::optional<Found>> resolve_sandbox_first(const session::WorkspaceContext& context,
                                                   std::string_view rel);

// The prepared copy alone, as resolve_sandbox_first looks for it: none when nothing lies at its place
// (or `rel` is empty), the hidden-folder text where resolve_sandbox_first refuses. With `any_entry`,
// whatever lies at the place itself is found, a link (not followed: `is_dir` is false), a FIFO, socket
// or device included, for a caller that only moves the entry away; a link on the way is still refused.
Result<std::optional<Found>> find_prepared(const session::WorkspaceContext& context, std::string_view rel,
                                           bool any_entry = false);

// The sandbox folder that mirrors `rel` (the out folder itself for ""), opened from the workspace
// without following a link. None when it is missing or no folder; the hidden-folder text for a link
// on the way or at its place.
Result<std::optional<kestrune::fs::Fd>> open_prepared_folder(const session::WorkspaceContext& context,
                                                             std::string_view rel);

// The file tools show a raw name (or names joined by "/") in the program's one name form, which
// resolve_tool_path reads back to the same bytes: every name shown leads to exactly its entry.
using kestrune::fs::shown_name;

// "12 B", "1.5 KB", "3072.0 MB".
std::string size_text(std::uint64_t bytes);

}  // namespace kestrune::tools::fs
