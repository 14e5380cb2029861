/*
 * Hands the values that set and set_list stored back to a command's body by key. Single values and
 * lists live in separate maps, so a key stored with set is not found by list, raws or forms, and
 * the reverse. Required lookups fail with the text built by missing, while opt and opt_text give
 * none instead.
 */
#include "app/read_args.hpp"

#include <fmt/format.h>

namespace kestrune::app {

std::string ReadArgs::missing(std::string_view key) const {
  // For key "path" and command "open", this gives "invalid args `path` for command `open`: command
  // open missing required key path".
  return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, command_,
                     command_, key);
}

Result<ReadValue> ReadArgs::one(std::string_view key) const {
  auto it = one_.find(key);
  if (it == one_.end()) return fail(missing(key));
  return it->second;
}

std::optional<ReadValue> ReadArgs::opt(std::string_view key) const {
  auto it = one_.find(key);
  if (it == one_.end()) return std::nullopt;
  return it->second;
}

Result<std::string> ReadArgs::text(std::string_view key) const {
  auto it = one_.find(key);
  if (it == one_.end()) return fail(missing(key));
  return it->second.raw;
}

Result<std::optional<std::string>> ReadArgs::opt_text(std::string_view key) const {
  auto it = one_.find(key);
  // A missing key is still a success here, just an empty optional.
  if (it == one_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second.raw);
}

Result<std::vector<ReadValue>> ReadArgs::list(std::string_view key) const {
  auto it = lists_.find(key);
  if (it == lists_.end()) return fail(missing(key));
  return it->second;
}

Result<std::vector<std::string>> ReadArgs::raws(std::string_view key) const {
  auto it = lists_.find(key);
  if (it == lists_.end()) return fail(missing(key));
  std::vector<std::string> out;
  out.reserve(it->second.size());
  for (const auto& v : it->second) out.push_back(v.raw);
  return out;
}

// Each item becomes front, the shown name of raw, then back, so the trimmed edge white space is
// put back.
Result<std::vector<std::string>> ReadArgs::forms(std::string_view key) const {
  auto it = lists_.find(key);
  if (it == lists_.end()) return fail(missing(key));
  std::vector<std::string> out;
  out.reserve(it->second.size());
  for (const auto& v : it->second) out.push_back(v.form());
  return out;
}

}  // namespace kestrune::app
