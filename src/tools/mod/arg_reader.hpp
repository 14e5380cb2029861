#pragma once
// The one reader of the tools' arguments. Every argument that names a path, a name or a pattern is
// declared here, beside the schemas the model sees, and read here before any tool's body runs: the
// lengths the system takes (a path of 4,095 bytes, a name of 255) and the reading of shown names
// (fs::raw_of_shown) hold for every tool alike, and a text far over a limit is refused at once, by its
// length, without being repeated back. Every other string argument of a schema (a file's content, a
// search's words, a script) is listed as plain text, so that a new argument is sorted into one or the
// other before it can reach a body (a test holds every schema to that).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "tools/mod/tool.hpp"

namespace kestrune::tools {

enum class ArgKind {
  Path,   // a tool path (the path rules read it): trimmed, read back, within the path limits
  Name,   // one name (a skill's, a project's id): read back, within the name limit
  Glob,   // a glob over paths (read as a shown name is by the glob itself): at most kPatternBytesMax bytes
  Regex,  // a regular expression: at most kPatternBytesMax bytes
};

struct ArgDecl {
  std::string_view tool;
  std::string_view key;
  ArgKind kind;
  // How a text with a NUL byte is refused (the kind's own words when empty).
  std::string_view refusal = {};
};

// The longest pattern taken: no glob or regular expression the model needs is longer, and compiling
// one many times that size takes seconds.
inline constexpr std::size_t kPatternBytesMax = 4096;

const std::vector<ArgDecl>& declared_args();
// The string arguments that name nothing, as {tool, key}.
const std::vector<std::pair<std::string_view, std::string_view>>& plain_text_args();

// The refusal of the first declared argument of `tool` in `args` that the reader does not take; a
// missing argument, or one of another type, is left to the body, which words its own errors.
Status read_declared_args(std::string_view tool, const json::Json& args);

// A call the reader refuses is kept (in the history, the session's files and the page's event) with each
// refused text cut to its short form, said in it ("…[обрезано: всего N байт]"), so an 8 MB pattern is
// not written again at every save nor sent back to the model at every turn. Cuts `args` in place; true
// when something was cut. A call the reader takes is left whole.
bool cut_refused_args(std::string_view tool, json::Json& args);
// The same for the call's arguments as the model sent them (JSON text): the text to keep, none when it
// stays as it is. Text that is not JSON is kept cut the same way.
std::optional<std::string> cut_refused_arguments(std::string_view tool, const std::string& arguments);

// read_declared_args, then the arguments as the reader read them (tool_args.hpp): each declared
// argument of `tool` given as a string becomes its read value, and every declared key leaves the plain
// JSON. The one way a ToolArgs is made.
Result<ToolArgs> read_tool_args(std::string_view tool, json::Json args);

// read_tool_args, then the tool's body: the way every tool is called. The body receives what the reader
// read, never the model's text of a declared argument.
Result<std::string> call_tool(const ToolDef& def, const ToolContext& context, json::Json args);

}  // namespace kestrune::tools
