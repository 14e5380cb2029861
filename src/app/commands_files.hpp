#pragma once
// What the page's file commands may show and open.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "config/config.hpp"
#include "platform/result.hpp"

namespace kestrune::app {

inline constexpr std::uint64_t kMaxPreviewBytes = 524288;

// The path `open_path` may hand to the desktop for `text`: an absolute path whose canonical form (the
// nearest existing ancestor with its links resolved, the rest appended) lies in the workspace, a connected
// folder or a sandbox out folder. The rest of the workspace's hidden folder is refused, like ".." and
// every path elsewhere.
Result<std::filesystem::path> open_path_target(const config::Config& config, std::string_view text);

}  // namespace kestrune::app
