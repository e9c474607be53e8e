// Xlib defines Status as a macro; its headers come first and the macro goes
// before our own headers, whose Status is a type.
// clang-format off
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
extern "C" {
#include <xdo.h>
}
#undef Status
// clang-format on

#include "paste/xtest.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace tv {
namespace {

constexpr const char* kControl = "Control_L";
constexpr const char* kShift = "Shift_L";
constexpr const char* kV = "v";

struct XdoFree {
  void operator()(xdo_t* xdo) const { xdo_free(xdo); }
};

// A broken display connection must not end the process (Xlib's default);
// the key calls then fail and the paste reports it.
void keep_running_on_io_error(Display*, void*) {}

class XdoKeyboard final : public PasteKeyboard {
 public:
  explicit XdoKeyboard(xdo_t* xdo) : xdo_(xdo) {}

  Status press(const char* keysym) override {
    return check(xdo_send_keysequence_window_down(xdo_, CURRENTWINDOW, keysym, kXtestKeyDelayUs),
                 "key press", keysym);
  }
  Status release(const char* keysym) override {
    return check(xdo_send_keysequence_window_up(xdo_, CURRENTWINDOW, keysym, kXtestKeyDelayUs),
                 "key release", keysym);
  }
  Status press_and_release(const char* keysym) override {
    return check(xdo_send_keysequence_window(xdo_, CURRENTWINDOW, keysym, kXtestKeyDelayUs),
                 "key press and release", keysym);
  }

 private:
  static Status check(int rc, const char* what, const char* keysym) {
    if (rc == 0) return {};
    return fail(std::string(what) + " " + keysym + " failed (XTEST)");
  }
  xdo_t* xdo_;
};

}  // namespace

Status type_paste_combination(PasteKeyboard& keys, bool with_shift) {
  std::vector<const char*> held;
  auto release_held = [&] {
    for (auto it = held.rbegin(); it != held.rend(); ++it) (void)keys.release(*it);
    held.clear();
  };
  auto press = [&](const char* keysym) -> Status {
    auto done = keys.press(keysym);
    if (done) held.push_back(keysym);
    return done;
  };
  auto release = [&](const char* keysym) -> Status {
    auto done = keys.release(keysym);
    if (done) std::erase(held, keysym);
    return done;
  };

  Status result = press(kControl);
  if (result && with_shift) result = press(kShift);
  if (result) result = keys.press_and_release(kV);
  if (result && with_shift) result = release(kShift);
  if (result) result = release(kControl);
  release_held();
  return result;
}

Status xtest_paste_task(bool with_shift) {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return fail("xtest: DISPLAY is not set");
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return fail("xtest: cannot open X display \"" + std::string(name) + "\"");
  XSetIOErrorExitHandler(display, keep_running_on_io_error, nullptr);
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
    XCloseDisplay(display);
    return fail("xtest: X display \"" + std::string(name) + "\" has no XTEST extension");
  }
  // libxdo owns the display from here and closes it when freed.
  std::unique_ptr<xdo_t, XdoFree> xdo(xdo_new_with_opened_display(display, name, 1));
  if (!xdo) {
    XCloseDisplay(display);
    return fail("xtest: libxdo could not use X display \"" + std::string(name) + "\"");
  }
  XdoKeyboard keys(xdo.get());
  return type_paste_combination(keys, with_shift);
}

}  // namespace tv
