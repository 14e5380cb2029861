/*
 * Picks the Python interpreter the program uses, trying in order a configured path, then the
 * bundled environment under the base folder's "py", then whatever python3 or python on the search
 * path reports as its sys.executable. Configured and bundled candidates must be regular files that
 * answer --version. A system interpreter is taken as soon as it names an existing file.
 * detect_python stores the result in the application state and broadcasts the status.
 */
#include "app/python_detect.hpp"

#include <system_error>
#include <utility>
#include <vector>

#include "app/pyenv_setup.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "state/status.hpp"

namespace kestrune::app {
namespace stdfs = std::filesystem;

namespace {

// Every probe here shares this one time limit; the other limit fields keep their defaults.
process::Limits probe_limits() {
  process::Limits limits;
  limits.timeout = kVersionProbeLimit;
  return limits;
}

// The error_code overload makes a missing or unreadable path count as not a file instead of
// throwing.
bool is_file(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);
}

// The interpreter that a bare program name starts, as it names itself.
std::optional<stdfs::path> system_interpreter(const char* name) {
  process::Command cmd;
  cmd.program = name;
  cmd.args = {"-c", "import sys; print(sys.executable)"};
  auto outcome = process::run(cmd, probe_limits());
  // A failed start, a nonzero exit or an interrupted run all mean that no usable interpreter
  // answers to this name.
  if (!outcome || outcome->exit_code != 0 || outcome->interrupted) return std::nullopt;
  stdfs::path path = text::trim(fs::lossy_utf8(outcome->out));
  if (path.empty() || !is_file(path)) return std::nullopt;
  return path;
}

}  // namespace

std::optional<std::string> python_version_probe(const stdfs::path& path) {
  process::Command cmd;
  cmd.program = path;
  cmd.args = {"--version"};
  auto outcome = process::run(cmd, probe_limits());
  if (!outcome || outcome->interrupted || outcome->exit_code != 0) return std::nullopt;
  // Old interpreters print their version on the error output.
  return text::trim(fs::lossy_utf8(outcome->out) + fs::lossy_utf8(outcome->err));
}

// Returns at the first candidate that answers; for example, a blank python_path skips straight to
// the bundled interpreter.
state::PythonInfo find_python(const std::string& python_path, const std::optional<stdfs::path>& base) {
  std::vector<std::pair<stdfs::path, const char*>> candidates;
  if (std::string custom = text::trim(python_path); !custom.empty())
    candidates.emplace_back(custom, "custom");
  if (base) candidates.emplace_back(env_python(*base / "py"), "bundled");
  for (const auto& [path, source] : candidates) {
    // A custom path that is gone falls through to the bundled interpreter rather than failing the
    // search.
    if (!is_file(path)) continue;
    if (auto version = python_version_probe(path)) return {path, *version, source};
  }
  // Linux names the interpreter python3; a bare python is the older spelling.
  for (const char* name : {"python3", "python"}) {
    if (auto path = system_interpreter(name)) {
      // Unlike the configured and bundled candidates, a system interpreter is returned even when
      // --version fails, with an empty version.
      return {*path, python_version_probe(*path).value_or(""), "system"};
    }
  }
  // An empty PythonInfo when no candidate answers.
  return {};
}

void detect_python(shell::App& app) {
  auto& st = app.state<state::AppState>();
  std::string python_path = st.config.with([](config::Config& c) { return c.python_path; });
  st.python.set(find_python(python_path, app_local_dir()));
  state::broadcast_status(app);
}

}  // namespace kestrune::app
