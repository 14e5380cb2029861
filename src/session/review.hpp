#pragma once
// Review of prepared files: listing a sandbox's out folder, accepting files into the user's folders
// and moving rejected or replaced files into the workspace's trash.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "session/workspace_context.hpp"

namespace kestrune::session {

struct ReviewItem {
  std::string rel;     // path below the out folder, "/" as separator
  std::string abs;     // the prepared file
  std::uint64_t size = 0;
  bool overwrites = false;  // the destination exists
  std::string target;       // the destination path
};

json::Ordered review_item_value(const ReviewItem& item);

// The prepared files of the context's out folder; a missing out folder gives none. Never fails.
std::vector<ReviewItem> collect_review_items(const WorkspaceContext& context);

}  // namespace kestrune::session
