#pragma once
// What a tool's body is handed for the model's arguments: each argument the reader's table declares for
// the tool (a path, a name, a pattern) as the reader read it, and the call's other arguments (a file's
// content, a script, a number, a flag) as plain JSON. Only the reader (arg_reader.hpp) makes one, and it
// takes every declared key out of the plain JSON, so a body cannot read a declared argument's text; and
// a body that asks for a key the table does not declare for its tool fails, so a new path argument
// cannot be read around the table either.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace kestrune::tools {

// One declared argument as read. For a path: `raw` is its bytes (the white space at its ends taken off,
// a shown name read back), `front` and `back` the white space taken off, kept for the path rules' twin
// check where a name could hold that much. For a name or a pattern: the text as given, within its limit.
struct ToolValue {
  std::string raw;
  std::string front, back;
  // The text as given, as a refusal may quote it: short (fs::typed_text_cut), never the text whole.
  std::string quoted;
  // Nothing in it but white space (the body takes such an optional argument as not given).
  bool blank = false;

  // The one text that the path rules read back to this very path, its twin check included.
  std::string form() const { return front + kestrune::fs::shown_name(raw) + back; }
};

class ToolArgs;
Result<ToolArgs> read_tool_args(std::string_view tool, json::Json args);

class ToolArgs {
 public:
  const std::string& tool() const { return tool_; }
  // The arguments that name nothing; no declared key is in it, whatever its type was.
  const json::Json& plain() const { return plain_; }

  // A declared argument given as a string; "нет параметра `KEY`" when it is missing or of another type.
  Result<ToolValue> one(std::string_view key) const;
  // One given as a string with something in it besides white space; none otherwise.
  Result<std::optional<ToolValue>> opt(std::string_view key) const;
  // The same, as the text a body works with: a path's form (ToolValue::form), a name's or a pattern's
  // raw text.
  Result<std::string> text(std::string_view key) const;
  Result<std::optional<std::string>> opt_text(std::string_view key) const;

 private:
  friend Result<ToolArgs> read_tool_args(std::string_view tool, json::Json args);
  ToolArgs(std::string tool, json::Json plain) : tool_(std::move(tool)), plain_(std::move(plain)) {}
  Status declared(std::string_view key) const;
  bool is_path(std::string_view key) const;

  std::string tool_;
  json::Json plain_;
  std::vector<std::string> keys_;   // the keys the table declares for the tool
  std::vector<std::string> paths_;  // those of them that are paths
  std::map<std::string, ToolValue, std::less<>> values_;
};

}  // namespace kestrune::tools
