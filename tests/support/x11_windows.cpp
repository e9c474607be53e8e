/*
 * Inspects and drives X11 windows from outside, as a separate client: it finds them by title,
 * sends them protocol messages and reads their pixels and shapes. Functions that take a display
 * name open a connection for one job and drop it on return, while read_window borrows the caller's
 * and PlainWindow keeps its own for life. Connections come from open_display, whose process-wide
 * error handler lets requests on a vanished window come back as failed return values. Captures
 * flow from XGetImage into a packed RGB ScreenImage, which is then optionally saved as PNG.
 */
#include "support/x11_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <bit>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

namespace tv::test {
namespace {

// Errors about windows that vanish while we look are expected.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

// Leaves the title for the caller to fill in.
std::optional<XWindowInfo> describe(Display* d, Window w) {
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(d, w, &attrs)) return std::nullopt;
  XWindowInfo info;
  info.id = w;
  // IsViewable means the window and all its ancestors are mapped, not that nothing covers it.
  info.viewable = attrs.map_state == IsViewable;
  Window child;
  // Window coordinates start inside the border, so stepping back by its width gives the outer
  // corner: with a border of 2 and the inside at (102, 52) on the root, the result is (100, 50).
  // Width and height below leave the border out.
  XTranslateCoordinates(d, w, attrs.root, -attrs.border_width, -attrs.border_width, &info.x,
                        &info.y, &child);
  info.width = static_cast<unsigned>(attrs.width);
  info.height = static_cast<unsigned>(attrs.height);
  return info;
}

// Walks the tree depth first, adding a parent before its children. It goes on below a match, so a
// frame and the window inside it are both listed when they share the title.
void collect(Display* d, Window w, const std::string& title, std::vector<XWindowInfo>& out) {
  if (window_title(d, w) == title) {
    // The window may vanish between reading its title and this call; it is then left out.
    if (auto info = describe(d, w)) {
      info->title = title;
      out.push_back(*info);
    }
  }
  Window root, parent;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &count)) return;
  for (unsigned i = 0; i < count; ++i) collect(d, children[i], title, out);
  if (children != nullptr) XFree(children);
}

// A window without the WM_PROTOCOLS property takes part in nothing; the list is allocated, and so
// freed, only when the call succeeds.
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
  // Format 32 means Xlib takes the data as longs, even where a long has 64 bits.
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(protocol);
  e.xclient.data.l[1] = static_cast<long>(time);
  // The ping protocol wants the window here, because the answer arrives at the root and must still
  // name its origin.
  e.xclient.data.l[2] = static_cast<long>(w);
  return e;
}

}  // namespace

void DisplayCloser::operator()(Display* display) const { XCloseDisplay(display); }

DisplayPtr open_display(const std::string& name) {
  // Xlib's default handler ends the process on a protocol error, so this one must be in place
  // before any request is made.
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
  // The length counts 32-bit units, so up to 4096 bytes of title are read. A property of another
  // type still returns Success, hence the check on type.
  if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after,
                         &data) == Success &&
      data != nullptr && type == utf8) {
    title.assign(reinterpret_cast<char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  // An empty or absent _NET_WM_NAME falls through to the older WM_NAME.
  if (!title.empty()) return title;
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name != nullptr) {
    title = name;
    XFree(name);
  }
  return title;
}

Result<XWindowInfo> window_info(const std::string& display, unsigned long window) {
  DisplayPtr d = open_display(display);
  if (!d) return fail("cannot open display " + display);
  auto info = describe(d.get(), window);
  if (!info) return fail("no such window");
  info->title = window_title(d.get(), window);
  return *info;
}

std::vector<XWindowInfo> windows_titled(const std::string& display, const std::string& title) {
  std::vector<XWindowInfo> out;
  DisplayPtr d = open_display(display);
  // An unreachable display gives the same empty list as a title that no window has.
  if (!d) return out;
  collect(d.get(), DefaultRootWindow(d.get()), title, out);
  return out;
}

// True means the request was sent, not that the window has closed; the client may take its time or
// refuse.
bool ask_to_close(const std::string& display, unsigned long window) {
  DisplayPtr d = open_display(display);
  if (!d) return false;
  const Atom wm_delete = XInternAtom(d.get(), "WM_DELETE_WINDOW", False);
  if (!takes_part_in(d.get(), window, wm_delete)) return false;
  XEvent e = protocol_message(d.get(), window, wm_delete, CurrentTime);
  // With an empty event mask the event goes to the client that created the window, whatever events
  // it has selected.
  XSendEvent(d.get(), window, False, NoEventMask, &e);
  // Makes the server process the message before the connection closes on return.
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
  // The client must send this stamp back, which tells the answer to this ping from other messages.
  const Time stamp = 4242;
  XEvent e = protocol_message(d.get(), window, ping, stamp);
  XSendEvent(d.get(), window, False, NoEventMask, &e);
  XFlush(d.get());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // XNextEvent would block on an empty queue and overrun the limit, so it is called only while
    // events are pending. Other substructure events are read and dropped.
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
  // Rows are packed, three bytes to a pixel: in an image 100 wide, pixel (2, 1) starts at (100 +
  // 2) * 3 = 306. The caller must keep x and y inside the image.
  const size_t i = (static_cast<size_t>(y) * width + x) * 3;
  return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

size_t ScreenImage::count_near(std::array<uint8_t, 3> colour, int tolerance) const {
  size_t n = 0;
  for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
    bool near = true;
    // Each channel must be within the tolerance, bounds included: with 10, a wanted 200 accepts
    // 190 to 210. The subtraction is done in int, so it can't wrap.
    for (int c = 0; c < 3; ++c) near = near && std::abs(rgb[i + c] - colour[c]) <= tolerance;
    n += near ? 1 : 0;
  }
  return n;
}

namespace {

Result<ScreenImage> read_area(Display* display, unsigned long window, const ScreenArea& area) {
  struct ImageDeleter {
    void operator()(XImage* i) const { XDestroyImage(i); }
  };
  // The server refuses an area that reaches off the screen or a window that isn't viewable, which
  // shows here as null. XDestroyImage frees the pixel data along with the image.
  std::unique_ptr<XImage, ImageDeleter> image(
      XGetImage(display, window, area.x, area.y, static_cast<unsigned>(area.width),
                static_cast<unsigned>(area.height), AllPlanes, ZPixmap));
  if (!image) return fail("XGetImage failed (is the window viewable?)");
  ScreenImage shot;
  shot.width = area.width;
  shot.height = area.height;
  shot.rgb.reserve(static_cast<size_t>(shot.width) * shot.height * 3);
  // Moves a channel down to bit 0 and scales it to 0-255. Mask 0xff0000 gives shift 16 and mask
  // 0xff, so 0x804020 yields 128; the five-bit mask 0xf800 turns 31 into 255 and 16 into 131. A
  // zero mask yields 0 without dividing by zero.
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
    // Steps by bytes_per_line, since rows may be padded; the pointer is read through only when
    // direct holds.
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

void write_png(ScreenImage& shot, const std::filesystem::path& png) {
  // An empty path means the caller wants just the pixels.
  if (png.empty()) return;
  std::filesystem::create_directories(png.parent_path());
  // The pixbuf borrows the pixels without copying them, so shot must outlive it. The row stride is
  // width * 3 because read_area packs rows without padding.
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_data(shot.rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, shot.width,
                               shot.height, shot.width * 3, nullptr, nullptr);
  if (pixbuf != nullptr) {
    // Saving is best effort: an error is not reported, and the caller still gets its image.
    gdk_pixbuf_save(pixbuf, png.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
  }
}

// An unshaped window yields one rectangle covering it, while an empty region yields an empty list;
// for ShapeInput that means clicks pass through.
std::vector<ScreenArea> shape_rectangles(Display* d, Window w, int kind) {
  std::vector<ScreenArea> out;
  int count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(d, w, kind, &count, &ordering);
  for (int i = 0; i < count; ++i) {
    out.push_back({rects[i].x, rects[i].y, rects[i].width, rects[i].height});
  }
  if (rects != nullptr) XFree(rects);
  return out;
}

}  // namespace

Result<ScreenImage> read_window(Display* display, unsigned long window) {
  // Window 0 stands for the root, and thus the whole screen.
  if (window == 0) window = DefaultRootWindow(display);
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(display, window, &attrs)) return fail("no such window");
  // Starts at the inside corner, leaving the border out. Windows that overlap this one show up in
  // the pixels.
  return read_area(display, window, {0, 0, attrs.width, attrs.height});
}

Result<ScreenImage> capture_window(const std::string& display, unsigned long window,
                                   const std::filesystem::path& png) {
  DisplayPtr d = open_display(display);
  if (!d) return fail("cannot open display " + display);
  auto read = read_window(d.get(), window);
  if (read) write_png(*read, png);
  return read;
}

Result<ScreenImage> capture_area(const std::string& display, const ScreenArea& area,
                                 const std::filesystem::path& png) {
  DisplayPtr d = open_display(display);
  if (!d) return fail("cannot open display " + display);
  // Reading from the root takes the area in screen coordinates, with the windows there as they
  // appear on it.
  auto read = read_area(d.get(), DefaultRootWindow(d.get()), area);
  if (read) write_png(*read, png);
  return read;
}

Result<WindowShapes> window_shapes(const std::string& display, unsigned long window) {
  DisplayPtr d = open_display(display);
  if (!d) return fail("cannot open display " + display);
  int event_base = 0, error_base = 0;
  if (!XShapeQueryExtension(d.get(), &event_base, &error_base)) {
    return fail("the X server has no Shape extension");
  }
  Bool bounding = False, clip = False;
  int bx, by, cx, cy;
  unsigned bw, bh, cw, ch;
  // Serves to learn whether the window exists and has a bounding shape; the extents themselves are
  // dropped in favour of the exact rectangles below.
  if (!XShapeQueryExtents(d.get(), window, &bounding, &bx, &by, &bw, &bh, &clip, &cx, &cy, &cw,
                          &ch)) {
    return fail("no such window");
  }
  WindowShapes shapes;
  shapes.bounding_shaped = bounding == True;
  shapes.bounding = shape_rectangles(d.get(), window, ShapeBounding);
  shapes.input = shape_rectangles(d.get(), window, ShapeInput);
  return shapes;
}

Result<std::unique_ptr<PlainWindow>> PlainWindow::open(const std::string& display,
                                                       const ScreenArea& area,
                                                       std::array<uint8_t, 3> colour) {
  // Owned from the start, so an early failure return also closes the connection.
  std::unique_ptr<PlainWindow> w(new PlainWindow());
  w->display_ = open_display(display);
  Display* d = w->display_.get();
  if (!d) return fail("cannot open display " + display);
  const int screen = DefaultScreen(d);
  XColor c{};
  // X channels have 16 bits; 257 maps the range exactly, 255 to 65535 and 128 to 32896.
  c.red = static_cast<unsigned short>(colour[0] * 257);
  c.green = static_cast<unsigned short>(colour[1] * 257);
  c.blue = static_cast<unsigned short>(colour[2] * 257);
  c.flags = DoRed | DoGreen | DoBlue;
  if (!XAllocColor(d, DefaultColormap(d, screen), &c)) return fail("cannot allocate the colour");
  XSetWindowAttributes attrs{};
  attrs.background_pixel = c.pixel;
  // Keeps the window manager from moving, framing or restacking the window, so it stays at the
  // given area.
  attrs.override_redirect = True;
  attrs.event_mask = ButtonPressMask;
  w->window_ =
      XCreateWindow(d, RootWindow(d, screen), area.x, area.y, static_cast<unsigned>(area.width),
                    static_cast<unsigned>(area.height), 0, CopyFromParent, InputOutput,
                    CopyFromParent, CWBackPixel | CWOverrideRedirect | CWEventMask, &attrs);
  XMapWindow(d, w->window_);
  // Goes to the bottom of the stack, so windows already there lie above it.
  XLowerWindow(d, w->window_);
  // Once this returns, the server has handled the creation and mapping, so other connections can
  // see the window.
  XSync(d, False);
  return w;
}

PlainWindow::~PlainWindow() {
  if (display_ && window_ != 0) {
    // Runs in the destructor body because display_, a member, closes the connection only
    // afterwards.
    XDestroyWindow(display_.get(), window_);
    XSync(display_.get(), False);
  }
}

// Takes in whatever has arrived, without waiting, and returns the running total of left-button
// presses since opening. A click made just before may need another call to be counted.
int PlainWindow::clicks() {
  Display* d = display_.get();
  while (XPending(d) > 0) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == ButtonPress && e.xbutton.button == Button1) ++clicks_;
  }
  return clicks_;
}

}  // namespace tv::test
