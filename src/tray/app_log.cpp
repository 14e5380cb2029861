#include "tray/app_log.hpp"

#include "platform/fs.hpp"
#include "platform/log_file.hpp"
#include "platform/paths.hpp"
#include "platform/secrets.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"

namespace kestrune::tray {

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

}  // namespace kestrune::tray
