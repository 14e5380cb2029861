#pragma once
// Carrying the user's own pip packages over from an environment that is being replaced into the new
// one: the old environment's `pip freeze` minus what the shipped environment lists is the user's part,
// and the new environment's pip installs it.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/channel.hpp"
#include "platform/process.hpp"
#include "platform/result.hpp"

namespace kestrune::app {

using FreezeKeys = std::unordered_set<std::string>;

// Lines of a freeze text, split at line feeds (a carriage return before one goes with it).
class FreezeLines {
 public:
  explicit FreezeLines(std::string_view text) : rest_(text) {}
  // The next raw line, untrimmed; none at the end of the text.
  std::optional<std::string_view> next();

 private:
  std::string_view rest_;
  bool done_ = false;
};

// The key under which two freeze lines name the same package at the same version: the name before
// "==" trimmed with ASCII letters lowered, "==", the version trimmed; a line without "==" is the
// whole line with ASCII letters lowered. `line` is already trimmed.
std::string parse_freeze_line(std::string_view line);
// Adds the key of every counted line (not blank, not a comment) to `keys`.
void collect_freeze_keys(FreezeLines& lines, FreezeKeys& keys);
// The next counted line whose key is not in `keys`, trimmed; none at the end.
std::optional<std::string> next_user_package_line(FreezeLines& lines, const FreezeKeys& keys);
std::vector<std::string> user_packages_from_freeze(std::string_view freeze, const FreezeKeys& keys);

// The finished pip process, or the error text of starting it or of waiting for it.
using MigrationResult = Result<process::Outcome>;

inline constexpr std::chrono::milliseconds kPipInstallLimit{300'000};
// How long the old environment's pip may take to list its packages: a broken interpreter that hangs
// must not hold the set-up (and every detection after it) for good.
inline constexpr std::chrono::milliseconds kPipFreezeLimit{120'000};
// With --test-hooks, replaces the pip install limit (milliseconds) so tests need not wait it out.
inline constexpr const char* kPipLimitVariable = "KESTRUNE_TEST_PIP_LIMIT_MS";

// "pip install: таймаут 300 с" for the default limit.
std::string pip_timeout_text(std::chrono::milliseconds limit);
// Runs pip install -r `requirements` with `python` on a detached worker and waits at most `limit`.
// A worker still running at the deadline goes on; its late result is dropped.
MigrationResult migrate_user_packages(const std::filesystem::path& python,
                                      const std::filesystem::path& requirements,
                                      std::chrono::milliseconds limit = kPipInstallLimit);
void pip_install_thread(std::filesystem::path python, std::filesystem::path requirements,
                        platform::Sender<MigrationResult> sender);

// The list an environment folder carries while the user's packages it holds still wait to be installed
// into a newer environment. It is written into `py` before `py` becomes `py.old`, so it moves with the
// folder that holds the packages, and it goes only once they are installed in the new `py`: a `py.old`
// that holds it is never thrown away, whenever the set-up was stopped.
inline constexpr const char* kCarriedListName = ".user-packages";
// The list `env` carries; none when it carries none (or it cannot be read).
std::optional<std::vector<std::string>> read_carried_packages(const std::filesystem::path& env);
// Writes the list into `env` through a temporary file and a rename; an empty list removes it.
Status write_carried_packages(const std::filesystem::path& env, const std::vector<std::string>& packages);
// `first`, then the lines of `second` whose freeze key `first` lacks, each once.
std::vector<std::string> merge_user_packages(std::vector<std::string> first,
                                             const std::vector<std::string>& second);
// `<base>/user-packages.txt`: the lines, each ended by a line feed, written through a rename.
Status write_user_packages_file(const std::filesystem::path& base, const std::vector<std::string>& packages);

// Records the user's packages of `<base>/py` before it is moved away: gives the list (empty when
// nothing is to be carried over) and has written `<base>/user-packages.txt` when it is not empty.
std::vector<std::string> record_user_packages(const std::filesystem::path& resource_dir,
                                              const std::filesystem::path& base,
                                              std::chrono::milliseconds freeze_limit = kPipFreezeLimit);
// Installs the recorded packages into the new environment and removes `<base>/py.old` unless the
// installation failed (its carried list goes first, once pip has succeeded). Never fails the set-up;
// speaks only through the set-up log.
void reinstall_user_packages(const std::filesystem::path& base, const std::vector<std::string>& packages,
                             std::chrono::milliseconds limit = kPipInstallLimit);

}  // namespace kestrune::app
