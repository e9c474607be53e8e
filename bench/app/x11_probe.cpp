#include "app/x11_probe.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>

#include <cstdlib>

#include "support/x11_windows.h"

namespace tv::bench {
namespace {

// Windows that vanish while they are looked at are expected.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

// Whether the window, or a window inside it (a window manager's frame holds
// its client), has the title.
bool holds_title(Display* d, Window w, const std::string& title, int depth = 0) {
  if (test::window_title(d, w) == title) return true;
  if (depth >= 3) return false;
  Window root, parent;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &count)) return false;
  bool found = false;
  for (unsigned i = 0; i < count && !found; ++i)
    found = holds_title(d, children[i], title, depth + 1);
  if (children != nullptr) XFree(children);
  return found;
}

int shift_of(unsigned long mask) {
  int shift = 0;
  while (mask != 0 && (mask & 1) == 0) {
    mask >>= 1;
    ++shift;
  }
  return shift;
}

}  // namespace

void prepare_x11_threads() { XInitThreads(); }

Result<std::unique_ptr<X11Probe>> X11Probe::open(const std::string& display) {
  XSetErrorHandler(ignore_errors);
  std::unique_ptr<X11Probe> probe(new X11Probe());
  probe->display_ = XOpenDisplay(display.c_str());
  if (probe->display_ == nullptr) return fail("cannot open display " + display);
  int event, error, major, minor;
  if (!XTestQueryExtension(probe->display_, &event, &error, &major, &minor)) {
    return fail("the display has no XTEST");
  }
  probe->control_ = XKeysymToKeycode(probe->display_, XK_Control_L);
  probe->space_ = XKeysymToKeycode(probe->display_, XK_space);
  return probe;
}

X11Probe::~X11Probe() {
  if (display_ != nullptr) XCloseDisplay(display_);
}

Clock::time_point X11Probe::press_hotkey() {
  XTestFakeKeyEvent(display_, control_, True, 0);
  XSync(display_, False);
  XTestFakeKeyEvent(display_, space_, True, 0);
  const auto pressed = Clock::now();
  XFlush(display_);
  XTestFakeKeyEvent(display_, space_, False, 0);
  XTestFakeKeyEvent(display_, control_, False, 0);
  XSync(display_, False);
  return pressed;
}

std::optional<size_t> X11Probe::count_near(unsigned long window, std::array<uint8_t, 3> colour,
                                           int tolerance) {
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(display_, window, &attrs) || attrs.map_state != IsViewable) {
    return std::nullopt;
  }
  XImage* image = XGetImage(display_, window, 0, 0, static_cast<unsigned>(attrs.width),
                            static_cast<unsigned>(attrs.height), AllPlanes, ZPixmap);
  if (image == nullptr) return std::nullopt;
  const unsigned long masks[3] = {image->red_mask, image->green_mask, image->blue_mask};
  int shifts[3];
  unsigned long maxima[3];
  for (int c = 0; c < 3; ++c) {
    shifts[c] = shift_of(masks[c]);
    maxima[c] = masks[c] >> shifts[c];
  }
  size_t near = 0;
  for (int y = 0; y < image->height; ++y) {
    for (int x = 0; x < image->width; ++x) {
      unsigned long pixel;
      if (image->bits_per_pixel == 32) {
        pixel = reinterpret_cast<const uint32_t*>(image->data + y * image->bytes_per_line)[x];
      } else {
        pixel = XGetPixel(image, x, y);
      }
      bool close = true;
      for (int c = 0; c < 3 && close; ++c) {
        const auto value =
            static_cast<int>(((pixel & masks[c]) >> shifts[c]) * 255 / (maxima[c] ? maxima[c] : 1));
        close = std::abs(value - colour[c]) <= tolerance;
      }
      near += close ? 1 : 0;
    }
  }
  XDestroyImage(image);
  return near;
}

Result<std::unique_ptr<MapWatcher>> MapWatcher::start(const std::string& display,
                                                      const std::string& title) {
  XSetErrorHandler(ignore_errors);
  std::unique_ptr<MapWatcher> watcher(new MapWatcher());
  watcher->display_ = XOpenDisplay(display.c_str());
  if (watcher->display_ == nullptr) return fail("cannot open display " + display);
  watcher->title_ = title;
  XSelectInput(watcher->display_, DefaultRootWindow(watcher->display_), SubstructureNotifyMask);
  XSync(watcher->display_, False);
  watcher->thread_ = std::thread([w = watcher.get()] { w->run(); });
  return watcher;
}

MapWatcher::~MapWatcher() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (display_ != nullptr) XCloseDisplay(display_);
}

void MapWatcher::run() {
  pollfd connection{.fd = ConnectionNumber(display_), .events = POLLIN, .revents = 0};
  while (!stop_ && mapped_at_ == 0) {
    if (XPending(display_) == 0) {
      ::poll(&connection, 1, 20);
      continue;
    }
    XEvent event;
    XNextEvent(display_, &event);
    const auto arrived = Clock::now();
    // A window on the root is mapped: the client itself, or the window
    // manager's frame around it once the frame is mapped too, which is when
    // the client becomes viewable.
    if (event.type == MapNotify && holds_title(display_, event.xmap.window, title_)) {
      mapped_at_ = arrived.time_since_epoch().count();
    }
  }
}

std::optional<Clock::time_point> MapWatcher::wait(std::chrono::milliseconds limit) const {
  const auto deadline = Clock::now() + limit;
  while (mapped_at_ == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (mapped_at_ == 0) return std::nullopt;
  return Clock::time_point(Clock::duration(mapped_at_.load()));
}

}  // namespace tv::bench
