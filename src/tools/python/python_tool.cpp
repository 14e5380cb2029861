// The python tool's call: choose the script, run it in the working folder with the time limit and the
// run's stop flag, and report what happened. A library script that served a project successfully is
// noted in that project's AGENTS.md.
#include "tools/python/python_tool.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>

#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"
#include "session/entry_state.hpp"
#include "session/hidden_folder.hpp"
#include "session/review.hpp"
#include "session/unfinished_calls.hpp"
#include "tools/fs/support.hpp"
#include "tools/memory/memory_entries.hpp"
#include "tools/mod/args.hpp"
#include "tools/python/env_packages.hpp"
#include "workspace/paths.hpp"

namespace kestrune::tools::python {

namespace stdfs = std::filesystem;
using json::Json;

namespace {

constexpr std::uint64_t kDefaultTimeout = 120;
constexpr std::uint64_t kMinTimeout = 5;
constexpr std::uint64_t kMaxTimeout = 600;
constexpr std::size_t kStdoutLimit = 20000;
constexpr std::size_t kStderrLimit = 8000;

constexpr const char* kNoInterpreter = "python не найден — окружение не установлено";
constexpr const char* kCodeOrScript = "передайте либо code, либо script";
constexpr const char* kNotLibraryScript = "Используйте .py из библиотеки scripts/ рабочей папки Kestrune";
constexpr const char* kScriptMissing = "скрипт библиотеки не найден: сначала создайте его через write";
constexpr const char* kFileNotFoundHint =
    "подсказка: текущая папка — песочница; файлы, созданные тобой раньше в этой задаче, лежат здесь и "
    "читаются относительными путями (или через KESTRUNE_OUTPUT). Входные файлы пользователя читай через "
    "os.path.join(os.environ['KESTRUNE_WORKSPACE'], '<имя>'). Не переписывай файл заново из-за того, что он "
    "ещё не принят пользователем.\n";

Json described(const char* type, const char* description) {
  return {{"type", type}, {"description", description}};
}

bool ends_with_py(std::string_view rel) {
  if (rel.size() < 3) return false;
  std::string tail(rel.substr(rel.size() - 3));
  std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
  return tail == ".py";
}

// The text without its trailing Unicode white space.
std::string trim_end(std::string text) {
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::u32string last = text::decode(std::string_view(text).substr(start));
    if (last.size() != 1 || !text::is_unicode_whitespace(last[0])) break;
    text.resize(start);
  }
  return text;
}

struct Script {
  stdfs::path path;                // the file the interpreter runs
  std::optional<std::string> rel;  // a library script's tool path
};

Result<Script> choose_script(const ToolContext& context, const stdfs::path& run_dir,
                             const std::optional<std::string>& code,
                             const std::optional<std::string>& script) {
  if (code && !script) {
    const std::string name = std::to_string(timefmt::now_unix_ms()) + ".py";
    const kestrune::fs::WritePlace place{kestrune::fs::Place::kWorkspace, context.workspace.root};
    kestrune::fs::Fd dir = TRY(kestrune::fs::with_place(
        session::open_kept_folder(context.workspace.root, run_dir, session::FolderUse::kMake), place));
    TRY_VOID(kestrune::fs::with_place(kestrune::fs::write_file_atomic_at(dir.get(), name, *code, 0644), place));
    return Script{run_dir / name, std::nullopt};
  }
  if (script && !code) {
    std::string rel = TRY(workspace::resolve_tool_path(context.workspace, *script));
    if (!rel.starts_with("scripts/") || !ends_with_py(rel)) return fail(kNotLibraryScript);
    auto found = TRY(tools::fs::resolve_sandbox_first(context.workspace, rel));
    if (!found) return fail(kScriptMissing);
    return Script{found->path, rel};
  }
  return fail(kCodeOrScript);
}

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

Result<Env> child_env(const ToolContext& context, const stdfs::path& working, const std::string& projects,
                      const std::optional<std::string>& project) {
  Env env = {{"KESTRUNE_WORKSPACE", context.workspace.root.string()},
             {"KESTRUNE_PROJECTS", projects},
             {"KESTRUNE_OUTPUT", working.string()},
             {"KESTRUNE_THEME", context.theme},
             {"PYTHONIOENCODING", "utf-8"},
             {"MPLBACKEND", "Agg"}};
  if (project) {
    auto folder = TRY(session::find_project(context.workspace.projects, *project));
    env.emplace_back("KESTRUNE_PROJECT", folder.path);
    env.emplace_back("KESTRUNE_PROJECT_ID", *project);
  } else {
    env.emplace_back("KESTRUNE_PROJECT", std::nullopt);
    env.emplace_back("KESTRUNE_PROJECT_ID", std::nullopt);
  }
  return env;
}

// How many processes the kernel has killed for want of memory so far: over the whole system, and in the
// program's own control group (whose memory limit the script shares), where the system tells. Only
// its growth over a run is looked at; none when the system tells nothing.
std::optional<std::uint64_t> memory_kills() {
  auto counter = [](const std::string& text) -> std::optional<std::uint64_t> {
    // A line "oom_kill N" of /proc/vmstat or of a control group's memory.events.
    for (std::size_t at = text.find("oom_kill "); at != std::string::npos;
         at = text.find("oom_kill ", at + 1)) {
      if (at > 0 && text[at - 1] != '\n') continue;
      std::uint64_t n = 0;
      std::size_t k = at + 9;
      if (k >= text.size() || text[k] < '0' || text[k] > '9') return std::nullopt;
      for (; k < text.size() && text[k] >= '0' && text[k] <= '9'; ++k)
        n = n * 10 + static_cast<std::uint64_t>(text[k] - '0');
      return n;
    }
    return std::nullopt;
  };
  std::optional<std::uint64_t> total;
  if (auto vmstat = kestrune::fs::read_file("/proc/vmstat")) total = counter(*vmstat);
  if (auto groups = kestrune::fs::read_file("/proc/self/cgroup")) {
    // "0::/path" names the group in the unified hierarchy.
    const std::size_t at = groups->starts_with("0::") ? 0 : groups->find("\n0::");
    if (at != std::string::npos) {
      const std::size_t from = at == 0 ? 3 : at + 4;
      const std::string group = groups->substr(from, groups->find('\n', from) - from);
      if (auto events = kestrune::fs::read_file("/sys/fs/cgroup" + group + "/memory.events")) {
        if (auto n = counter(*events)) total = total.value_or(0) + *n;
      }
    }
  }
  return total;
}

// The signal that ended the script from outside: one that the keeper reports, or a SIGKILL that we
// did not send (the time limit and the stop end the call as interrupted). A script cannot die of
// SIGKILL by a fault of its own: the kernel's memory killer, a memory limit or someone's kill sent it.
std::optional<int> outside_signal(const process::Outcome& outcome) {
  if (outcome.ended_outside) return outcome.ended_outside;
  if (!outcome.interrupted && outcome.exit_code == -SIGKILL) return SIGKILL;
  return std::nullopt;
}

std::string result_text(const process::Outcome& outcome, std::uint64_t timeout,
                        const std::vector<std::string>& changed, bool memory_killed,
                        const std::optional<std::string>& project) {
  std::string text;
  if (outcome.interrupted) {
    text = fmt::format("прервано (таймаут {} с или остановка)\n", timeout);
  } else if (auto signal = outside_signal(outcome)) {
    text = fmt::format("процесс скрипта завершён извне (сигнал {})", *signal);
    // Said only where the system counted a kill for want of memory while the script ran.
    if (*signal == SIGKILL && memory_killed) {
      text +=
          " — возможно, не хватило памяти: пока скрипт работал, система завершала процессы, которым её не "
          "хватало. Обрабатывай данные частями или читай только нужные столбцы и строки";
    }
    text += "\n";
  } else {
    text = fmt::format("exit {}\n", static_cast<std::int32_t>(outcome.exit_code));
  }
  if (!changed.empty()) {
    // In the one form of a list of names: a file named "x, y.txt" is one name here, never x and y.txt.
    text += "файлы в песочнице (уже читаются относительными путями): " + kestrune::fs::shown_list(changed) + "\n";
    // With a project the script's names are relative to that project's folder, and the same name read
    // by the file tools is the workspace's file: the tools' own names for them follow, each leading to
    // the prepared file and no other.
    if (project) {
      std::vector<std::string> tool_paths;
      tool_paths.reserve(changed.size());
      for (const auto& rel : changed) tool_paths.push_back("@projects/" + *project + "/" + rel);
      text += "для инструментов файлов (read, edit, delete): " + kestrune::fs::shown_list(tool_paths) + "\n";
    }
  }
  std::string out = trim_end(kestrune::fs::lossy_utf8(outcome.out));
  if (!out.empty()) text += "--- stdout ---\n" + clip_output(out, kStdoutLimit) + "\n";
  std::string err = trim_end(kestrune::fs::lossy_utf8(outcome.err));
  if (!err.empty()) text += "--- stderr ---\n" + clip_output(err, kStderrLimit) + "\n";
  if (err.find("FileNotFoundError") != std::string::npos) text += kFileNotFoundHint;
  return text;
}

// The path a library script is recorded under: where the file lies, or will lie once the user
// accepts it, so that a copy not yet accepted and the accepted file give one and the same entry.
std::string recorded_script_path(const ToolContext& context, const Script& script) {
  auto destination = workspace::check_path_inside(context.workspace, *script.rel);
  if (destination) return kestrune::fs::shown_name(destination->native());
  return kestrune::fs::shown_name(session::resolve_scoped_path(context.workspace, *script.rel).native());
}

}  // namespace

Json python_schema() {
  return {{"type", "object"},
          {"properties",
           {{"code", described("string", "full script")},
            {"script",
             described("string", "Reusable Python file in the home scripts/ library; alternative to code")},
            {"project", described("string", "Connected project id; optional")},
            {"timeout", described("integer", "seconds, default 120, max 600")}}}};
}

std::uint64_t python_timeout_seconds(const Json& args) {
  auto seconds = arg_int(args, "timeout");
  if (!seconds) return kDefaultTimeout;
  return std::clamp(*seconds, kMinTimeout, kMaxTimeout);
}

std::string projects_json(const std::vector<config::ProjectFolder>& projects) {
  Json map = Json::object();
  // The first folder of an id is the one find_project gives.
  for (const auto& p : projects) {
    if (!map.contains(p.id)) map[p.id] = p.path;
  }
  return json::dump(map);
}

namespace {

// A script that met a full disk (the interpreter's words for ENOSPC or EDQUOT among its errors, or no
// room left on the sandbox's disk after it) may have left its files cut short: the answer says so,
// with the disk and what to do, so that neither the model nor the user takes such a file for whole.
std::string no_room_note(const process::Outcome& outcome, const stdfs::path& out_dir, const stdfs::path& workspace) {
  int err = 0;
  if (outcome.err.find("[Errno 122]") != std::string::npos) err = EDQUOT;
  if (outcome.err.find("[Errno 28]") != std::string::npos) err = ENOSPC;
  struct statvfs vfs {};
  if (err == 0 && ::statvfs(out_dir.c_str(), &vfs) == 0 && vfs.f_bavail == 0 && vfs.f_blocks > 0) err = ENOSPC;
  if (err == 0) return {};
  return "файлы скрипта могут быть неполными: " +
         kestrune::fs::write_error_text(err, {kestrune::fs::Place::kWorkspace, workspace}) + "\n";
}

Result<std::string> run_python(const ToolContext& context, const ToolArgs& args, SweepReport& report) {
  if (!context.python) return fail(kNoInterpreter);
  auto project = TRY(args.opt_text("project"));
  if (project) TRY_VOID(session::find_project(context.workspace.projects, *project));
  const std::uint64_t timeout = python_timeout_seconds(args.plain());

  stdfs::path working = project ? session::sandbox_path(context.workspace, "@projects/" + *project)
                                : session::sandbox_out_dir(context.workspace);
  const stdfs::path& root = context.workspace.root;
  const stdfs::path out_dir = session::sandbox_out_dir(context.workspace);
  const stdfs::path run_dir = session::sandbox_run_dir(context.workspace);
  // The out and run folders lie in the hidden folder: made there without following a link. Whatever
  // stands at their place that is no folder goes to the trash first.
  TRY_VOID(ensure_sandbox_folder(root, out_dir, report));
  TRY_VOID(ensure_sandbox_folder(root, run_dir, report));
  // A folder the script or its file cannot be written in (another user's, one run with sudo leaves
  // root's) is said with its place and what to do before anything runs, not as the script's own failure.
  for (const stdfs::path& place : {working, run_dir}) {
    kestrune::fs::Fd folder = TRY(session::open_kept_folder(root, place, session::FolderUse::kMake));
    if (::faccessat(folder.get(), ".", W_OK | X_OK, AT_EACCESS) != 0 && (errno == EACCES || errno == EPERM))
      return fail("скрипт не запущен: " + session::hidden_folder_error(place, errno));
  }
  // The script writes by relative paths below its folder, and the interpreter follows whatever link it
  // meets there: a link anywhere in the sandbox (planted, or left by an earlier script or a process it
  // started) would take its files out of the sandbox and past the review. Each one goes to the trash
  // before anything runs, and the answer names it.
  FileSnapshot prepared = TRY(sweep_sandbox(root, out_dir, std::string(session::kOutFolder), false, report));
  TRY_VOID(sweep_sandbox(root, run_dir, std::string(session::kRunFolder), true, report));
  if (!report.failed.empty()) {
    // Only what could not be moved stays, and the script must not write through it.
    return fail(
        "скрипт не запущен: в песочнице осталось то, через что он мог бы писать мимо неё; оно названо ниже "
        "с причиной. Устраните причину или отклоните это в панели «Файлы на проверке» и запустите скрипт снова.");
  }

  auto script = TRY(args.opt_text("script"));
  Script chosen = TRY(choose_script(context, run_dir, arg_opt_str(args.plain(), "code"), script));

  std::string projects = projects_json(context.workspace.projects);
  const std::string shown_working = working == out_dir
                                         ? std::string(session::kOutFolder)
                                         : working.lexically_relative(out_dir.parent_path()).native();
  FileSnapshot before = working == out_dir ? std::move(prepared)
                                           : TRY(sweep_sandbox(root, working, shown_working, false, report));

  process::Command command;
  command.program = *context.python;
  command.args = {"-X", "utf8", chosen.path.string()};
  command.cwd = working;
  command.env = TRY(child_env(context, working, projects, project));
  process::Limits limits;
  limits.timeout = std::chrono::seconds(timeout);
  limits.stop = &context.stop;
  Result<process::Outcome> outcome;
  std::optional<std::uint64_t> memory_kills_before;
  {
    // Held while the script may write; a crash leaves it, and the files it was writing are then
    // never offered as prepared ones.
    session::CallMarker marker = TRY(session::mark_call_running(context.workspace));
    memory_kills_before = memory_kills();
    outcome = process::run(command, limits);
    // Ended from outside (a kill the keeper reports, or a SIGKILL we did not send), the script's
    // processes were killed wherever they were: what they were writing is handled as after a crash,
    // in the trash and not offered for review.
    if (outcome && outside_signal(*outcome)) marker.abandon();
  }
  if (!outcome) {
    // The system's text names no file: the interpreter that could not be started is named with it.
    const std::string program = kestrune::fs::display(*context.python);
    if (outcome.error().find(program) != std::string::npos) return fail("запуск python: " + outcome.error());
    return fail("запуск python «" + program + "»: " + outcome.error());
  }
  if (outside_signal(*outcome)) session::recover_unfinished_calls(context.workspace);

  // What the script left goes through the same sweep: a link it made (a virtual environment's lib64,
  // an unpacked archive's link member) is cleared now, not at the next call. The whole sandbox is
  // swept, since the script may have written anywhere in it.
  // A sweep that could not look (the script closed a folder in a way not even its owner can undo) is
  // named in the answer rather than passed over: the files there are then not known to be listed.
  std::vector<std::string> unswept;
  auto swept = [&](Result<FileSnapshot> r) {
    if (!r) unswept.push_back(r.error());
    return r ? std::move(*r) : FileSnapshot{};
  };
  FileSnapshot after_out =
      swept(sweep_sandbox(root, out_dir, std::string(session::kOutFolder), false, report));
  FileSnapshot after = working == out_dir ? std::move(after_out)
                                          : swept(sweep_sandbox(root, working, shown_working, false, report));
  (void)swept(sweep_sandbox(root, run_dir, std::string(session::kRunFolder), true, report));
  std::vector<std::string> changed = changed_files(before, after);
  bool memory_killed = false;
  if (outside_signal(*outcome) == SIGKILL && memory_kills_before) {
    const auto after = memory_kills();
    memory_killed = after && *after > *memory_kills_before;
  }
  std::string text = result_text(*outcome, timeout, changed, memory_killed, project);
  text += no_room_note(*outcome, out_dir, root);
  for (const auto& why : unswept) text += "\nпесочница после запуска не просмотрена: " + why;
  if (outcome->interrupted || outside_signal(*outcome) || outcome->exit_code != 0) return fail(text);

  if (project && chosen.rel) {
    stdfs::path agents =
        TRY(workspace::check_path_inside(context.workspace, "@projects/" + *project + "/AGENTS.md"));
    std::string entry = "Используемый скрипт библиотеки: `" + recorded_script_path(context, chosen) + "`.";
    auto saved = memory::memory_save_entry(memory::project_memory_file(agents), entry);
    if (!saved) text += "\nне удалось обновить AGENTS.md: " + saved.error();
  }
  return text;
}

}  // namespace

Result<std::string> python_execute(const ToolContext& context, const ToolArgs& args) {
  SweepReport report;
  auto result = run_python(context, args, report);
  // What the sweeps cleared or left is named whatever became of the call, refusals included.
  const std::string swept = sweep_text(report);
  if (swept.empty()) return result;
  std::string text = result ? *result : result.error();
  if (!text.empty() && !text.ends_with('\n')) text += "\n";
  text += swept;
  if (result) return text;
  return fail(text);
}

namespace {
[[maybe_unused]] const bool registered =
    // The description names the packages of the delivered environment, as the system prompt does.
    register_tool({"python", python_description(environment_packages()), python_schema, python_execute});
}  // namespace

}  // namespace kestrune::tools::python
