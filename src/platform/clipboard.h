// The clipboard library: reads and writes the regular clipboard (never the
// primary selection) as text, through the Wayland data-control protocol when
// the compositor offers it, else through the X11 CLIPBOARD selection.
//
// Each connection runs a thread of its own with its own display connection,
// so it never depends on the GUI thread. Text written through a connection
// stays on offer to other applications for as long as the connection lives
// and nobody else takes the clipboard.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/result.h"

namespace tv {

// How long reading the current owner's text may take in all: an owner that
// does not answer in time reads as no text.
inline constexpr std::chrono::milliseconds kClipboardReadLimit{1000};

class ClipboardConnection {
 public:
  virtual ~ClipboardConnection() = default;

  // The clipboard's text. Fails when the clipboard is empty, holds no text,
  // or its owner does not answer within kClipboardReadLimit.
  virtual Result<std::string> read_text() = 0;

  // Puts text on the clipboard and returns once the clipboard is ours,
  // without waiting for anyone to read it.
  virtual Status write_text(const std::string& text) = 0;
};

// Opens a connection: Wayland data-control (ext_data_control_v1, else
// zwlr_data_control_v1) when WAYLAND_DISPLAY is set and not empty and the
// compositor offers one of them; otherwise the X11 display named by DISPLAY.
Result<std::unique_ptr<ClipboardConnection>> open_clipboard();

}  // namespace tv
