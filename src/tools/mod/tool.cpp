/*
 * Holds the process-wide table of the 14 tool records. It starts from the default records and is
 * guarded by one mutex, so start-up registration and later listing do not race. register_tool
 * overwrites a row by name; all_tools copies the rows out.
 */
#include "tools/mod/tool.hpp"

#include <array>
#include <mutex>

#include "tools/mod/placeholders.hpp"

namespace kestrune::tools {

namespace {

struct Registry {
  std::mutex mutex;
  std::array<ToolDef, kToolCount> records = placeholder_tools();
};

// Function-local so registrations from other files' static initialisers find it built.
Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

bool register_tool(ToolDef def) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  for (ToolDef& slot : reg.records) {
    // If the same name is registered twice, the later call wins, and its null fields are filled
    // from the earlier registration, not from the default.
    if (slot.name == def.name) {
      if (def.schema == nullptr) def.schema = slot.schema;
      if (def.execute == nullptr) def.execute = slot.execute;
      slot = std::move(def);
      return true;
    }
  }
  return false;
}

std::vector<ToolDef> all_tools() {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  // The copy is made under the lock, so callers work on a snapshot that later registrations cannot
  // change.
  return {reg.records.begin(), reg.records.end()};
}

}  // namespace kestrune::tools
