#include "session/skipped.hpp"

#include <mutex>
#include <set>
#include <string>

#include "session/hidden_folder.hpp"
#include "tray/app_log.hpp"

namespace kestrune::session {

void log_skipped(const std::filesystem::path& path, int err) {
  static std::mutex mutex;
  static std::set<std::string> said;
  std::string text = "пропущено: " + hidden_folder_error(path, err);
  {
    std::lock_guard lock(mutex);
    if (!said.insert(text).second) return;
  }
  tray::app_log(text);
}

}  // namespace kestrune::session
