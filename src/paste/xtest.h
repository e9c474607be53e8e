// Paste keys through the X11 XTEST extension (libxdo), for when the desktop
// portal is not available.
#pragma once

#include "common/result.h"

namespace tv {

// libxdo's pause after every key event, in microseconds.
inline constexpr unsigned kXtestKeyDelayUs = 12000;

// The key events of one paste, by keysym name.
class PasteKeyboard {
 public:
  virtual ~PasteKeyboard() = default;
  virtual Status press(const char* keysym) = 0;
  virtual Status release(const char* keysym) = 0;
  virtual Status press_and_release(const char* keysym) = 0;
};

// Types Control_L (+ Shift_L) + v on keys, stopping at the first failing
// event; on every way out the keys it pressed and has not released are
// released.
Status type_paste_combination(PasteKeyboard& keys, bool with_shift);

// Blocking, for the runtime's blocking pool: opens the X display named by
// DISPLAY (a connection of its own, closed at the end) and types the paste
// combination into the window that has the focus. Errors: "xtest: {}" when
// the display cannot be used, else the failed key event's description.
Status xtest_paste_task(bool with_shift);

}  // namespace tv
