// The X11 CLIPBOARD selection on a connection and thread of its own.
#pragma once

#include <memory>

#include "common/result.h"
#include "platform/clipboard.h"

namespace tv {

// Connects to the display named by DISPLAY. The connection serves TARGETS,
// TIMESTAMP, UTF8_STRING, STRING and TEXT (INCR for large texts) while it owns
// CLIPBOARD, and reads the current owner's UTF8_STRING (else STRING) text,
// INCR included.
Result<std::unique_ptr<ClipboardConnection>> open_x11_clipboard();

}  // namespace tv
