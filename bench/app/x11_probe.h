// The application benchmark's own look at its X display: the hotkey pressed
// through XTEST at a known moment, the pixels of a window read back from the
// server, and the moment a window is mapped, seen as the X event arrives.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/result.h"
#include "support/x11_windows.h"

namespace tv::bench {

using Clock = std::chrono::steady_clock;

// Once, before any connection is opened: the probe and the watcher talk to
// the display from two threads.
void prepare_x11_threads();

class X11Probe {
 public:
  static Result<std::unique_ptr<X11Probe>> open(const std::string& display);

  // Presses Control+Space and lets go; the moment the Space press went to
  // the server.
  Clock::time_point press_hotkey();
  // How many of the window's pixels lie within `tolerance` of the colour in
  // every channel, as the server holds them now; nothing when the window
  // cannot be read.
  std::optional<size_t> count_near(unsigned long window, std::array<uint8_t, 3> colour,
                                   int tolerance);
  // The window's pixels as the server holds them now; nothing when it is not
  // viewable.
  std::optional<test::ScreenImage> read(unsigned long window);
  // Moves the pointer (XTEST) to a point of the screen; the moment the
  // motion went to the server.
  Clock::time_point move_pointer(int x, int y);

 private:
  test::DisplayPtr display_;
  unsigned control_ = 0;
  unsigned space_ = 0;
};

// Watches, on a connection and a thread of its own, for the first window
// with the title to become viewable: mapped on the root, or mapped inside
// a window manager's frame that is then mapped on the root.
class MapWatcher {
 public:
  static Result<std::unique_ptr<MapWatcher>> start(const std::string& display,
                                                   const std::string& title);
  ~MapWatcher();

  // The moment the MapNotify arrived, waited for up to the limit.
  std::optional<Clock::time_point> wait(std::chrono::milliseconds limit) const;

 private:
  void run();

  test::DisplayPtr display_;
  std::string title_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> mapped_at_{0};  // Clock ticks since its epoch; 0 until mapped
  std::thread thread_;
};

}  // namespace tv::bench
