#include "session/skipped.hpp"

#include "tray/app_log.hpp"

namespace kestrune::session {

void log_skipped(const std::filesystem::path& path, int err) {
  // The log keeps one line per entry and reason already (the prompt's sources use it too).
  tray::log_skipped_source("служебный файл", path, err);
}

}  // namespace kestrune::session
