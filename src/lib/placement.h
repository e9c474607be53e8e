// Moving the widget window to its configured corner of the monitor it is on.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "settings/settings.h"
#include "shell/app.h"

namespace tv {

// The margin in physical pixels: margin x scale, truncated toward zero,
// saturated to 32 bits; a NaN gives 0.
int32_t physical_margin(int32_t margin, double scale);

// The window's physical position for the corner and the margin (logical
// pixels, scaled by the monitor's factor). Computed without overflow and
// clamped to the 16-bit coordinates an X11 window can be moved to, so an
// extreme margin pins the widget to the far end instead of wrapping around.
std::pair<int32_t, int32_t> widget_position(const shell::Monitor& monitor,
                                            shell::PhysicalSize outer, int32_t margin,
                                            WidgetCorner corner);

// Looks up the widget, its monitor (current, else primary) and outer size,
// and moves it; every failure is silent. Any thread: the work runs on the
// GUI thread (inline there, else posted and waited for).
void place_widget_window(shell::App& app, int32_t margin, WidgetCorner corner);

}  // namespace tv
