#include "app/user_packages.hpp"

#include <fmt/format.h>

#include <system_error>
#include <thread>

#include "app/pyenv_setup.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "platform/thread_start.hpp"

namespace kestrune::app {
namespace stdfs = std::filesystem;

std::optional<std::string_view> FreezeLines::next() {
  if (done_) return std::nullopt;
  auto lf = rest_.find('\n');
  std::string_view line = rest_.substr(0, lf);
  if (lf == std::string_view::npos) {
    done_ = true;
    rest_ = {};
  } else {
    rest_.remove_prefix(lf + 1);
  }
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The next line that counts, trimmed: blank lines and comments are skipped.
std::optional<std::string> next_counted(FreezeLines& lines) {
  while (auto raw = lines.next()) {
    std::string line = text::trim(*raw);
    if (line.empty() || line.front() == '#') continue;
    return line;
  }
  return std::nullopt;
}

}  // namespace

std::string parse_freeze_line(std::string_view line) {
  auto eq = line.find("==");
  if (eq == std::string_view::npos) return ascii_lower(line);
  // Only the name's ASCII case is folded; "-", "_" and "." stay as they are, as does the version.
  return ascii_lower(text::trim(line.substr(0, eq))) + "==" + text::trim(line.substr(eq + 2));
}

void collect_freeze_keys(FreezeLines& lines, FreezeKeys& keys) {
  while (auto line = next_counted(lines)) keys.insert(parse_freeze_line(*line));
}

std::optional<std::string> next_user_package_line(FreezeLines& lines, const FreezeKeys& keys) {
  while (auto line = next_counted(lines)) {
    if (!keys.contains(parse_freeze_line(*line))) return line;
  }
  return std::nullopt;
}

std::vector<std::string> user_packages_from_freeze(std::string_view freeze, const FreezeKeys& keys) {
  std::vector<std::string> out;
  FreezeLines lines(freeze);
  while (auto line = next_user_package_line(lines, keys)) out.push_back(std::move(*line));
  return out;
}

void pip_install_thread(stdfs::path python, stdfs::path requirements,
                        platform::Sender<MigrationResult> sender) {
  process::Command cmd;
  cmd.program = std::move(python);
  cmd.args = {"-m",        "pip", "install", "--disable-pip-version-check", "--no-input",
              "--retries", "1",   "-r",      requirements.string()};
  // No limit of its own: the waiting side decides how long it listens.
  auto outcome = process::run(cmd);
  if (!outcome) {
    sender.send(fail(fmt::format("pip install: {}", outcome.error())));
    return;
  }
  sender.send(std::move(*outcome));
}

std::string pip_timeout_text(std::chrono::milliseconds limit) {
  return fmt::format("pip install: таймаут {} с", std::chrono::duration<double>(limit).count());
}

MigrationResult migrate_user_packages(const stdfs::path& python, const stdfs::path& requirements,
                                      std::chrono::milliseconds limit) {
  auto [sender, receiver] = platform::make_channel<MigrationResult>();
  auto held = std::make_shared<platform::Sender<MigrationResult>>(std::move(sender));
  auto started = threads::start_detached(
      [python, requirements, held] { pip_install_thread(python, requirements, std::move(*held)); });
  if (!started) return fail(fmt::format("pip install: {}", started.error()));
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto timeout_text = pip_timeout_text(limit);
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return fail(timeout_text);
    auto got = receiver.recv_for(left);
    if (got.status == platform::RecvStatus::Value) return std::move(*got.value);
    // A worker that ended without sending counts as no answer.
    if (got.status == platform::RecvStatus::Closed) return fail(timeout_text);
  }
  // The receiver goes here: a late send from the worker fails and its result is dropped.
}

std::optional<std::vector<std::string>> read_carried_packages(const stdfs::path& env) {
  auto text = fs::read_file(env / kCarriedListName);
  if (!text) return std::nullopt;
  std::vector<std::string> packages;
  FreezeLines lines(*text);
  while (auto line = next_counted(lines)) packages.push_back(std::move(*line));
  return packages;
}

namespace {

std::string list_text(const std::vector<std::string>& packages) {
  std::string text;
  for (const auto& p : packages) text += p + "\n";
  return text;
}

}  // namespace

Status write_carried_packages(const stdfs::path& env, const std::vector<std::string>& packages) {
  if (packages.empty()) {
    std::error_code ec;
    stdfs::remove(env / kCarriedListName, ec);
    if (ec) return fail(fs::os_error_text(ec));
    return {};
  }
  return fs::write_file_atomic(env / kCarriedListName, list_text(packages), 0644);
}

std::vector<std::string> merge_user_packages(std::vector<std::string> first,
                                             const std::vector<std::string>& second) {
  FreezeKeys keys;
  for (const auto& line : first) keys.insert(parse_freeze_line(line));
  for (const auto& line : second) {
    if (keys.insert(parse_freeze_line(line)).second) first.push_back(line);
  }
  return first;
}

Status write_user_packages_file(const stdfs::path& base, const std::vector<std::string>& packages) {
  return fs::write_file_atomic(base / "user-packages.txt", list_text(packages), 0644);
}

std::vector<std::string> record_user_packages(const stdfs::path& resource_dir, const stdfs::path& base,
                                              std::chrono::milliseconds freeze_limit) {
  std::error_code ec;
  stdfs::path env = base / "py";
  if (!stdfs::is_directory(env, ec)) return {};
  std::string shipped;
  if (auto text = fs::read_file(resource_dir / "pyenv.freeze"); text && fs::valid_utf8(*text))
    shipped = *text;
  stdfs::path python = env_python(env);
  if (!stdfs::is_regular_file(python, ec)) return {};

  process::Command cmd;
  cmd.program = python;
  // "--local": the environment also sees Debian's packages, and those are the system's, not the
  // user's; only what was installed into the environment itself is carried over.
  cmd.args = {"-m", "pip", "freeze", "--disable-pip-version-check", "--local"};
  process::Limits limits;
  limits.timeout = freeze_limit;
  // Killed at the limit, it ends with the signal's code and counts as a failed listing.
  auto outcome = process::run(cmd, limits);
  if (!outcome) {
    pyenv_log(fmt::format("pip freeze старого окружения: {}", outcome.error()));
    return {};
  }
  if (outcome->exit_code != 0) {
    pyenv_log(fmt::format("pip freeze старого окружения: код {}", outcome->exit_code));
    return {};
  }
  FreezeKeys keys;
  FreezeLines shipped_lines(shipped);
  collect_freeze_keys(shipped_lines, keys);
  auto packages = user_packages_from_freeze(fs::lossy_utf8(outcome->out), keys);
  if (!packages.empty()) {
    // A failed write is not fatal: pip then reports the missing file in Step B.
    (void)write_user_packages_file(base, packages);
    pyenv_log(fmt::format("пользовательских пакетов к переносу: {}", packages.size()));
  }
  return packages;
}

void reinstall_user_packages(const stdfs::path& base, const std::vector<std::string>& packages,
                             std::chrono::milliseconds limit) {
  std::error_code ec;
  stdfs::path old_env = base / "py.old";
  if (packages.empty()) {
    stdfs::remove_all(old_env, ec);
    return;
  }
  pyenv_log("перенос пользовательских pip-пакетов…");
  auto result = migrate_user_packages(env_python(base / "py"), base / "user-packages.txt", limit);
  if (!result) {
    pyenv_log(fmt::format("{}; старое окружение сохранено в py.old", result.error()));
    return;
  }
  if (result->exit_code != 0) {
    pyenv_log(
        fmt::format("перенос пакетов не удался (код {}); старое окружение сохранено в py.old, список в "
                    "user-packages.txt: {}",
                    result->exit_code, text::take_chars(text::trim(fs::lossy_utf8(result->err)), 500)));
    return;
  }
  pyenv_log(fmt::format("пакетов перенесено: {}", packages.size()));
  pyenv_checkpoint("installed");
  // The packages are in the new environment now. The list goes before the folder: a py.old that lost
  // only part of its files to a stop is then a plain leftover, never mistaken for packages to carry.
  stdfs::remove(old_env / kCarriedListName, ec);
  stdfs::remove_all(old_env, ec);
}

}  // namespace kestrune::app
