/*
 * Writes timestamped lines, with any credential masked, to the application log in the temporary
 * folder, and shapes the paths those lines name. log_skipped_source keeps a mutex-guarded map of
 * the last line logged for each path. A repeated refusal is written only once, until its reason
 * changes or forget_skipped_source erases the entry. short_path keeps a path's tail, while
 * log_path and log_clip cut out its middle.
 */
#include "tray/app_log.hpp"

#include <cerrno>
#include <map>
#include <mutex>

#include "platform/beneath.hpp"

#include "platform/fs.hpp"
#include "platform/log_file.hpp"
#include "platform/paths.hpp"
#include "platform/secrets.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"

namespace kestrune::tray {

namespace {

// Counted in decoded characters, not bytes, so a Cyrillic name keeps 60 letters rather than 30.
constexpr std::size_t kShortPathChars = 60;

std::mutex skipped_mutex;
// The last line logged for each path left out, until it is read again.
std::map<std::filesystem::path, std::string>& skipped_sources() {
  static std::map<std::filesystem::path, std::string> skipped;
  return skipped;
}

// Known refusal codes get fixed wording; any other errno falls through to the system's own text.
std::string skip_reason(int err) {
  switch (err) {
    case ELOOP:
      return "ссылка";
    case fs::kNotPlainFile:
      return "не обычный файл";
    case EXDEV:
      return "ведёт за пределы своей папки";
    case EMLINK:
      return "у файла есть вторая жёсткая ссылка";
    default:
      return fs::os_error_text(err);
  }
}

}  // namespace

std::filesystem::path app_log_path() { return paths::temp_dir() / "kestrune2.log"; }

std::string app_log_record(std::string_view text) {
  std::string record = timefmt::local_now("%H:%M:%S%.3f");
  record += ' ';
  // Lines often carry a server's or a library's words; no credential reaches the file.
  record += secrets::mask(std::string(text));
  record += '\n';
  return record;
}

std::string log_path(const std::filesystem::path& path) {
  return log_clip(fs::display(path));
}

std::string log_clip(std::string_view text) {
  return text::clip_middle(text, kLogPathChars);
}

void app_log(std::string_view text) {
  // One write per record keeps the lines of concurrent callers apart.
  logfile::append_owned(app_log_path(), app_log_record(text));
}

std::string short_path(const std::filesystem::path& path) {
  // Decoding first keeps the cut off the middle of a multibyte character: a 75-character path
  // becomes "…" plus its last 60.
  const std::u32string s = text::decode(fs::display(path));
  if (s.size() <= kShortPathChars) return text::encode(s);
  return "…" + text::encode(std::u32string_view(s).substr(s.size() - kShortPathChars));
}

void log_skipped_source(std::string_view what, const std::filesystem::path& path, int err) {
  std::string line = "не прочитано (" + skip_reason(err) + "): " + std::string(what) + " " + short_path(path);
  {
    std::lock_guard lock(skipped_mutex);
    // For a new path, operator[] inserts an empty string, which never equals a built line, so a
    // first refusal is always logged.
    auto& last = skipped_sources()[path];
    // The same reason for the same path stops here; a different reason overwrites the entry and is
    // logged.
    if (last == line) return;
    last = line;
  }
  // Written after the lock is released, so the file append never holds up other callers.
  app_log(line);
}

void forget_skipped_source(const std::filesystem::path& path) {
  std::lock_guard lock(skipped_mutex);
  skipped_sources().erase(path);
}

}  // namespace kestrune::tray
