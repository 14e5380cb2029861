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

// Records the user's packages of `<base>/py` before it is moved away: gives the list (empty when
// nothing is to be carried over) and has written `<base>/user-packages.txt` when it is not empty.
std::vector<std::string> record_user_packages(const std::filesystem::path& resource_dir,
                                              const std::filesystem::path& base,
                                              std::chrono::milliseconds freeze_limit = kPipFreezeLimit);
// Installs the recorded packages into the new environment and removes `<base>/py.old` unless the
// installation failed. Never fails the set-up; speaks only through the set-up log.
void reinstall_user_packages(const std::filesystem::path& base, const std::vector<std::string>& packages,
                             std::chrono::milliseconds limit = kPipInstallLimit);

}  // namespace kestrune::app
