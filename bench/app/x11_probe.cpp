/*
 * Stamps both ends of a reaction on one steady clock, so the moment input was sent and the moment
 * a window was mapped can be subtracted directly. The probe sends input and reads pixels on the
 * caller's thread, while the watcher blocks on events in its own thread and passes the result back
 * through an atomic. Start the watcher before triggering the window, then call wait; a map that
 * happened earlier is not reported.
 */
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

// Whether the window, or a window inside it (a window manager's frame holds
// its client), has the title.
bool holds_title(Display* d, Window w, const std::string& title, int depth = 0) {
  if (test::window_title(d, w) == title) return true;
  // Titles are compared at depths 0 to 3, so a client up to three levels inside a frame is found
  // and deeper ones are not.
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

}  // namespace

void prepare_x11_threads() { XInitThreads(); }

Result<std::unique_ptr<X11Probe>> X11Probe::open(const std::string& display) {
  auto probe = std::make_unique<X11Probe>();
  probe->display_ = test::open_display(display);
  if (!probe->display_) return fail("cannot open display " + display);
  Display* d = probe->display_.get();
  int event, error, major, minor;
  if (!XTestQueryExtension(d, &event, &error, &major, &minor)) {
    return fail("the display has no XTEST");
  }
  probe->control_ = XKeysymToKeycode(d, XK_Control_L);
  probe->space_ = XKeysymToKeycode(d, XK_space);
  return probe;
}

Clock::time_point X11Probe::press_hotkey() {
  Display* d = display_.get();
  XTestFakeKeyEvent(d, control_, True, 0);
  // Control must be down at the server before Space arrives; the sync waits for that and keeps its
  // round trip out of the measured time.
  XSync(d, False);
  XTestFakeKeyEvent(d, space_, True, 0);
  // The Space press is still in Xlib's buffer here, so the stamp comes just before the flush that
  // sends it.
  const auto pressed = Clock::now();
  XFlush(d);
  XTestFakeKeyEvent(d, space_, False, 0);
  XTestFakeKeyEvent(d, control_, False, 0);
  XSync(d, False);
  return pressed;
}

std::optional<size_t> X11Probe::count_near(unsigned long window, std::array<uint8_t, 3> colour,
                                           int tolerance) {
  auto image = read(window);
  if (!image) return std::nullopt;
  return image->count_near(colour, tolerance);
}

std::optional<test::ScreenImage> X11Probe::read(unsigned long window) {
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(display_.get(), window, &attrs) || attrs.map_state != IsViewable) {
    return std::nullopt;
  }
  auto image = test::read_window(display_.get(), window);
  if (!image) return std::nullopt;
  return std::move(*image);
}

Clock::time_point X11Probe::move_pointer(int x, int y) {
  Display* d = display_.get();
  // Screen -1 means the one the pointer is already on.
  XTestFakeMotionEvent(d, -1, x, y, 0);
  const auto moved = Clock::now();
  XSync(d, False);
  return moved;
}

Result<std::unique_ptr<MapWatcher>> MapWatcher::start(const std::string& display,
                                                      const std::string& title) {
  auto watcher = std::make_unique<MapWatcher>();
  watcher->display_ = test::open_display(display);
  if (!watcher->display_) return fail("cannot open display " + display);
  watcher->title_ = title;
  Display* d = watcher->display_.get();
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  // The server has the event selection before start returns, so a window mapped right afterwards
  // is not missed.
  XSync(d, False);
  watcher->thread_ = std::thread([w = watcher.get()] { w->run(); });
  return watcher;
}

// The thread ends before the connection closes.
MapWatcher::~MapWatcher() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void MapWatcher::run() {
  Display* d = display_.get();
  pollfd connection{.fd = ConnectionNumber(d), .events = POLLIN, .revents = 0};
  while (!stop_ && mapped_at_ == 0) {
    // Xlib may already hold queued events that poll on the socket would not show, so the queue is
    // checked first. The 20 ms timeout lets the loop notice stop_ without any X traffic.
    if (XPending(d) == 0) {
      ::poll(&connection, 1, 20);
      continue;
    }
    XEvent event;
    XNextEvent(d, &event);
    // Taken before the title search, whose server round trips would otherwise count as delay.
    const auto arrived = Clock::now();
    // A window on the root is mapped: the client itself, or the window
    // manager's frame around it once the frame is mapped too, which is when
    // the client becomes viewable.
    if (event.type == MapNotify && holds_title(d, event.xmap.window, title_)) {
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
  // This is the arrival stamp from the thread, so the 5 ms sleeps delay the answer but not the
  // measurement.
  return Clock::time_point(Clock::duration(mapped_at_.load()));
}

}  // namespace tv::bench
