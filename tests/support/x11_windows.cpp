#include "support/x11_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <bit>
#include <cstdlib>
#include <memory>
#include <thread>

namespace tv::test {
namespace {

// Errors about windows that vanish while we look are expected.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

void collect(Display* d, Window w, const std::string& title, std::vector<XWindowInfo>& out) {
  if (window_title(d, w) == title) {
    XWindowAttributes attrs;
    if (XGetWindowAttributes(d, w, &attrs)) {
      XWindowInfo info;
      info.id = w;
      info.title = title;
      info.viewable = attrs.map_state == IsViewable;
      Window child;
      XTranslateCoordinates(d, w, attrs.root, -attrs.border_width, -attrs.border_width, &info.x,
                            &info.y, &child);
      info.width = static_cast<unsigned>(attrs.width);
      info.height = static_cast<unsigned>(attrs.height);
      out.push_back(info);
    }
  }
  Window root, parent;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &count)) return;
  for (unsigned i = 0; i < count; ++i) collect(d, children[i], title, out);
  if (children != nullptr) XFree(children);
}

bool takes_part_in(Display* d, Window w, Atom protocol) {
  Atom* protocols = nullptr;
  int count = 0;
  bool found = false;
  if (XGetWMProtocols(d, w, &protocols, &count)) {
    for (int i = 0; i < count; ++i) found = found || protocols[i] == protocol;
    XFree(protocols);
  }
  return found;
}

XEvent protocol_message(Display* d, Window w, Atom protocol, Time time) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(protocol);
  e.xclient.data.l[1] = static_cast<long>(time);
  e.xclient.data.l[2] = static_cast<long>(w);
  return e;
}

}  // namespace

void DisplayCloser::operator()(Display* display) const { XCloseDisplay(display); }

DisplayPtr open_display(const std::string& name) {
  XSetErrorHandler(ignore_errors);
  return DisplayPtr(XOpenDisplay(name.c_str()));
}

std::string window_title(Display* d, Window w) {
  const Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after,
                         &data) == Success &&
      data != nullptr && type == utf8) {
    title.assign(reinterpret_cast<char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  if (!title.empty()) return title;
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name != nullptr) {
    title = name;
    XFree(name);
  }
  return title;
}

std::vector<XWindowInfo> windows_titled(const std::string& display, const std::string& title) {
  std::vector<XWindowInfo> out;
  DisplayPtr d = open_display(display);
  if (!d) return out;
  collect(d.get(), DefaultRootWindow(d.get()), title, out);
  return out;
}

bool ask_to_close(const std::string& display, unsigned long window) {
  DisplayPtr d = open_display(display);
  if (!d) return false;
  const Atom wm_delete = XInternAtom(d.get(), "WM_DELETE_WINDOW", False);
  if (!takes_part_in(d.get(), window, wm_delete)) return false;
  XEvent e = protocol_message(d.get(), window, wm_delete, CurrentTime);
  XSendEvent(d.get(), window, False, NoEventMask, &e);
  XSync(d.get(), False);
  return true;
}

bool answers_ping(const std::string& display, unsigned long window,
                  std::chrono::milliseconds limit) {
  DisplayPtr d = open_display(display);
  if (!d) return false;
  const Window root = DefaultRootWindow(d.get());
  const Atom ping = XInternAtom(d.get(), "_NET_WM_PING", False);
  if (!takes_part_in(d.get(), window, ping)) return false;
  // The answer is sent to the root window for whoever selects substructure
  // notifications there.
  XSelectInput(d.get(), root, SubstructureNotifyMask);
  const Time stamp = 4242;
  XEvent e = protocol_message(d.get(), window, ping, stamp);
  XSendEvent(d.get(), window, False, NoEventMask, &e);
  XFlush(d.get());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    while (XPending(d.get()) > 0) {
      XEvent got;
      XNextEvent(d.get(), &got);
      if (got.type == ClientMessage && static_cast<Atom>(got.xclient.data.l[0]) == ping &&
          static_cast<Time>(got.xclient.data.l[1]) == stamp) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::array<uint8_t, 3> ScreenImage::pixel(int x, int y) const {
  const size_t i = (static_cast<size_t>(y) * width + x) * 3;
  return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

size_t ScreenImage::count_near(std::array<uint8_t, 3> colour, int tolerance) const {
  size_t n = 0;
  for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
    bool near = true;
    for (int c = 0; c < 3; ++c) near = near && std::abs(rgb[i + c] - colour[c]) <= tolerance;
    n += near ? 1 : 0;
  }
  return n;
}

Result<ScreenImage> read_window(Display* display, unsigned long window) {
  if (window == 0) window = DefaultRootWindow(display);
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(display, window, &attrs)) return fail("no such window");
  struct ImageDeleter {
    void operator()(XImage* i) const { XDestroyImage(i); }
  };
  std::unique_ptr<XImage, ImageDeleter> image(
      XGetImage(display, window, 0, 0, static_cast<unsigned>(attrs.width),
                static_cast<unsigned>(attrs.height), AllPlanes, ZPixmap));
  if (!image) return fail("XGetImage failed (is the window viewable?)");
  ScreenImage shot;
  shot.width = attrs.width;
  shot.height = attrs.height;
  shot.rgb.reserve(static_cast<size_t>(shot.width) * shot.height * 3);
  const auto channel = [](unsigned long pixel, unsigned long mask) {
    int shift = 0;
    while (mask != 0 && (mask & 1) == 0) {
      mask >>= 1;
      ++shift;
    }
    return static_cast<uint8_t>(((pixel >> shift) & mask) * 255 / (mask ? mask : 1));
  };
  // Rows of 32-bit pixels in this machine's byte order (what Xvfb gives at
  // depth 24) are read directly: the benchmark reads a window every few
  // milliseconds.
  const bool direct =
      image->bits_per_pixel == 32 &&
      image->byte_order == (std::endian::native == std::endian::little ? LSBFirst : MSBFirst);
  for (int y = 0; y < shot.height; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(image->data + y * image->bytes_per_line);
    for (int x = 0; x < shot.width; ++x) {
      const unsigned long p = direct ? row[x] : XGetPixel(image.get(), x, y);
      shot.rgb.push_back(channel(p, image->red_mask));
      shot.rgb.push_back(channel(p, image->green_mask));
      shot.rgb.push_back(channel(p, image->blue_mask));
    }
  }
  return shot;
}

Result<ScreenImage> capture_window(const std::string& display, unsigned long window,
                                   const std::filesystem::path& png) {
  DisplayPtr d = open_display(display);
  if (!d) return fail("cannot open display " + display);
  auto read = read_window(d.get(), window);
  if (!read) return read;
  ScreenImage& shot = *read;
  std::filesystem::create_directories(png.parent_path());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_data(shot.rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, shot.width,
                               shot.height, shot.width * 3, nullptr, nullptr);
  if (pixbuf != nullptr) {
    gdk_pixbuf_save(pixbuf, png.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
  }
  return read;
}

}  // namespace tv::test
