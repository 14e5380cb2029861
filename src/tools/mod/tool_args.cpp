#include "tools/mod/tool_args.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kestrune::tools {

Status ToolArgs::declared(std::string_view key) const {
  if (std::find(keys_.begin(), keys_.end(), key) != keys_.end()) return {};
  // A body asking for an argument the reader never read: a fault of the program, said as one rather
  // than answered with a text the reader did not look at.
  return fail(fmt::format("аргумент `{}` инструмента `{}` не объявлен у читателя аргументов", key, tool_));
}

Result<ToolValue> ToolArgs::one(std::string_view key) const {
  TRY_VOID(declared(key));
  auto it = values_.find(key);
  if (it == values_.end()) return fail("нет параметра `" + std::string(key) + "`");
  return it->second;
}

Result<std::optional<ToolValue>> ToolArgs::opt(std::string_view key) const {
  TRY_VOID(declared(key));
  auto it = values_.find(key);
  if (it == values_.end() || it->second.blank) return std::optional<ToolValue>();
  return std::optional<ToolValue>(it->second);
}

bool ToolArgs::is_path(std::string_view key) const {
  return std::find(paths_.begin(), paths_.end(), key) != paths_.end();
}

Result<std::string> ToolArgs::text(std::string_view key) const {
  const ToolValue value = TRY(one(key));
  return is_path(key) ? value.form() : value.raw;
}

Result<std::optional<std::string>> ToolArgs::opt_text(std::string_view key) const {
  const std::optional<ToolValue> value = TRY(opt(key));
  if (!value) return std::optional<std::string>();
  return std::optional<std::string>(is_path(key) ? value->form() : value->raw);
}

}  // namespace kestrune::tools
