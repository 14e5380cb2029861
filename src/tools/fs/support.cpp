/*
 * Reads the model's JSON arguments, clips long texts by character count, formats sizes, and finds
 * the current version of a path. That version is the prepared copy in the sandbox, reached from
 * the workspace without following links, before the file at its place. find_prepared opens the
 * copy's folder through open_sandbox_folder and keeps that descriptor in the Found it returns;
 * resolve_sandbox_first falls back to locate only when no copy exists.
 */
#include "tools/fs/support.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "platform/beneath.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "session/entry_state.hpp"
#include "session/hidden_folder.hpp"
#include "session/review.hpp"
#include "workspace/paths.hpp"

namespace kestrune::tools::fs {

// A key present with a non-string value fails with the same missing-parameter text as an absent
// key.
Result<std::string> arg_str(const json::Json& args, std::string_view key) {
  if (args.is_object()) {
    auto it = args.find(std::string(key));
    if (it != args.end() && it->is_string()) return it->get<std::string>();
  }
  return fail(fmt::format("нет параметра `{}`", key));
}

std::optional<std::string> arg_opt_str(const json::Json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(std::string(key));
  if (it == args.end() || !it->is_string()) return std::nullopt;
  std::string value = it->get<std::string>();
  // A blank value counts as absent, but a non-blank one is returned untrimmed.
  if (text::trim(value).empty()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> arg_int(const json::Json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(std::string(key));
  if (it == args.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    std::int64_t v = it->get<std::int64_t>();
    // A negative integer gives none rather than wrapping round.
    if (v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v);
  }
  if (!it->is_string()) return std::nullopt;
  std::string s = text::trim(it->get_ref<const std::string&>());
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // This refuses any digit that would push value * 10 + d past UINT64_MAX:
    // "18446744073709551615" parses, while the same number plus one gives none.
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

std::string clip_output(std::string_view text, std::size_t limit) {
  std::size_t count = text::scalar_count(text);
  // Unicode scalar values are counted, not bytes: with limit 2000, a 2005-character text keeps
  // 2000 characters and notes 5 cut.
  if (count <= limit) return std::string(text);
  return text::take_chars(text, limit) + fmt::format("\n…[обрезано: ещё {} символов]", count - limit);
}

namespace {

// The entry at `path` with its folder resolved and its own name kept, and where it finally leads.
std::optional<Found> locate(const stdfs::path& path) {
  auto canonical = workspace::canonical_path(path);
  if (!canonical) return std::nullopt;
  struct stat st;
  const bool is_dir = ::stat(canonical->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  stdfs::path entry = *canonical;
  // Only the parent is resolved, so a link at the end keeps its own name in path while canonical
  // holds its target; for "/" itself the canonical form is used whole.
  if (path.has_parent_path() && path != path.root_path()) {
    auto parent = workspace::canonical_path(path.parent_path());
    if (!parent) return std::nullopt;
    entry = *parent / path.filename();
  }
  Found found;
  found.path = std::move(entry);
  found.canonical = std::move(*canonical);
  found.is_dir = is_dir;
  return found;
}

// A folder of the sandbox opened as the hidden folder's folders are: none when it is simply missing
// (or something else lies where a folder would be), the hidden-folder text for a link.
Result<std::optional<kestrune::fs::Fd>> open_sandbox_folder(const session::WorkspaceContext& context,
                                                            const stdfs::path& folder) {
  kestrune::fs::Fd dir = session::kept_folder_fd(context.root, folder, session::FolderUse::kRead);
  if (dir) return std::optional<kestrune::fs::Fd>(std::move(dir));
  // Only the hidden-folder refusal errnos become an error; any other failure is treated as nothing
  // there.
  if (session::is_hidden_refusal(errno)) return fail(session::hidden_folder_error(folder, errno));
  return std::optional<kestrune::fs::Fd>();
}

}  // namespace

Result<std::optional<kestrune::fs::Fd>> open_prepared_folder(const session::WorkspaceContext& context,
                                                             std::string_view rel) {
  return open_sandbox_folder(context, session::sandbox_path(context, rel));
}

Result<std::optional<Found>> find_prepared(const session::WorkspaceContext& context, std::string_view rel,
                                           bool any_entry) {
  if (rel.empty()) return std::optional<Found>();
  // `rel` came through the path rules, so it has no ".." and no leading "/": joined name by name it
  // stays below the out folder by name, and every folder on the way is entered without a link.
  const stdfs::path prepared = session::sandbox_path(context, rel);
  auto folder = TRY(open_sandbox_folder(context, prepared.parent_path()));
  // When the copy's folder is missing, there is no copy, and that is not an error.
  if (!folder) return std::optional<Found>();
  const std::string name = prepared.filename().native();
  struct stat st;
  if (!kestrune::fs::stat_at(folder->get(), name, st)) return std::optional<Found>();
  // Without any_entry only a plain file or a folder is accepted as the copy; a link gets the ELOOP
  // text and anything else the not-a-plain-file text.
  if (!any_entry) {
    if (S_ISLNK(st.st_mode)) return fail(session::hidden_folder_error(prepared, ELOOP));
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
      return fail(session::hidden_folder_error(prepared, kestrune::fs::kNotPlainFile));
  }
  Found found;
  found.path = prepared;
  found.canonical = prepared;
  found.sandbox = true;
  found.is_dir = S_ISDIR(st.st_mode);
  // The folder descriptor and name are kept so open_found opens the copy relative to that folder
  // rather than by path again.
  found.folder = std::move(*folder);
  found.name = name;
  return std::optional<Found>(std::move(found));
}

Result<std::optional<Found>> resolve_sandbox_first(const session::WorkspaceContext& context,
                                                   std::string_view rel) {
  auto prepared = TRY(find_prepared(context, rel));
  // A copy in the sandbox wins. A refusal from find_prepared returns through TRY, so the user's
  // file is never shown in its place.
  if (prepared) return prepared;
  auto place = workspace::check_path_inside(context, rel);
  struct stat st;
  // A place outside its folder, or one stat cannot reach (a dangling link included, since stat
  // follows links), counts as missing.
  if (!place || ::stat(place->c_str(), &st) != 0) return std::optional<Found>();
  return locate(*place);
}

std::string size_text(std::uint64_t n) {
  // For example, 1536 gives "1.5 KB" and 1048576 gives "1.0 MB".
  if (n < 1024) return fmt::format("{} B", n);
  // printf rounds the exact binary value, an exact half to the even digit (1280 B is "1.2 KB").
  char buf[64];
  if (n < 1048576) {
    std::snprintf(buf, sizeof buf, "%.1f KB", static_cast<double>(n) / 1024.0);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(n) / 1048576.0);
  }
  return buf;
}

}  // namespace kestrune::tools::fs
