/*
 * Tries the Wayland clipboard first when the environment names a display, then falls back to X11.
 */
#include "platform/clipboard.h"

#include <cstdlib>

#include "platform/wayland_clipboard.h"
#include "platform/x11_clipboard.h"

namespace tv {

Result<std::unique_ptr<ClipboardConnection>> open_clipboard() {
  std::string wayland_error;
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland != nullptr && *wayland != '\0') {
    auto opened = open_wayland_clipboard();
    if (opened) return opened;
    wayland_error = opened.error();
  }
  auto x11 = open_x11_clipboard();
  // Without a Wayland error to report, X11's result is returned as it is, even a failure.
  if (x11 || wayland_error.empty()) return x11;
  return fail(wayland_error + "; " + x11.error());
}

}  // namespace tv
