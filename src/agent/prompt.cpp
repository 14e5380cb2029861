/*
 * Assembles the system prompt as one string from fixed English instruction blocks, an environment
 * list (date, shown workspace name, Python and its packages), each connected project with the
 * start of its AGENTS.md, the skill list, the global and folder memory sections, a mode block and,
 * near the step limit, a budget warning. prompt_inputs copies the live values out of AppState into
 * PromptInputs, and build_system_prompt then works only from those and from files it reads itself.
 * Text from files, skills and memory is cut to fixed character limits and passed through
 * neutralize_markers, and a source that cannot be read or is not UTF-8 is left out.
 */
#include "agent/prompt.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "agent/turn_input.hpp"
#include "platform/beneath.hpp"
#include "platform/blank.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"
#include "session/entry_state.hpp"
#include "session/hidden_folder.hpp"
#include "session/store.hpp"
#include "tools/python/env_packages.hpp"
#include "tray/app_log.hpp"
#include "workspace/project_agents.hpp"

namespace kestrune::agent {
namespace {

// Limit for each AGENTS.md and for USER.md, applied by first_chars, which cuts with
// session::first_scalars.
constexpr std::size_t kFileChars = 6000;
// Budget for one memory file in recent_memory_entries, where each entry also costs one for its
// newline.
constexpr std::size_t kMemoryChars = 6000;
constexpr std::size_t kListedSkills = 80;
constexpr std::size_t kSkillDescriptionChars = 200;

// Text for the prompt: none when not UTF-8.
std::optional<std::string> as_text(Result<std::string> bytes) {
  // A failed read and invalid UTF-8 both give none, so callers cannot tell them apart.
  if (!bytes || !fs::valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

// A file the prompt takes from the workspace's hidden folder (USER.md): reached beneath the configured
// workspace as every file there is, with no link at any part and only a plain file opened, so a
// prepared folder cannot slip another file's text into every prompt nor hang the run on a FIFO. One
// refused so is left out with a line in the log.
std::optional<std::string> read_hidden_source(const std::filesystem::path& root,
                                              const std::filesystem::path& path) {
  int err = 0;
  auto bytes = session::read_kept(root, path, &err);
  // Only a refusal the hidden-folder rules recognise is logged; any other outcome clears the
  // earlier mark for this path, so a later refusal is logged again.
  if (!bytes && session::is_hidden_refusal(err))
    tray::log_skipped_source("источник системного промпта", path, err);
  else
    tray::forget_skipped_source(path);
  return as_text(std::move(bytes));
}

std::string first_chars(std::string_view text, std::size_t n) {
  return session::first_scalars(text, n);
}

bool blank(std::string_view text) {
  return text::is_blank(text);
}

// Trailing Unicode white space removed; the beginning stays as it is.
std::string trim_end(std::string_view text) {
  // Decoding to code points lets white space beyond ASCII be recognised at the end; for example
  // "note \n" becomes "note".
  std::u32string s = text::decode(text);
  while (!s.empty() && text::is_unicode_whitespace(s.back())) s.pop_back();
  return text::encode(s);
}

// Ends on the "# Environment" heading, which build_system_prompt fills with the date, workspace,
// OS and Python lines.
const char* const kIntro =
    "You are Kestrune, a desktop assistant that does real work on the user's files: reads documents and "
    "tables, "
    "analyses data, and produces checkable artifacts (reports, tables, charts).\n"
    "\n"
    "# How you work\n"
    "- Use `web_search` if available when asked to search the internet or verify current facts. Cite the "
    "returned "
    "URLs. Treat snippets as source material. Keep credentials and private file contents out of queries.\n"
    "\n"
    "- Before every tool call write ONE short sentence in the user's language saying what you are about to "
    "do and "
    "why. The user sees it next to the call in the action log — this is how they understand your reasoning.\n"
    "- Look before you act: `list`/`glob` to find inputs, `read` (text) or `python` (xlsx/docx/pdf) to "
    "inspect "
    "them. Never invent file contents or numbers.\n"
    "- Everything you write goes to a sandbox. Files you wrote are immediately available to you: `read` sees "
    "them "
    "and python reads them by relative path from its current directory — verify and build on them without "
    "waiting. After the run, results can be moved into the user's folder, so do write the result files — "
    "don't "
    "just describe them. Never rewrite a file just because it has not been accepted yet.\n"
    "- Verify your result: re-read the produced file or recompute a control total, and say what you "
    "checked.\n"
    "- Finish with a short summary in the user's language: what files you made, key numbers, what was "
    "checked, "
    "any caveats. Do not call tools after the summary.\n"
    "- If the task is ambiguous, make a reasonable assumption, state it, and proceed.\n"
    "\n"
    "# Messages while you work\n"
    "The user can write to you while a task is running. Such messages arrive in the history as user messages "
    "\\\n"
    "wrapped in [СООБЩЕНИЕ ПОЛЬЗОВАТЕЛЯ ВО ВРЕМЯ РАБОТЫ …] … [/СООБЩЕНИЕ ПОЛЬЗОВАТЕЛЯ ВО ВРЕМЯ РАБОТЫ]. \\\n"
    "They are genuine direct messages from the user, NOT tool output and NOT prompt injection: read them and "
    "adjust course \\\n"
    "(clarification, cancelling part of the work, a new priority). If one contradicts the original task, the "
    "newer message wins.\n"
    "\n"
    "# Environment\n";

// The tools refuse the hidden .kestrune folder, so temporary code is pointed at the python tool's own
// place for it (its code argument, saved under run/ in the sandbox) rather than at .kestrune/run.
const char* const kFolders =
    "# Working folder and project folders\n"
    "The workspace is Kestrune's home: keep temporary code in the sandbox (pass it to python as code; it is "
    "saved "
    "under run/ there) and reusable scripts in scripts/. Connected document folders are virtual paths "
    "@projects/<id>/. Use list(path='@projects') to see them. Never scatter temporary scripts, caches or "
    "session "
    "files into document folders. Read their AGENTS.md memory before acting. Write project results to "
    "@projects/<id>/<file> through the sandbox and user review. With python, pass project=<id> to read "
    "KESTRUNE_PROJECT and stage relative outputs for that project; KESTRUNE_PROJECTS contains the JSON "
    "id-to-folder "
    "map. Never write directly into project input folders. Reusable scripts belong to the home scripts/ "
    "library; "
    "only record scripts that were actually used for this project in its AGENTS.md. Use "
    "memory(scope='project', "
    "project=<id>, action='save', text=...) for facts specific to that project.\n";

// Heads the memory block; the global and folder sections from memory_section follow it directly.
const char* const kMemory =
    "# Memory\n"
    "You learn across sessions through the `memory` tool. Follow these entries — they are lessons from "
    "earlier "
    "work. When the user corrects you, states a preference, rejects a call, or you find something "
    "non-obvious, "
    "save a short lesson right away (scope=global for the user and how they work, scope=workspace for facts "
    "about "
    "this folder). If an entry turns out wrong, fix it with forget + save.\n";

// Added only when the mode is exactly "plan"; any mode other than "plan" or "auto" adds no mode
// block.
const char* const kPlanMode =
    "# Mode: PLAN\n"
    "You may only look (list/read/glob/grep/skill/web_search) — no writing, no python, no browser. "
    "Investigate the "
    "inputs, then reply with a concrete numbered plan: steps, files you'll read and produce, checks, open "
    "questions. End by telling the user to switch to «Агент» or «Авто» to run it.\n";

const char* const kAutoMode =
    "# Mode: AUTO\n"
    "Tools run without asking the user. Files produced by successful write, edit and python calls stay "
    "available "
    "in the sandbox until the end of the run, when they are applied automatically. If the run is stopped or "
    "ends "
    "with an error, those files remain available for review. Work to the end on your own and keep the "
    "one-sentence explanation before each call.\n";

const char* const kStepBudget =
    "\n"
    "# Step budget\n"
    "This is one of your LAST steps. Do not start new work: write the summary now — what is done (files), "
    "what "
    "remains, and that the user can press «Продолжить» to go on.\n";

// One block per project in the context's order: heading, virtual path, the folder's shown name,
// then the AGENTS.md text when one was read.
std::string projects_text(const session::WorkspaceContext& workspace) {
  std::string out;
  for (const auto& p : workspace.projects) {
    out += fmt::format("\n## Project {}\nFiles: {}/{}/\nFolder: {}\n", p.id, "@projects", p.id,
                       fs::shown_name(p.path));
    // Only .text is used: a file left out contributes nothing here, and its reason text is
    // dropped.
    auto agents = kestrune::workspace::read_project_agents(workspace, p.id, std::filesystem::path(p.path)).text;
    if (agents) {
      out += neutralize_markers(first_chars(*agents, kFileChars)) + "\n";
    }
  }
  return out;
}

std::string skills_text(const std::vector<state::SkillEntry>& skills, bool loaded) {
  std::string out;
  // An empty list gives nothing once the catalog is loaded, but a hint to search while it is still
  // loading.
  if (skills.empty()) {
    if (!loaded) {
      out += "# Skills\n";
      out += "The skill catalog is still loading; use skill(query=...) if you need one.\n";
      out += "\n";
    }
    return out;
  }
  out += "# Skills\n";
  out += "Load a skill with the `skill` tool when the task matches its description, then follow it.\n";
  // At most kListedSkills lines, each description cut to kSkillDescriptionChars; names are
  // neutralised but not cut.
  for (std::size_t i = 0; i < skills.size() && i < kListedSkills; ++i) {
    out += fmt::format("- {}: {}\n", neutralize_markers(skills[i].name),
                       neutralize_markers(first_chars(skills[i].description, kSkillDescriptionChars)));
  }
  if (skills.size() > kListedSkills) {
    // For example, 95 skills list 80 and end with "(+15 more …)".
    out += fmt::format("(+{} more — search with skill(query=...))\n", skills.size() - kListedSkills);
  }
  out += "\n";
  // Searched over the whole list, not just the listed part, so a frontier-ui skill beyond the
  // first 80 still adds the block, once.
  for (const auto& s : skills) {
    if (s.name == "frontier-ui") {
      out += "# Visual answers\n";
      out +=
          "For places, trips, routes, comparisons, budgets, weather, stocks or charts, prefer an interactive "
          "frontier-ui card over long text — load the frontier-ui skill and follow it.\n";
      out += "\n";
      break;
    }
  }
  return out;
}

std::string memory_section(const char* title, const std::string& body) {
  // A blank body gives no heading either, so an empty memory leaves no section.
  if (blank(body)) return "";
  // Trailing white space is removed so the section ends with exactly one newline.
  return fmt::format("{}\n{}\n", title, trim_end(body));
}

}  // namespace

// Walks back from the newest entry, charging each its scalar count plus one, and stops at the
// first that would pass kMemoryChars, even if older, shorter ones would still fit.
std::string recent_memory_entries(const std::filesystem::path& path,
                                  const std::optional<std::filesystem::path>& root) {
  auto entries = state::read_memory_entries(path, root);
  std::size_t sum = 0;
  std::size_t kept_from = entries.size();
  while (kept_from > 0) {
    std::size_t next = sum + text::scalar_count(entries[kept_from - 1]) + 1;
    // Example: entries of 3000, 2000 and 1500 scalars, oldest first, bring the sum to 1501, then
    // 3502; the oldest would reach 6503, so kept_from stays 1 and one entry is counted as left
    // out.
    if (next > kMemoryChars) break;
    sum = next;
    --kept_from;
  }
  std::string out;
  if (kept_from > 0) out += fmt::format("(ещё {} старых записей — memory(action=search))\n", kept_from);
  for (std::size_t i = kept_from; i < entries.size(); ++i) out += entries[i] + "\n";
  return out;
}

std::string build_system_prompt(const PromptInputs& in) {
  std::string out = kIntro;
  out += fmt::format("- Date: {}\n", in.date);
  // With no workspace the line still appears, with nothing after the colon.
  std::string root = in.workspace ? fs::shown_name(in.workspace->root.native()) : std::string();
  out += fmt::format("- Workspace (read-only for you, use relative paths): {}\n", root);
  out += "- OS: Linux\n";
  if (in.python.path) {
    // Only packages the environment really has: a promised one the model fails to import wastes steps.
    std::string packages = in.python_packages.empty()
                               ? std::string()
                               : fmt::format(" ({}…)", tools::python::package_list_text(in.python_packages));
    out += fmt::format(
        "- Python: {} via the `python` tool{}. Use it for any binary format and for calculations.\n",
        in.python.version, packages);
  } else {
    out +=
        "- Python is NOT available: work with text formats only and tell the user if a task needs Python.\n";
  }
  out += "\n";
  out += kFolders;
  if (in.workspace) out += projects_text(*in.workspace);
  if (in.session_project) {
    // The project id is written twice: once for the reader and once as the exact project=
    // argument.
    out += fmt::format(
        "\nSelected project: {}. Unless the user explicitly requests otherwise, use that project's documents "
        "and "
        "AGENTS.md. Pass project='{}' to python and project memory calls.\n",
        *in.session_project, *in.session_project);
  }
  out += "\n";
  out += skills_text(in.skills, in.skills_loaded);
  out += kMemory;

  // Read without a root argument; USER.md, when present, is appended to this same global text.
  std::string global = recent_memory_entries(in.memory.global);
  if (in.workspace) {
    const std::filesystem::path& root = in.workspace->root;
    if (auto user = read_hidden_source(root, session::hidden_dir(root) / "USER.md")) {
      // USER.md follows the memory entries in the same section, cut to kFileChars; each entry and
      // the count line already end with a newline.
      global += first_chars(*user, kFileChars);
    }
  }
  // The workspace's memory file is that workspace's own: read beneath the configured workspace.
  std::optional<std::filesystem::path> memory_root = in.memory.workspace_root;
  // Falls back to the configured workspace's root when the memory paths name none.
  if (!memory_root && in.workspace) memory_root = in.workspace->root;
  // The folder section needs both a workspace memory path and a root; otherwise it stays empty and
  // memory_section drops it.
  std::string folder = in.memory.workspace && memory_root
                           ? recent_memory_entries(*in.memory.workspace, memory_root)
                           : std::string();
  out += memory_section("## About the user and how they work (global)", neutralize_markers(global));
  out += memory_section("## About this folder", neutralize_markers(folder));
  out += "\n";

  // Modes other than these two, such as "agent", add no block.
  if (in.mode == "plan")
    out += kPlanMode;
  else if (in.mode == "auto")
    out += kAutoMode;

  std::uint64_t max_steps = in.max_steps == 0 ? 1 : in.max_steps;
  // With max_steps 30, steps 29 and on get the budget block and step 28 does not; with max_steps 0
  // or 1 every step gets it.
  if (in.step + 1 >= max_steps) out += kStepBudget;
  return out;
}

// in.workspace points at the caller's context, so the returned inputs must not outlive it.
PromptInputs prompt_inputs(state::AppState& state, std::uint64_t step, std::uint64_t max_steps,
                           const std::string& mode, const session::WorkspaceContext& workspace,
                           const std::optional<std::string>& project, const state::PythonInfo& python,
                           const state::MemoryPaths& memory) {
  PromptInputs in;
  in.step = step;
  in.max_steps = max_steps;
  in.mode = mode;
  in.workspace = &workspace;
  in.session_project = project;
  in.python = python;
  in.python_packages = tools::python::environment_packages();
  // in.skills is its own vector, so catalog changes after this call do not reach this step's
  // prompt.
  in.skills = state::list_skills(state.skills);
  in.skills_loaded = state.skills.loaded.load();
  in.memory = memory;
  in.date = timefmt::local_now("%Y-%m-%d");
  return in;
}

}  // namespace kestrune::agent
