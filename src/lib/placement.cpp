/*
 * Works out where the widget window belongs and moves it there. place_widget_window hands the job
 * to the GUI thread, where place_now gathers the monitor and window size, widget_position does the
 * arithmetic, and the result goes to set_position.
 */
#include "lib/placement.h"

#include <algorithm>
#include <cmath>

#include "shell/gui_thread.h"

namespace tv {

namespace {

// X11 window coordinates are signed 16-bit: a larger value would wrap.
constexpr int64_t kLowestCoordinate = INT16_MIN;
constexpr int64_t kHighestCoordinate = INT16_MAX;

// 64-bit arithmetic cannot overflow with 32-bit terms. Saturating the result
// to 32 bits and then clamping it to 16 is one clamp.
int32_t to_coordinate(int64_t value) {
  return static_cast<int32_t>(std::clamp(value, kLowestCoordinate, kHighestCoordinate));
}

bool on_left(WidgetCorner corner) {
  return corner == WidgetCorner::TopLeft || corner == WidgetCorner::BottomLeft;
}
bool on_top(WidgetCorner corner) {
  return corner == WidgetCorner::TopLeft || corner == WidgetCorner::TopRight;
}

// A current-monitor lookup that fails or finds none leaves the optional empty, which is what leads
// to the primary monitor.
void place_now(shell::App& app, int32_t margin, WidgetCorner corner) {
  constexpr std::string_view kWidget = "widget";
  if (!app.has_window(kWidget)) return;
  std::optional<shell::Monitor> monitor;
  if (auto current = app.current_monitor(kWidget); current) monitor = *current;
  if (!monitor) {
    if (auto primary = app.primary_monitor(); primary) monitor = *primary;
  }
  if (!monitor) return;
  auto outer = app.outer_size(kWidget);
  if (!outer) return;
  const auto [x, y] = widget_position(*monitor, *outer, margin, corner);
  (void)app.set_position(kWidget, x, y);
}

}  // namespace

// Casting a NaN or an out-of-range double to int32_t is undefined, so those cases are settled
// before the cast. 10 at scale 1.25 gives 12.5, hence 12.
int32_t physical_margin(int32_t margin, double scale) {
  const double m = static_cast<double>(margin) * scale;
  if (std::isnan(m)) return 0;
  if (m >= static_cast<double>(INT32_MAX)) return INT32_MAX;
  if (m <= static_cast<double>(INT32_MIN)) return INT32_MIN;
  return static_cast<int32_t>(m);  // toward zero
}

std::pair<int32_t, int32_t> widget_position(const shell::Monitor& monitor,
                                            shell::PhysicalSize outer, int32_t margin,
                                            WidgetCorner corner) {
  // With a monitor at x 1920, 1920 wide, scale 1.5, a window 300 wide and margin 24, m is 36: left
  // corners give x 1956, right corners 1920 + 1920 - 300 - 36 = 3504.
  const int64_t m = physical_margin(margin, monitor.scale);
  const int64_t x = on_left(corner) ? int64_t{monitor.x} + m
                                    : int64_t{monitor.x} + monitor.width - outer.width - m;
  const int64_t y = on_top(corner) ? int64_t{monitor.y} + m
                                   : int64_t{monitor.y} + monitor.height - outer.height - m;
  return {to_coordinate(x), to_coordinate(y)};
}

void place_widget_window(shell::App& app, int32_t margin, WidgetCorner corner) {
  // Capturing by reference relies on run_on_gui returning only once the work is done.
  shell::run_on_gui([&] { place_now(app, margin, corner); });
}

}  // namespace tv
