#pragma once
// The folder settings a save changes, checked against the record as it stands.
#include "config/config.hpp"

namespace kestrune::config {

// validate_folders for a record about to replace `before`: a project folder that `before` already holds
// with the same id and path is not required to be there. A save checks what it changes, so a folder whose
// disk is unplugged, or that was renamed, stays connected (the status says it unavailable) and holds up
// no other setting; a folder added or given a new place is checked as always.
Status validate_changed_folders(const Config& config, const Config& before);

}  // namespace kestrune::config
