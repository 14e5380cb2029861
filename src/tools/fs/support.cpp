#include "tools/fs/support.hpp"

#include <sys/stat.h>

#include <cstdio>

#include <fmt/format.h>

#include "platform/text.hpp"
#include "session/review.hpp"
#include "workspace/paths.hpp"

namespace kestrune::tools::fs {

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
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

std::string clip_output(std::string_view text, std::size_t limit) {
  std::size_t count = text::scalar_count(text);
  if (count <= limit) return std::string(text);
  return text::take_chars(text, limit) + fmt::format("\n…[обрезано: ещё {} символов]", count - limit);
}

std::optional<stdfs::path> canonical_out_dir(const session::WorkspaceContext& context) {
  auto out = workspace::canonical_path(session::sandbox_out_dir(context));
  if (!out) return std::nullopt;
  return *out;
}

namespace {

// The entry at `path` with its folder resolved and its own name kept, and where it finally leads.
std::optional<Found> locate(const stdfs::path& path, bool sandbox) {
  auto canonical = workspace::canonical_path(path);
  if (!canonical) return std::nullopt;
  if (!path.has_parent_path() || path == path.root_path()) return Found{*canonical, *canonical, sandbox};
  auto parent = workspace::canonical_path(path.parent_path());
  if (!parent) return std::nullopt;
  return Found{*parent / path.filename(), *canonical, sandbox};
}

}  // namespace

std::optional<Found> resolve_sandbox_first(const session::WorkspaceContext& context, std::string_view rel) {
  struct stat st;
  if (!rel.empty()) {
    // `rel` came through the path rules, so it has no ".." and no leading "/": joined name by name
    // it stays below the out folder by name. A link inside the sandbox (a script may make one) must
    // not lead the tools out of it, so the real location is checked too.
    stdfs::path prepared = session::sandbox_path(context, rel);
    if (::stat(prepared.c_str(), &st) == 0) {
      auto out = canonical_out_dir(context);
      auto found = locate(prepared, true);
      if (out && found && workspace::path_inside(found->canonical, *out) && found->canonical != *out) {
        return found;
      }
    }
  }
  auto place = workspace::check_path_inside(context, rel);
  if (!place || ::stat(place->c_str(), &st) != 0) return std::nullopt;
  return locate(*place, false);
}

std::string size_text(std::uint64_t n) {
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
