#include "tools/mod/arg_reader.hpp"

#include <fmt/format.h>

#include "platform/fs.hpp"
#include "platform/shown_cut.hpp"
#include "platform/text.hpp"
#include "tools/fs/glob.hpp"
#include "workspace/paths.hpp"

namespace kestrune::tools {
namespace {

constexpr const char* kPatternTooLong =
    "Слишком длинный шаблон: в нём {} байт, а принимаются шаблоны не длиннее {} байт. Сократи шаблон.";
constexpr const char* kNameTooLong =
    "Слишком длинное имя: в нём {} байт, а имя не может быть длиннее {} байт. Выбери имя короче.";

// Arguments of at most this many bytes are kept as the model sent them, refused or not.
constexpr std::size_t kArgumentsKeptWhole = 4096;

// The bytes a shown text stands for, a NUL kept as it is (its refusal comes first where one applies).
std::size_t raw_size(std::string_view text) {
  auto raw = kestrune::fs::raw_of_shown(text);
  return raw ? raw->size() : text.size();
}

// A declared argument the reader took, as its body is handed it: a path's bytes with the white space at
// its ends apart (dropped where no name could hold that much), a name's or a pattern's text as given.
ToolValue read_value(const ArgDecl& decl, std::string_view text) {
  ToolValue out;
  out.quoted = kestrune::fs::typed_text_cut(text);
  out.blank = text::trim(text).empty();
  if (decl.kind != ArgKind::Path) {
    out.raw = std::string(text);
    return out;
  }
  auto ends = workspace::split_path_ends(text);
  const std::string_view t = ends.body;
  auto raw = kestrune::fs::raw_of_shown(t);
  out.raw = raw ? std::move(*raw) : std::string(t);  // the reader took it: always read back
  // A backslash that begins no escape separates names, and the path rules read a text that does not
  // begin with "/" as relative ("\docs\a.txt" is "docs/a.txt"): its bytes must not read as absolute.
  if (!t.starts_with('/')) {
    const std::size_t names = out.raw.find_first_not_of('/');
    out.raw.erase(0, names == std::string::npos ? out.raw.size() : names);
  }
  out.front = std::move(ends.front);
  out.back = std::move(ends.back);
  return out;
}

Status read_one(const ArgDecl& decl, std::string_view text) {
  auto refusal = [&](std::string_view own) { return decl.refusal.empty() ? own : decl.refusal; };
  switch (decl.kind) {
    case ArgKind::Path:
      return workspace::check_shown_path(text, refusal("недопустимый путь: "));
    case ArgKind::Name: {
      const std::string trimmed = text::trim(text);
      if (std::size_t n = raw_size(trimmed); n > workspace::kNameBytesMax)
        return fail(fmt::format(kNameTooLong, n, workspace::kNameBytesMax));
      // The white space at the ends is trimmed, but no name holds more of it than a name's length: a name
      // padded past that is refused by its length too, so that no answer about it repeats it whole.
      if (text.size() - trimmed.size() > workspace::kNameBytesMax)
        return fail(fmt::format(kNameTooLong, text.size(), workspace::kNameBytesMax));
      return kestrune::fs::refuse_nul(trimmed, refusal("недопустимое имя: "));
    }
    case ArgKind::Glob:
      if (text.size() > kPatternBytesMax)
        return fail(fmt::format(kPatternTooLong, text.size(), kPatternBytesMax));
      return kestrune::fs::refuse_nul(text, refusal("недопустимый шаблон: "));
    case ArgKind::Regex:
      if (text.size() > kPatternBytesMax)
        return fail(fmt::format(kPatternTooLong, text.size(), kPatternBytesMax));
      return {};
  }
  return {};
}

}  // namespace

const std::vector<ArgDecl>& declared_args() {
  using enum ArgKind;
  static const std::vector<ArgDecl> table = {
      {"list", "path", Path},
      {"read", "path", Path},
      {"write", "path", Path},
      {"edit", "path", Path},
      {"delete", "path", Path},
      {"glob", "pattern", Glob},
      {"grep", "pattern", Regex},
      {"grep", "include", Glob},
      {"skill", "name", Name, "недопустимое имя навыка: "},
      {"python", "script", Path},
      {"python", "project", Name},
      {"media", "image", Path},
      {"memory", "project", Name},
      {"memory", "scope", Name, "неизвестная память: "},
  };
  return table;
}

const std::vector<std::pair<std::string_view, std::string_view>>& plain_text_args() {
  static const std::vector<std::pair<std::string_view, std::string_view>> table = {
      {"write", "content"},    {"edit", "old_string"},  {"edit", "new_string"}, {"skill", "query"},
      {"python", "code"},      {"browser", "action"},   {"browser", "url"},     {"browser", "group_title"},
      {"browser", "selector"}, {"browser", "value"},    {"browser", "format"},  {"browser", "paper_format"},
      {"browser_js", "code"},  {"web_search", "query"}, {"media", "kind"},      {"media", "prompt"},
      {"media", "model"},      {"media", "size"},       {"media", "voice"},     {"media", "of"},
      {"memory", "action"},    {"memory", "text"},      {"memory", "query"},
  };
  return table;
}

Status read_declared_args(std::string_view tool, const json::Json& args) {
  if (!args.is_object()) return {};
  for (const ArgDecl& d : declared_args()) {
    if (d.tool != tool) continue;
    auto it = args.find(d.key);
    if (it == args.end() || !it->is_string()) continue;
    TRY_VOID(read_one(d, it->get_ref<const std::string&>()));
  }
  return {};
}

bool cut_refused_args(std::string_view tool, json::Json& args) {
  if (!args.is_object()) return false;
  bool cut = false;
  for (const ArgDecl& d : declared_args()) {
    if (d.tool != tool) continue;
    auto it = args.find(d.key);
    if (it == args.end() || !it->is_string()) continue;
    const std::string& text = it->get_ref<const std::string&>();
    if (read_one(d, text) || text.size() <= kestrune::fs::kQuotedBytesMax) continue;
    *it = kestrune::fs::typed_text_cut(text);
    cut = true;
  }
  return cut;
}

std::optional<std::string> cut_refused_arguments(std::string_view tool, const std::string& arguments) {
  // Nothing this short is worth cutting, and the calls that pass are most: not parsed again.
  if (arguments.size() <= kArgumentsKeptWhole) return std::nullopt;
  auto parsed = json::parse_strict(arguments);
  if (!parsed) return kestrune::fs::typed_text_cut(arguments);
  if (!parsed->value.is_object() || read_declared_args(tool, parsed->value)) return std::nullopt;
  if (!cut_refused_args(tool, parsed->value)) return std::nullopt;
  return parsed->value.dump();
}

Result<ToolArgs> read_tool_args(std::string_view tool, json::Json args) {
  TRY_VOID(read_declared_args(tool, args));
  ToolArgs out(std::string(tool), std::move(args));
  for (const ArgDecl& d : declared_args()) {
    if (d.tool != tool) continue;
    out.keys_.emplace_back(d.key);
    if (d.kind == ArgKind::Path) out.paths_.emplace_back(d.key);
    if (!out.plain_.is_object()) continue;
    auto it = out.plain_.find(d.key);
    if (it == out.plain_.end()) continue;
    // Of another type it is no value, and the body answers it as missing; either way its key leaves
    // the plain arguments, so that no body reads it there.
    if (it->is_string()) out.values_[std::string(d.key)] = read_value(d, it->get_ref<const std::string&>());
    out.plain_.erase(it);
  }
  return out;
}

Result<std::string> call_tool(const ToolDef& def, const ToolContext& context, json::Json args) {
  const ToolArgs read = TRY(read_tool_args(def.name, std::move(args)));
  if (def.execute == nullptr) return fail("инструмент пока недоступен: " + def.name);
  return def.execute(context, read);
}

static_assert(kPatternBytesMax == fs::kGlobBytesMax, "the glob refuses what the reader refuses");

}  // namespace kestrune::tools
