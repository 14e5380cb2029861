// The seven file tools as the model sees them: names, descriptions and argument schemas.
#include "tools/fs/fs_tools.hpp"
#include "tools/mod/tool.hpp"

namespace kestrune::tools::fs {
namespace {

using json::Json;

// A schema fragment that gives only a JSON type, for arguments that need no description of their
// own.
Json typed(const char* type) { return Json{{"type", type}}; }

// Builds the argument schema for one tool; the "required" key is set only when the list is not
// empty, so list, whose one argument may be left out, gets no "required" key at all.
Json object_schema(Json properties, std::vector<std::string> required) {
  Json schema = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

Json list_schema() {
  // Its only property, path, is optional: the description tells the model that leaving it out
  // lists the workspace root.
  return object_schema({{"path", {{"type", "string"}, {"description", "relative folder, default root"}}}}, {});
}

Json read_schema() {
  // Only path is required; offset and limit carry descriptions so the model knows offset counts
  // from 1 and limit defaults to 400 lines.
  return object_schema({{"path", typed("string")},
                        {"offset", {{"type", "integer"}, {"description", "first line, 1-based"}}},
                        {"limit", {{"type", "integer"}, {"description", "max lines, default 400"}}}},
                       {"path"});
}

Json glob_schema() { return object_schema({{"pattern", typed("string")}}, {"pattern"}); }

// Only pattern is required; include, a glob that narrows which files are searched, may be left
// out.
Json grep_schema() {
  return object_schema({{"pattern", typed("string")}, {"include", typed("string")}}, {"pattern"});
}

Json write_schema() {
  return object_schema({{"path", typed("string")}, {"content", typed("string")}}, {"path", "content"});
}

// replace_all is optional; without it old_string must occur exactly once, as the edit tool's
// description tells the model.
Json edit_schema() {
  return object_schema({{"path", typed("string")},
                        {"old_string", typed("string")},
                        {"new_string", typed("string")},
                        {"replace_all", typed("boolean")}},
                       {"path", "old_string", "new_string"});
}

Json delete_schema() { return object_schema({{"path", typed("string")}}, {"path"}); }

// The lambda runs once, when this file's namespace-scope variables are initialized, and registers
// all seven tools; the bool only keeps its result, and maybe_unused stops a warning since no shown
// code reads it.
[[maybe_unused]] const bool registered = [] {
  // Each entry pairs a name and the description the model reads with a schema function and the
  // matching *_execute function declared in fs_tools.hpp.
  register_tool({"list",
                 "List files and folders in a directory of the workspace (one level). Use it first to see what the "
                 "user gave you. Paths are relative to the workspace root; omit `path` for the root. Entries marked "
                 "[sandbox] are your own unaccepted outputs.",
                 list_schema, list_execute});
  register_tool({"read",
                 "Read a text file (csv, md, txt, json, code\xE2\x80\xA6). Returns numbered lines. For large files "
                 "pass `offset` (1-based line) and `limit`. Binary formats (xlsx, docx, pdf, pptx, images) can't be "
                 "read here \xE2\x80\x94 use the `python` tool for them. Files inside a loaded skill folder may be "
                 "read by absolute path.",
                 read_schema, read_execute});
  register_tool({"glob",
                 "Find files by glob pattern across the workspace, e.g. `**/*.xlsx` or `reports/*.md`. Returns "
                 "relative paths, newest first. A backslash makes a glob sign literal: `a\\*b.txt`, "
                 "`\\[1\\].txt`.",
                 glob_schema, glob_execute});
  register_tool({"grep",
                 "Search text files in the workspace with a regular expression (case-insensitive). Optional "
                 "`include` glob limits files, e.g. `*.csv`. Returns `path:line: text`.",
                 grep_schema, grep_execute});
  register_tool({"write",
                 "Create or fully overwrite a text file. The file goes to the sandbox; the user reviews and accepts "
                 "results at the end, so writing is safe. The written file is immediately available to you: `read` "
                 "sees it and python reads it by relative path \xE2\x80\x94 acceptance is NOT required to use it. Use "
                 "relative paths like `report.md` or `charts/notes.md`. For small changes to an existing file prefer "
                 "`edit`.",
                 write_schema, write_execute});
  register_tool({"edit",
                 "Replace an exact text fragment in a text file. `old_string` must occur exactly once (or pass "
                 "`replace_all: true`). Read the file first. The edited copy goes to the sandbox.",
                 edit_schema, edit_execute});
  register_tool({"delete",
                 "Move a file to the workspace trash (.kestrune/trash). If the file exists only in the sandbox, it is "
                 "discarded from there. Use only when the user asked to remove something.",
                 delete_schema, delete_execute});
  return true;
}();

}  // namespace
}  // namespace kestrune::tools::fs
