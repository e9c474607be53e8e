// The Wayland clipboard through the data-control protocol, on a connection
// and thread of its own.
#pragma once

#include <memory>

#include "common/result.h"
#include "platform/clipboard.h"

namespace tv {

// Connects to the compositor named by WAYLAND_DISPLAY; fails when it offers
// neither ext_data_control_manager_v1 nor zwlr_data_control_manager_v1.
Result<std::unique_ptr<ClipboardConnection>> open_wayland_clipboard();

}  // namespace tv
