/*
 * Runs the update steps in the order a caller needs them. check asks the feed and returns a
 * Release that carries its settings. download streams the package into a fresh 0700 folder. verify
 * checks the version again, then the minisign signature through one descriptor, and only then
 * makes the file executable. start_installer spawns it, and end_process_for_installer then ends
 * this process. The Package's shared hold keeps the folder open and locked until the installer
 * inherits it. remove_stale_downloads skips any folder whose lock is still taken, and failures in
 * download and verify remove the folder through discard.
 */
#include "shell/updater/updater.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/fs.hpp"
#include "platform/http.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/temp_lock.hpp"
#include "platform/text.hpp"
#include "platform/thread_start.hpp"
#include "shell/updater/minisign.hpp"
#include "shell/updater/version.hpp"

// Passed to posix_spawn so the installer starts with this process's environment.
extern char** environ;

namespace kestrune::shell::updater {
namespace {

// Sent to the feed as the target and used as the first half of platform_key.
constexpr const char* kTarget = "linux";
// Self-extracting installers are customarily named *.run.
constexpr const char* kBundleType = "run";
constexpr const char* kPackageName = "kestrune-update.run";
constexpr const char* kInstallerLog = "installer.log";
constexpr const char* kNotWebAddress =
    "Сервер обновлений прислал описание выпуска, которое не удалось прочитать: адрес пакета не http и не "
    "https.";

// Chosen at compile time from the compiler's architecture macros. Any other architecture names
// itself "unknown", which gives a platform key of "linux-unknown".
const char* arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#else
  return "unknown";
#endif
}

// An unset variable and one set to an empty string both give the fallback, so exporting an empty
// value cannot clear the built-in address or key.
std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(fallback);
}

// A Content-Length of plain digits; anything else counts as no size given.
std::optional<std::uint64_t> announced_length(const http::Head& head) {
  auto v = head.header("Content-Length");
  if (!v || v->empty()) return std::nullopt;
  std::uint64_t n = 0;
  // from_chars refuses a sign, leading spaces and values past 64 bits. The end check refuses
  // trailing text, so "12 " or "12abc" gives no size rather than 12.
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || end != v->data() + v->size()) return std::nullopt;
  return n;
}

// Owns one descriptor and closes it when destroyed. It cannot be copied, so each descriptor is
// closed once. reset lets a caller close early and see the result of close.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now; false (errno set) when the close failed.
  bool reset() {
    if (fd_ < 0) return true;
    int rc = ::close(fd_);
    // Marked closed even when close fails, so the destructor never closes the same number again.
    fd_ = -1;
    return rc == 0;
  }

 private:
  int fd_;
};

}  // namespace

// For example "linux-x86_64". parse_manifest looks the release up under this key.
std::string platform_key() {
  return std::string(kTarget) + "-" + arch();
}

Settings settings_from_environment() {
  Settings s;
  // The default address, key and version come from build macros. The timeout and the size caps
  // keep the defaults from Settings.
  s.endpoint = env_or(kUrlVariable, KESTRUNE_DEFAULT_UPDATE_URL);
  s.public_key = env_or(kPublicKeyVariable, KESTRUNE_DEFAULT_UPDATE_PUBKEY);
  s.current_version = KESTRUNE_VERSION;
  s.download_root = paths::temp_dir();
  return s;
}

bool updates_set_up(const Settings& settings) {
  // A key made only of whitespace counts as none. Whether a present key is usable is decided later
  // by parse_public_key.
  return !text::trim(settings.public_key).empty();
}

Result<std::optional<Release>> check(const Settings& settings) {
  // Without a usable key nothing could be installed: offering a release would only lead to a refusal.
  TRY_VOID(parse_public_key(settings.public_key));
  http::Request request;
  request.url = feed_address(settings.endpoint, settings.current_version, kTarget, arch(), kBundleType);
  request.headers.push_back({"Accept", "application/json"});
  request.agent.connect_timeout = settings.timeout;
  request.agent.read_timeout = settings.timeout;
  request.agent.total_timeout = settings.timeout;
  // The body is capped at max_feed_bytes. A longer answer comes back marked truncated and is
  // refused below.
  auto response = http::fetch(request, settings.max_feed_bytes);
  // The transport's own wording says nothing to a user; what to do about it does.
  if (!response)
    return fail("Не удалось связаться с сервером обновлений. Проверьте подключение к интернету и повторите.");
  const long status = response->head.status;
  // A 204 means nothing is offered, which is an empty optional rather than a failure. The status
  // is checked before truncation and body errors, so an error status is reported as itself.
  if (status == 204) return std::optional<Release>();
  if (status < 200 || status > 299)
    return fail(fmt::format("Сервер обновлений ответил ошибкой {}. Повторите позже.", status));
  if (response->truncated)
    return fail(fmt::format("Сервер обновлений прислал слишком длинный ответ (больше {} байт).",
                            settings.max_feed_bytes));
  if (response->body_error) return fail("Ответ сервера обновлений оборвался. Повторите позже.");

  // An empty result from parse_manifest also means nothing newer for this platform.
  auto found = TRY(parse_manifest(response->body, settings.current_version, platform_key()));
  if (!found) return std::optional<Release>();
  // origin_of gives nothing for an address that is not http or https, so such a release is refused
  // before any download.
  if (!http::origin_of(found->url)) return fail(kNotWebAddress);
  // A malformed signature is refused now rather than after a long download.
  TRY_VOID(parse_signature(found->signature));
  // The settings are copied into the Release, so download and verify use the same key, caps and
  // timeouts that the check used.
  return std::optional<Release>(Release{std::move(*found), settings.current_version, settings});
}

Result<Package> download(const Release& release, const OnChunk& on_chunk) {
  const Settings& settings = release.settings;
  // Checked again because a Release is a plain struct and can be built without check.
  if (!http::origin_of(release.manifest.url)) {
    return fail(kNotWebAddress);
  }
  // mkdtemp makes the folder with mode 0700 under a name nobody can guess or plant beforehand.
  std::string pattern = (settings.download_root / "kestrune-update-XXXXXX").string();
  if (!::mkdtemp(pattern.data()))
    return fail("Не удалось создать папку для обновления: " + fs::os_error_text(errno));
  // The Package starts with size 0 and no hold. failed removes the whole folder, so a partial file
  // goes with it.
  Package package{pattern, std::filesystem::path(pattern) / kPackageName, 0, nullptr};
  auto failed = [&](std::string text) -> Result<Package> {
    discard(package.dir);
    return fail(std::move(text));
  };
  // This descriptor becomes package.hold. The installer later inherits it, and
  // remove_stale_downloads finds the folder locked through it.
  int held = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (held < 0) return failed("Не удалось создать папку для обновления: " + fs::os_error_text(errno));
  package.hold = std::shared_ptr<const int>(new int(held), [](const int* fd) {
    ::close(*fd);
    delete fd;
  });
  if (!fs::hold_temp(held))
    return failed("Не удалось создать папку для обновления: " + fs::os_error_text(ENOENT));

  // O_EXCL with O_NOFOLLOW makes creation fail if anything, a symlink included, already has the
  // name. Mode 0600 keeps the file non-executable until verify.
  Fd out(::open(package.file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return failed("Не удалось записать обновление на диск: " + fs::os_error_text(errno));

  http::Request request;
  request.url = release.manifest.url;
  request.headers.push_back({"Accept", "application/octet-stream"});
  request.agent.connect_timeout = settings.timeout;
  request.agent.read_timeout = settings.timeout;
  // Zero total timeout: only the connect time and the longest silence bound the download.
  request.agent.total_timeout = std::chrono::milliseconds(0);

  long status = 0;
  std::optional<std::uint64_t> total;
  std::optional<std::string> refusal;
  http::Handler handler;
  // Returning false stops the transfer. A non-success status stops it without a refusal, and the
  // status is reported after send returns. An announced length above max_package_bytes stops the
  // transfer before any body arrives.
  handler.on_head = [&](const http::Head& head) {
    status = head.status;
    if (status < 200 || status > 299) return false;
    total = announced_length(head);
    if (total && *total > settings.max_package_bytes) {
      refusal =
          fmt::format("Пакет обновления больше {} байт — загрузка остановлена.", settings.max_package_bytes);
      return false;
    }
    return true;
  };
  handler.on_body = [&](std::string_view piece) {
    // The cap is checked against the running total before writing, so the file never grows past
    // max_package_bytes, even without an announced length. For example, with the cap at 1 GiB and
    // 1 GiB minus 10 bytes already written, a 16-byte piece is refused.
    if (package.size + piece.size() > settings.max_package_bytes) {
      refusal =
          fmt::format("Пакет обновления больше {} байт — загрузка остановлена.", settings.max_package_bytes);
      return false;
    }
    if (!fs::write_all(out.get(), piece)) {
      refusal = "Не удалось записать обновление на диск: " + fs::os_error_text(errno);
      return false;
    }
    package.size += piece.size();
    // on_chunk gets the length of each piece just written, not a running total.
    if (on_chunk) on_chunk(piece.size(), total);
    return true;
  };
  http::Outcome outcome = http::send(request, handler);
  // The handler's own reason is reported first because it is more precise than the ending it
  // caused. A bad status comes next, then a failed transfer or one that did not complete.
  if (refusal) return failed(*refusal);
  if (outcome.head_seen && (status < 200 || status > 299)) {
    return failed(
        fmt::format("Сервер обновлений ответил ошибкой {} на загрузку пакета. Повторите позже.", status));
  }
  if (outcome.ending == http::Ending::Failed)
    return failed("Загрузка обновления прервалась. Проверьте подключение к интернету и повторите.");
  if (outcome.ending != http::Ending::Complete) return failed("Загрузка обновления остановлена.");
  // A transfer that completed short of the announced length still fails, for example 500 of 1000
  // bytes.
  if (total && package.size != *total) {
    return failed(fmt::format("Загрузка обновления оборвалась: получено {} из {} байт. Повторите позже.",
                              package.size, *total));
  }
  // A failed close counts as a failed write. The file is left closed, and verify reopens it.
  if (!out.reset()) return failed("Не удалось записать обновление на диск: " + fs::os_error_text(errno));
  return package;
}

// "kestrune 1.4.0 linux-x86_64" gives "1.4.0". So does "kestrune 1.4.0", because find returns npos
// and substr takes the rest. "kestrune " alone, or a second space right after the prefix, gives
// none.
std::optional<std::string> release_version_of(std::string_view trusted_comment) {
  constexpr std::string_view kPrefix = "kestrune ";
  if (!trusted_comment.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = trusted_comment.substr(kPrefix.size());
  std::string_view version = rest.substr(0, rest.find(' '));
  if (version.empty()) return std::nullopt;
  return std::string(version);
}

// The versions are compared before the file is opened, so a refused release costs no read. A parse
// failure and an equal or older offer both remove the folder.
Result<VerifiedPackage> verify(Package package, const Release& release) {
  auto failed = [&](std::string text) -> Result<VerifiedPackage> {
    discard(package.dir);
    return fail(std::move(text));
  };
  // For example, 1.2.0 offered while 1.2.0-rc.1 runs compares as 1 and passes. 1.2.0 against 1.2.0
  // gives 0 and is refused.
  auto offered = parse_version(release.manifest.version);
  auto running = parse_version(release.current);
  if (!offered || !running)
    return failed("Обновление отклонено: " + (!offered ? offered.error() : running.error()) + ".");
  if (compare_versions(*offered, *running) <= 0) {
    return failed(fmt::format("Обновление отклонено: версия {} не новее установленной {}.",
                              release.manifest.version, release.current));
  }
  auto key = parse_public_key(release.settings.public_key);
  if (!key) return failed(key.error());
  auto signature = parse_signature(release.manifest.signature);
  if (!signature) return failed(signature.error());

  // Checked through the descriptor that is then made executable: what was checked is what runs.
  Fd in(::open(package.file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) return failed("Не удалось прочитать загруженное обновление: " + fs::os_error_text(errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0)
    return failed("Не удалось прочитать загруженное обновление: " + fs::os_error_text(errno));
  // The file must be regular and the size from fstat must equal the count download wrote. Either
  // change means this is not the file that was downloaded.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != package.size) {
    return failed("Загруженное обновление изменилось на диске — установка отменена.");
  }
  // Checks the key id, the signature of the content and the global signature. The error text is
  // passed on unchanged.
  if (auto ok = verify_file(in.get(), *signature, *key); !ok) return failed(ok.error());
  // A package made by scripts/make-release names its version in the signed trusted comment
  // ("kestrune VERSION linux-ARCH"): a feed that offers an older signed package under a newer number
  // is refused. Packages signed with another comment are taken on the feed's word.
  if (auto signed_version = release_version_of(signature->trusted_comment);
      signed_version && *signed_version != release.manifest.version) {
    return failed(fmt::format("Обновление отклонено: подписан пакет версии {}, а предложена версия {}.",
                              *signed_version, release.manifest.version));
  }
  if (::fchmod(in.get(), 0700) != 0)
    return failed("Не удалось сделать обновление исполняемым: " + fs::os_error_text(errno));
  // Only the read descriptor closes here; the folder stays open through package.hold.
  in.reset();
  return VerifiedPackage(std::move(package));
}

// The installer's --target is the folder of the executable named by /proc/self/exe. The installer
// reads stdin from /dev/null and writes stdout and stderr to installer.log beside the package.
// Success means only that posix_spawn started it.
Status start_installer(const VerifiedPackage& package) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("Не удалось найти папку программы для обновления: " + fs::os_error_text(ec));
  const std::string file = package.file().string();
  const std::string log = (package.dir() / kInstallerLog).string();
  std::vector<std::string> args = {
      file, "--passive", "--target", self.parent_path().string(), "--pid", std::to_string(::getpid())};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  // Must follow the open of descriptor 1, because actions run in order. This makes stderr share
  // stdout's log.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // The folder's lock goes on as descriptor 3, so a later start does not sweep the folder while the
  // installer runs from it. Nothing else of ours: an inherited socket would keep the page's
  // connections open after we end.
  int next_free = 3;
  if (package.hold()) posix_spawn_file_actions_adddup2(&actions, *package.hold(), next_free++);
  // With no hold, closing starts at 3, so the installer gets only descriptors 0 to 2.
  posix_spawn_file_actions_addclosefrom_np(&actions, next_free);
  process::SpawnAttributes attributes;  // a process group of its own, default signal handling
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, file.c_str(), &actions, attributes.get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns an error number rather than setting errno; start_failure_cause turns it
  // into text.
  if (rc != 0) return fail("Не удалось запустить установщик обновления: " + threads::start_failure_cause(rc));
  return {};
}

// Looks only at folders named by the prefix plus exactly six characters. Each must be a real
// directory, not a symlink, owned by this user and modified before `before`. Its lock must be free
// without waiting. The count is of package files unlinked, not of folders.
std::size_t remove_stale_downloads(const std::filesystem::path& root,
                                   std::chrono::system_clock::time_point before) {
  using namespace std::chrono;
  // `before` as nanoseconds since the epoch, the unit the folder's mtime is turned into below.
  const auto limit = duration_cast<nanoseconds>(before.time_since_epoch()).count();
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  DIR* d = ::fdopendir(dir);
  if (!d) {
    ::close(dir);
    return 0;
  }
  constexpr std::string_view kPrefix = "kestrune-update-";
  std::size_t removed = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // mkdtemp's six letters or digits.
    if (name.size() != kPrefix.size() + 6 || !name.starts_with(kPrefix)) continue;
    struct stat st;
    if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::getuid())
      continue;
    // For example, a folder modified at 100 s, with `before` at 100.5 s, gives 100'000'000'000 <
    // 100'500'000'000 and is removed.
    if (static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec >= limit) continue;
    Fd folder(::openat(dir, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A running download or installer holds the folder's lock, so LOCK_NB fails at once and the
    // folder is left. The lock taken here is released when `folder` closes at the end of the
    // iteration.
    if (folder.get() < 0 || ::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // The unlink goes through the descriptor that was locked, so it acts on that directory, not on
    // whatever the name points to now.
    if (::unlinkat(folder.get(), kPackageName, 0) == 0) ++removed;
    ::unlinkat(dir, e->d_name, AT_REMOVEDIR);  // kept while it holds the installer's log
  }
  ::closedir(d);
  return removed;
}

// Errors go into ec and are dropped. A folder that is already gone removes nothing and is no
// failure.
void discard(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// _exit skips atexit handlers and destructors, so the standard streams are flushed by hand first.
void end_process_for_installer() {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(0);
}

}  // namespace kestrune::shell::updater
