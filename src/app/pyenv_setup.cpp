#include "app/pyenv_setup.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/background_job.hpp"
#include "app/pyenv_unpack.hpp"
#include "app/python_detect.hpp"
#include "app/user_packages.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"
#include "shell/guarded.hpp"
#include "state/app_state.hpp"
#include "state/status.hpp"
#include "tray/app_log.hpp"

namespace kestrune::app {
namespace stdfs = std::filesystem;
using json::Json;

std::optional<stdfs::path> app_local_dir() {
  auto data = paths::data_home();
  if (!data) return std::nullopt;
  return *data / "kestrune";
}

stdfs::path env_python(const stdfs::path& env) {
  return env / "bin" / "python3";
}

void pyenv_log(std::string_view text) {
  tray::app_log(fmt::format("python: {}", text));
  auto base = app_local_dir();
  if (!base) return;
  std::error_code ec;
  stdfs::create_directories(*base, ec);
  int fd = ::open((*base / "py-install.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)fs::write_all(fd, fmt::format("{} {}\n", timefmt::local_now("%Y-%m-%d %H:%M:%S"), text));
  ::close(fd);
}

namespace {
// The point the test hooks stop the set-up at; empty outside tests. Set at the start of each run,
// which never overlaps another.
std::string g_stop_point;
}  // namespace

void pyenv_checkpoint(std::string_view point) {
  if (g_stop_point.empty() || g_stop_point != point) return;
  ::kill(::getpid(), SIGKILL);
}

void report_env_status(shell::App& app, std::uint64_t pct) {
  Json status = Json::object();
  status["pct"] = pct;
  status["state"] = "running";
  app.state<state::AppState>().py_setup.set(std::move(status));
  // Built here, not when a pool thread takes it up: by then the unpacking may have moved on, and the
  // page would hear some other per cent instead of this fifth.
  if (pct % 5 == 0) state::emit_status(app);
}

namespace {

void set_status(shell::App& app, Json value) {
  app.state<state::AppState>().py_setup.set(std::move(value));
}

Json error_status(const std::string& message) {
  Json status = Json::object();
  status["message"] = message;
  status["state"] = "error";
  return status;
}

// An identifier file trimmed; missing, unreadable or non-UTF-8 counts as empty.
std::string read_id(const stdfs::path& p) {
  auto text = fs::read_file(p);
  if (!text || !fs::valid_utf8(*text)) return {};
  return text::trim(*text);
}

std::uint64_t unpack_delay_ms(shell::App& app) {
  if (!app.options().test_hooks) return 0;
  const char* v = std::getenv(kUnpackDelayVariable);
  if (!v || !*v) return 0;
  char* end = nullptr;
  unsigned long long ms = std::strtoull(v, &end, 10);
  return end && *end == '\0' ? ms : 0;
}

std::chrono::milliseconds pip_limit(shell::App& app) {
  if (!app.options().test_hooks) return kPipInstallLimit;
  const char* v = std::getenv(kPipLimitVariable);
  if (!v || !*v) return kPipInstallLimit;
  char* end = nullptr;
  long long ms = std::strtoll(v, &end, 10);
  return end && *end == '\0' && ms >= 0 ? std::chrono::milliseconds(ms) : kPipInstallLimit;
}

// A failed update must not leave the user without the environment that worked before: the one
// kept in py.old goes back to py. Its marker names the old archive, so the next start tries again.
// The list it carries comes along and is written anew (or removed) when it next moves to py.old.
void restore_previous(const stdfs::path& base) {
  std::error_code ec;
  stdfs::path old_env = base / "py.old";
  if (!stdfs::is_directory(old_env, ec)) return;
  stdfs::remove_all(base / "py", ec);
  stdfs::rename(old_env, base / "py", ec);
}

void run_conda_unpack(const stdfs::path& env) {
  std::error_code ec;
  stdfs::path program = env / "bin" / "conda-unpack";
  if (!stdfs::is_regular_file(program, ec)) return;
  process::Command cmd;
  cmd.program = program;
  cmd.cwd = env;
  process::Limits limits;
  limits.timeout = kCondaUnpackLimit;
  auto outcome = process::run(cmd, limits);
  if (!outcome) {
    pyenv_log(fmt::format("conda-unpack не запустился: {}", outcome.error()));
  } else if (outcome->exit_code != 0) {
    pyenv_log(fmt::format("conda-unpack: код {}: {}", outcome->exit_code,
                          text::trim(fs::lossy_utf8(outcome->err))));
  }
}

// Steps up to the detection; the detection itself runs after this in every case.
void install_environment(shell::App& app) {
  g_stop_point.clear();
  if (app.options().test_hooks) {
    if (const char* point = std::getenv(kStopAtVariable)) g_stop_point = point;
  }
  stdfs::path resources = paths::resource_dir();
  auto base_dir = app_local_dir();
  if (!base_dir) return set_status(app, error_status("нет LOCALAPPDATA"));
  const stdfs::path& base = *base_dir;

  std::error_code ec;
  stdfs::path archive = resources / "pyenv.tar.gz";
  if (!stdfs::is_regular_file(archive, ec)) return set_status(app, Json(nullptr));

  stdfs::path env = base / "py";
  stdfs::path old_env = base / "py.old";
  stdfs::path new_env = base / "py.new";
  std::string new_id = read_id(resources / "pyenv.id");
  std::string installed_id = read_id(env / ".pyenv-id");
  if (!new_id.empty() && new_id == installed_id && stdfs::is_regular_file(env_python(env), ec)) {
    return set_status(app, Json(nullptr));
  }

  // The folder of another user's (one run with sudo leaves root's) takes no new environment, while one
  // already there and current is used as it is: said with its place and the command that gives it
  // back, instead of the system's text at the first step.
  struct stat st {};
  if (::stat(base.c_str(), &st) == 0 && st.st_uid != ::geteuid() &&
      ::access(base.c_str(), W_OK | X_OK) != 0) {
    std::string message = "Папка окружения Python «" + fs::display(base) + "» " +
                          fs::foreign_owner_words(st.st_uid) +
                          ". " + fs::give_back_words(base, true) +
                          " — и перезапустите программу.";
    pyenv_log(message);
    return set_status(app, error_status(message));
  }

  std::vector<std::string> packages;
  std::optional<std::vector<std::string>> carried;
  if (stdfs::is_directory(old_env, ec)) carried = read_carried_packages(old_env);
  if (carried) {
    // An earlier update stopped, or its pip failed, before the user's packages reached the new
    // environment: they are still in py.old, which stays until they are installed. A py that a set-up
    // finished may hold packages the user added since; one it did not finish is only replaced.
    packages = std::move(*carried);
    if (stdfs::is_directory(env, ec) && !read_id(env / ".pyenv-id").empty()) {
      packages = merge_user_packages(std::move(packages), record_user_packages(resources, base));
      (void)write_carried_packages(old_env, packages);
    }
    (void)write_user_packages_file(base, packages);
    pyenv_log(fmt::format("пользовательских пакетов к переносу: {}", packages.size()));
  } else if (stdfs::is_directory(env, ec)) {
    packages = record_user_packages(resources, base);
    // A list py still carries came back with it from a failed update: its packages may have been
    // installed only in the environment that update removed.
    if (auto back = read_carried_packages(env)) {
      packages = merge_user_packages(std::move(packages), *back);
      (void)write_user_packages_file(base, packages);
    }
    // The list travels with the folder that holds the packages, written before the move.
    (void)write_carried_packages(env, packages);
    pyenv_checkpoint("recorded");
    stdfs::remove_all(old_env, ec);
    stdfs::rename(env, old_env, ec);
    if (ec && !packages.empty()) {
      // Removing py now would lose the user's packages with it: keep it and try at the next start.
      std::string message = fmt::format("не переименовать {} → {}: {}", fs::display(env),
                                        fs::display(old_env), fs::os_error_text(ec));
      pyenv_log(message);
      return set_status(app, error_status(message));
    }
    if (ec) stdfs::remove_all(env, ec);
    pyenv_checkpoint("moved");
  }

  pyenv_log(fmt::format("распаковка {} → {}", tray::log_path(archive), tray::log_path(env)));
  stdfs::remove_all(new_env, ec);
  if (auto made = fs::create_dirs(new_env); !made) {
    restore_previous(base);
    return set_status(app,
                      error_status(fmt::format("не создать {}: {}", fs::display(new_env), made.error())));
  }

  auto unpacked = unpack_archive(
      archive, new_env, [&app](std::uint64_t pct) { report_env_status(app, pct); }, unpack_delay_ms(app));
  if (!unpacked) {
    if (unpacked.error().opening) {
      restore_previous(base);
      return set_status(app, error_status(fmt::format("не открыть архив: {}", unpacked.error().text)));
    }
    std::string message = fmt::format("ошибка распаковки: {}", unpacked.error().text);
    pyenv_log(message);
    stdfs::remove_all(new_env, ec);
    restore_previous(base);
    return set_status(app, error_status(message));
  }

  pyenv_checkpoint("unpacked");
  stdfs::remove_all(env, ec);
  stdfs::rename(new_env, env, ec);
  if (ec) {
    std::string message = fmt::format("не переименовать {} → {}: {}", fs::display(new_env), fs::display(env),
                                      fs::os_error_text(ec));
    pyenv_log(message);
    restore_previous(base);
    return set_status(app, error_status(message));
  }

  run_conda_unpack(env);

  if (!python_version_probe(env_python(env))) {
    std::string message = "python3 после распаковки не запускается";
    pyenv_log(message);
    restore_previous(base);
    return set_status(app, error_status(message));
  }

  pyenv_checkpoint("checked");
  reinstall_user_packages(base, packages, pip_limit(app));
  pyenv_checkpoint("cleared");

  (void)fs::write_file_atomic(env / ".pyenv-id", new_id, 0644);
  pyenv_log("готово");
  set_status(app, Json(nullptr));
}

}  // namespace

void prepare_python_env(shell::App& app) {
  install_environment(app);
  detect_python(app);
}

Status spawn_python_setup(shell::App& app) {
  static BackgroundJob job;
  return spawn_background_job(job, [&app] {
    try {
      prepare_python_env(app);
    } catch (const shell::InternalFault& fault) {
      // A poisoned lock ends this set-up; the program goes on without it.
      tray::app_log(fmt::format("python: {}", fault.what()));
    }
  });
}

}  // namespace kestrune::app
