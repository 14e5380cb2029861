#pragma once
// The updater: asks the signed update feed for a newer release, downloads its package into a
// private folder, checks the package's minisign signature against the built-in public key and
// starts it.
//
// The package is one self-extracting installer (a shell script with the program's folder appended
// as an archive). It is written to a file of its own in a fresh folder of mode 0700 under the
// temporary folder, checked there, and only then made executable and started from that same file,
// by argument vector and in a process group of its own:
//
//   <package> --passive --target <folder of the running program> --pid <our process id>
//
// with its output in installer.log beside it. A package that fails any step never becomes
// executable and its folder is removed.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/result.hpp"
#include "shell/updater/manifest.hpp"

namespace kestrune::shell::updater {

inline constexpr const char* kUrlVariable = "KESTRUNE_UPDATE_URL";
inline constexpr const char* kPublicKeyVariable = "KESTRUNE_UPDATE_PUBKEY";

// The feed's name for this build's platform, such as "linux-x86_64".
std::string platform_key();

struct Settings {
  std::string endpoint;    // the feed address, before its variables are replaced
  std::string public_key;  // minisign public key (see parse_public_key)
  std::string current_version;
  // Bounds the check request as a whole; for the download it is the connect time-out and the
  // longest silence, never a limit on the whole transfer (a large package on a slow line would
  // never finish within one).
  std::chrono::milliseconds timeout{20'000};
  std::size_t max_feed_bytes = std::size_t{1} << 20;
  std::uint64_t max_package_bytes = std::uint64_t{1} << 30;
  std::filesystem::path download_root;  // where the private folder is made
};

// The built-in feed address and key, each replaced by its environment variable when that is set,
// the running version, and the temporary folder.
Settings settings_from_environment();

// Whether the settings carry a public key at all. A build without one can never install anything:
// it does not ask the feed, and a check answers that updates are not set up.
bool updates_set_up(const Settings& settings);

// A newer release, with the settings it was found with: they also govern its download and check.
struct Release {
  ManifestRelease manifest;
  std::string current;  // the running version
  Settings settings;
};

// The newer release, none when the feed offers nothing newer (or answers 204), or the failure.
Result<std::optional<Release>> check(const Settings& settings);

// A downloaded package that has not been checked yet.
struct Package {
  std::filesystem::path dir;   // the private folder
  std::filesystem::path file;  // the package inside it
  std::uint64_t size = 0;
  // The folder held open with its lock (platform/temp_lock.hpp) while the package is in use; the
  // installer inherits it, so the folder is not swept from under a running installation.
  std::shared_ptr<const int> hold;
};

// Called for each piece received: its length and the size the server announced, if any.
using OnChunk = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

// Fetches the release's package with "Accept: application/octet-stream". A status other than
// success, a body longer than the cap or shorter than announced, and a cut connection fail; the
// folder is removed on every failure.
Result<Package> download(const Release& release, const OnChunk& on_chunk);

// A package whose signature checked out and which is executable now. Only verify() makes one.
class VerifiedPackage {
 public:
  const std::filesystem::path& file() const { return package_.file; }
  const std::filesystem::path& dir() const { return package_.dir; }
  const std::shared_ptr<const int>& hold() const { return package_.hold; }

 private:
  friend Result<VerifiedPackage> verify(Package package, const Release& release);

// The version a package's trusted comment names when it has the release script's form
// ("kestrune VERSION linux-ARCH"); none for any other comment.
std::optional<std::string> release_version_of(std::string_view trusted_comment);
  explicit VerifiedPackage(Package p) : package_(std::move(p)) {}
  Package package_;
};

// Checks the package against the release's signature with the settings' public key (the key id,
// the signature in either form and the trusted comment's global signature), then makes it
// executable (0700). The version is checked again: an equal or older release is refused. On failure
// the folder is removed.
Result<VerifiedPackage> verify(Package package, const Release& release);

// Starts the installer; success means it is running.
Status start_installer(const VerifiedPackage& package);

// Removes a package's folder (after a failure that came after the download).
void discard(const std::filesystem::path& dir);

// Removes the packages that downloads cut short by a crash, or installations that have ended, left
// in `root` ("kestrune-update-*" folders of this user, modified before `before`, that no process
// holds); a folder that keeps only its installer's log keeps that. Gives how many packages went.
std::size_t remove_stale_downloads(const std::filesystem::path& root,
                                   std::chrono::system_clock::time_point before);

// Ends this process with status 0 at once, after flushing the standard streams: the installer
// replaces the program's files and must not meet it running.
[[noreturn]] void end_process_for_installer();

}  // namespace kestrune::shell::updater
