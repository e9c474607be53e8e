// Looking at another program's X11 windows from a test: find them by title,
// read their state and place, ask them to close as a window manager would,
// and check that their client still answers the X event loop.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

struct _XDisplay;

namespace tv::test {

// An Xlib connection, closed when dropped.
struct DisplayCloser {
  void operator()(_XDisplay* display) const;
};
using DisplayPtr = std::unique_ptr<_XDisplay, DisplayCloser>;

// Opens the display, with errors about windows that vanish while they are
// looked at ignored; empty when it cannot be opened.
DisplayPtr open_display(const std::string& name);

struct XWindowInfo {
  unsigned long id = 0;
  std::string title;
  bool viewable = false;
  // The window's outer top-left corner on the root window, and its size.
  int x = 0;
  int y = 0;
  unsigned width = 0;
  unsigned height = 0;
};

// The window's _NET_WM_NAME, else its WM_NAME, else empty; on an open Xlib
// connection.
std::string window_title(_XDisplay* display, unsigned long window);

// Where the window lies on the root window now, and whether it is viewable.
Result<XWindowInfo> window_info(const std::string& display, unsigned long window);

// Every window on the display (at any depth) whose WM_NAME or _NET_WM_NAME is
// exactly `title`.
std::vector<XWindowInfo> windows_titled(const std::string& display, const std::string& title);

// Sends WM_DELETE_WINDOW, as a window manager's close button does; false
// when the window is gone or does not take part in that protocol.
bool ask_to_close(const std::string& display, unsigned long window);

// Sends _NET_WM_PING and waits for the client's answer on the root window:
// true when its toolkit loop is serving events within the limit.
bool answers_ping(const std::string& display, unsigned long window,
                  std::chrono::milliseconds limit);

// What a window shows on the screen, as the X server holds it (without a
// compositor, transparent parts show whatever the server put there).
struct ScreenImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;  // row by row

  std::array<uint8_t, 3> pixel(int x, int y) const;
  // How many pixels lie within `tolerance` of the colour in every channel.
  size_t count_near(std::array<uint8_t, 3> colour, int tolerance) const;
};

// What the server holds of the window now, on an open connection.
Result<ScreenImage> read_window(_XDisplay* display, unsigned long window);

// Captures the window and writes it as a PNG to `png` (a test artefact).
Result<ScreenImage> capture_window(const std::string& display, unsigned long window,
                                   const std::filesystem::path& png);

// A part of the screen as it is shown (read from the root window); written
// as a PNG to `png` unless that is empty.
struct ScreenArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};
Result<ScreenImage> capture_area(const std::string& display, const ScreenArea& area,
                                 const std::filesystem::path& png = {});

// A window's X Shape rectangles, in the window's own coordinates. A window
// without a shape of that kind has exactly its own extents.
struct WindowShapes {
  bool bounding_shaped = false;  // a bounding shape is set
  std::vector<ScreenArea> bounding;
  std::vector<ScreenArea> input;
};
Result<WindowShapes> window_shapes(const std::string& display, unsigned long window);

// A plain window of one colour, not managed by the window manager, at the
// bottom of the stacking order: something known beneath other windows. It
// counts the clicks (button 1) it receives.
class PlainWindow {
 public:
  static Result<std::unique_ptr<PlainWindow>> open(const std::string& display,
                                                   const ScreenArea& area,
                                                   std::array<uint8_t, 3> colour);
  ~PlainWindow();
  PlainWindow(const PlainWindow&) = delete;
  PlainWindow& operator=(const PlainWindow&) = delete;

  // Clicks received so far (reads what the server has sent).
  int clicks();

 private:
  PlainWindow() = default;
  DisplayPtr display_;
  unsigned long window_ = 0;
  int clicks_ = 0;
};

}  // namespace tv::test
