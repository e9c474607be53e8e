// Moving the widget window to its configured corner of the monitor it is on.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "settings/settings.h"
#include "shell/app.h"

namespace tv {

// The window's physical position for the corner and the margin (logical
// pixels, scaled by the monitor's factor).
std::pair<int32_t, int32_t> widget_position(const shell::Monitor& monitor,
                                            shell::PhysicalSize outer, int32_t margin,
                                            WidgetCorner corner);

// Looks up the widget, its monitor (current, else primary) and outer size,
// and moves it; every failure is silent. Any thread.
void place_widget_window(shell::App& app, int32_t margin, WidgetCorner corner);

}  // namespace tv
