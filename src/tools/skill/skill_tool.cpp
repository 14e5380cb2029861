#include "tools/skill/skill_tool.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs.hpp"
#include "session/entry_state.hpp"
#include "session/hidden_folder.hpp"
#include "skills/scan.hpp"
#include "skills/seed.hpp"
#include "tools/mod/args.hpp"
#include "tools/skill/skill_lookup.hpp"

namespace kestrune::tools::skill {
namespace {

using json::Json;
namespace stdfs = std::filesystem;

constexpr const char* kDescription =
    "Load a skill \u2014 a packaged procedure (SKILL.md) for a kind of task. Pass `name` exactly as listed "
    "in "
    "the system prompt to get the full instructions; follow them. Pass `query` instead to search skills by "
    "keyword.";

constexpr std::size_t kSuggestions = 8;
constexpr std::size_t kSearchResults = 15;
constexpr std::size_t kInstructionChars = 30000;

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// Listed skill names as one list of names (fs::shown_list), so that a name with a comma ("rep, ort")
// never reads as two ("rep" and "ort") and each still leads back to its skill. A name listed in the
// shown form of its folder's name goes in as its bytes, a name from a header as written.
std::string names_or_dash(const std::vector<std::string>& names) {
  if (names.empty()) return std::string("\u2014");
  std::vector<std::string> raws;
  raws.reserve(names.size());
  for (const auto& name : names) {
    auto raw = kestrune::fs::raw_of_shown(name);
    raws.push_back(raw && kestrune::fs::shown_name(*raw) == name ? std::move(*raw) : name);
  }
  return kestrune::fs::shown_list(raws);
}

// Why the skill file `file` in the user's own folders cannot be read (`read_error`, the reader's text),
// with its place and what to do: the command that gives another user's file back, or opens the user's own.
std::string unreadable_skill_file(const stdfs::path& file, const std::string& read_error) {
  const std::string place = "«" + kestrune::fs::shown_name(file.native()) + "»";
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0 && ::faccessat(AT_FDCWD, file.c_str(), R_OK, AT_EACCESS) != 0 &&
      (errno == EACCES || errno == EPERM)) {
    if (st.st_uid != ::geteuid())
      return "файл " + place + " " + kestrune::fs::foreign_owner_words(st.st_uid) +
             ", и программа не может его прочитать. " + kestrune::fs::give_back_words(file, false) + ".";
    return "файл " + place +
           " закрыт для чтения. Верните себе права на него командой в терминале: chmod u+r " +
           kestrune::fs::shell_quoted(file.string()) + ".";
  }
  return "файл " + place + " не читается (" + read_error +
         "). Проверьте, на месте ли он, или замените его исправной копией.";
}

Result<std::string> load(const ToolContext& context, const std::string& name) {
  auto skill = TRY(find_skill(context.skills, name));
  // A skill whose SKILL.md the scan could not take is no unknown skill: the model hears why it is missing.
  // Skills folders the settings name that could not be searched at all: any skill may lie in one.
  std::vector<std::string> folders_in_trouble;
  if (!skill) {
    for (const auto& e : context.skills.passed_over.copy().entries) {
      if (!e.note && !e.skill.empty() && skills::same_skill_name(e.skill, name))
        return fail("навык `" + name + "` не загружен: " + e.reason);
      // A folder the settings name that the scan passed over whole: the judge, asked again, says it in the
      // very words the scan stored for it (a folder inside one is worded otherwise).
      if (e.note || !e.skill.empty()) continue;
      if (auto folder = session::judge_place(session::Kept::ConfiguredSkillsFolder, e.path);
          !folder.usable && folder.problem == e.reason)
        folders_in_trouble.push_back(std::move(folder.problem));
    }
  }
  if (!skill) {
    std::vector<std::string> similar;
    for (const auto& s : search_skills(context.skills, name, kSuggestions)) similar.push_back(s.name);
    std::string text = fmt::format("скила `{}` нет. Похожие: {}", name, names_or_dash(similar));
    // The workspace's skills folder in trouble leaves its skills out: said, so the model does not take
    // the skill for one that never was.
    if (auto folder = skills::own_skills_folder_trouble(context.workspace.root)) text += ". " + *folder;
    // So does a folder of the settings in trouble, where the skill may lie: said with its place and way out.
    if (!folders_in_trouble.empty()) {
      text += folders_in_trouble.size() == 1 ? ". Навык может лежать в папке, которую программа не смогла "
                                               "просмотреть: "
                                             : ". Навык может лежать в папках, которые программа не смогла "
                                               "просмотреть: ";
      for (std::size_t i = 0; i < folders_in_trouble.size(); ++i)
        text += (i > 0 ? " " : "") + folders_in_trouble[i];
    }
    return fail(text);
  }
  // A skill of the workspace's hidden folder is read as every file there is: beneath the configured
  // workspace, no link at any part, only a plain file; a refusal answers the hidden-folder text.
  const stdfs::path& root = context.workspace.root;
  const bool hidden = session::below_hidden_folder(root, skill->file).has_value();
  auto read = hidden ? session::read_kept(root, skill->file) : kestrune::fs::read_file(skill->file);
  // A skill file of the user's own folders that cannot be read is said with its place and way out.
  if (!read && !hidden)
    return fail("навык `" + skill->name +
                "` не загружен: " + unreadable_skill_file(skill->file, read.error()));
  std::string text = TRY(std::move(read));
  // The scan read the header leniently; the instructions go to the model whole, so they must be text.
  if (!kestrune::fs::valid_utf8(text)) {
    return fail("навык `" + skill->name + "` не загружен: " + kestrune::fs::not_utf8_text(skill->file) +
                ". Пересохраните этот файл в кодировке UTF-8 и повторите");
  }
  // The base dir and the files in the one name form, which the read tool reads back to these very
  // entries: the base dir joined with a listed file names that file. The files as one list that no
  // name's commas can split.
  const auto files = skill_file_list(skill->dir, hidden ? std::optional<stdfs::path>(root) : std::nullopt);
  return fmt::format("# skill: {}\nbase dir: {}\nfiles: {}\n\n{}", skill->name,
                     kestrune::fs::shown_name(skill->dir.native()),
                     files.empty() ? std::string("\u2014") : kestrune::fs::shown_list(files),
                     clip_output(text, kInstructionChars));
}

Result<std::string> search(const ToolContext& context, const std::string& query) {
  const auto found = search_skills(context.skills, query, kSearchResults);
  if (found.empty()) return std::string("ничего не найдено");
  std::vector<std::string> lines;
  for (const auto& s : found) lines.push_back("- " + s.name + ": " + s.description);
  return joined(lines, "\n");
}

}  // namespace

Json skill_schema() {
  Json string = {{"type", "string"}};
  return {{"type", "object"}, {"properties", {{"name", string}, {"query", string}}}};
}

Result<std::string> skill_execute(const ToolContext& context, const ToolArgs& args) {
  // The reader has refused a NUL in the name before this.
  if (auto name = TRY(args.opt_text("name"))) return load(context, *name);
  if (auto query = arg_opt_str(args.plain(), "query")) return search(context, *query);
  return fail("укажи name или query");
}

namespace {
[[maybe_unused]] const bool registered = register_tool({"skill", kDescription, skill_schema, skill_execute});
}  // namespace

}  // namespace kestrune::tools::skill
