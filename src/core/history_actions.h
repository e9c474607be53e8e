// Actions on single history entries beside the dictation state machine, and
// the status report.
#pragma once

#include <string>

#include "core/core.h"

namespace tv {

Task<json> retry_entry(CorePtr core, std::string id);
Task<json> deliver_history_entry(CorePtr core, std::string id, bool paste);

SetupStatus snapshot_setup_state(Core& core);
json build_status(Core& core);

// WAYLAND_DISPLAY set to a valid UTF-8 value (the empty value counts).
bool wayland_session();

}  // namespace tv
