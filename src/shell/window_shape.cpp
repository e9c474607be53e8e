#include "shell/window_shape.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"

// Last: Xlib's macros (Status, None, Bool) would clash with the headers above.
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

namespace tv::shell {
namespace {

constexpr const char* kStateKey = "tellanvoss-page-shape";
// A snapshot fails, or comes back blank, while the web engine does not yet
// know that a view has just been shown (and while its page process is being
// replaced): it is asked again a little later, for a while.
constexpr guint kRetryMs = 100;
constexpr int kRetries = 50;

struct SurfaceFree {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};

// What one window keeps. The window and its view are borrowed:
// the signal handlers that reach this are disconnected when the window is
// destroyed, and pending answers hold it weakly.
struct PageShape : std::enable_shared_from_this<PageShape> {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  guint retry_source = 0;
  bool taking = false;  // a snapshot is on its way
  bool again = false;   // and the page changed after it was asked for
  bool gone = false;    // the window has been destroyed
  int failures = 0;
  RegionPtr current;  // the shape set; none: the window is not shaped
};

using Holder = std::shared_ptr<PageShape>;

void take_shape(PageShape& s);

// Gives the window's X window both shapes, or none. Set on the X window
// itself rather than through GDK: GDK folds a toplevel's shape into its own
// clip bookkeeping and, once the shape has been removed, does not send a new
// bounding shape to the server.
void apply_shape(GtkWidget* window, const cairo_region_t* region) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk)) return;
  Display* display = GDK_WINDOW_XDISPLAY(gdk);
  const ::Window xid = GDK_WINDOW_XID(gdk);
  const int scale = std::max(1, gdk_window_get_scale_factor(gdk));
  std::vector<XRectangle> rects;
  if (region != nullptr) {
    const int count = cairo_region_num_rectangles(region);
    rects.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      cairo_rectangle_int_t r;
      cairo_region_get_rectangle(region, i, &r);
      rects.push_back({static_cast<short>(r.x * scale), static_cast<short>(r.y * scale),
                       static_cast<unsigned short>(r.width * scale),
                       static_cast<unsigned short>(r.height * scale)});
    }
  }
  for (const int kind : {ShapeBounding, ShapeInput}) {
    if (region == nullptr) {
      XShapeCombineMask(display, xid, kind, 0, 0, None, ShapeSet);
    } else {
      XShapeCombineRectangles(display, xid, kind, 0, 0, rects.data(),
                              static_cast<int>(rects.size()), ShapeSet, YXBanded);
    }
  }
}

// Sets both shapes; `region` none removes them.
void set_shape(PageShape& s, RegionPtr region) {
  const bool same = region && s.current ? cairo_region_equal(region.get(), s.current.get())
                                        : !region && !s.current;
  if (same) return;
  apply_shape(s.window, region.get());
  s.current = std::move(region);
}

gboolean retry(gpointer data) {
  auto s = static_cast<std::weak_ptr<PageShape>*>(data)->lock();
  if (s && !s->gone) {
    s->retry_source = 0;
    take_shape(*s);
  }
  return G_SOURCE_REMOVE;
}

void snapshot_failed(PageShape& s, const std::string& why) {
  if (++s.failures <= kRetries) {
    if (s.retry_source == 0) {
      s.retry_source = g_timeout_add_full(
          G_PRIORITY_DEFAULT, kRetryMs, retry,
          std::make_unique<std::weak_ptr<PageShape>>(s.weak_from_this()).release(), [](gpointer p) {
            std::unique_ptr<std::weak_ptr<PageShape>>(static_cast<std::weak_ptr<PageShape>*>(p));
          });
    }
    return;
  }
  s.failures = 0;
  // The window keeps the shape it has; the next change of the page tries
  // again.
  log_line("window shape: the page cannot be read (" + why + ")");
}

void snapshot_taken(GObject* source, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<std::weak_ptr<PageShape>> weak(
      static_cast<std::weak_ptr<PageShape>*>(data));
  GError* raw_error = nullptr;
  const std::unique_ptr<cairo_surface_t, SurfaceFree> image(
      webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &raw_error));
  const std::unique_ptr<GError, ErrorFree> error(raw_error);
  auto s = weak->lock();
  if (!s || s->gone) return;
  s->taking = false;
  if (!image) {
    snapshot_failed(*s, error ? error->message : "no snapshot");
    return;
  }
  RegionPtr region = opaque_region(image.get());
  // A view that has only just been shown can still be read as blank; a
  // window cut to that would vanish.
  if (cairo_region_is_empty(region.get())) {
    snapshot_failed(*s, "the page has drawn nothing");
    return;
  }
  int x = 0, y = 0;
  if (gtk_widget_translate_coordinates(GTK_WIDGET(s->view), s->window, 0, 0, &x, &y)) {
    cairo_region_translate(region.get(), x, y);
  }
  set_shape(*s, std::move(region));
  s->failures = 0;
  if (std::exchange(s->again, false)) take_shape(*s);
}

void take_shape(PageShape& s) {
  // A view that is not shown cannot be read; it is read when it is.
  if (!gtk_widget_get_mapped(s.window)) return;
  if (s.taking) {
    s.again = true;
    return;
  }
  s.taking = true;
  webkit_web_view_get_snapshot(
      s.view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND,
      nullptr, snapshot_taken,
      std::make_unique<std::weak_ptr<PageShape>>(s.weak_from_this()).release());
}

// A window's X window is made when it is realized: it gets the shape then.
void on_realize(GtkWidget*, gpointer data) {
  auto& s = *static_cast<PageShape*>(data);
  if (s.current) apply_shape(s.window, s.current.get());
}

gboolean on_map_event(GtkWidget*, GdkEvent*, gpointer data) {
  take_shape(*static_cast<PageShape*>(data));
  return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) take_shape(*static_cast<PageShape*>(data));
}

void on_destroy(GtkWidget*, gpointer data) {
  auto& s = *static_cast<PageShape*>(data);
  s.gone = true;
  g_signal_handlers_disconnect_by_data(s.view, &s);
  g_signal_handlers_disconnect_by_data(s.window, &s);
  if (s.retry_source != 0) g_source_remove(s.retry_source);
  s.retry_source = 0;
}

}  // namespace

RegionPtr opaque_region(cairo_surface_t* image, uint8_t min_alpha) {
  RegionPtr region(cairo_region_create());
  if (image == nullptr || cairo_surface_get_type(image) != CAIRO_SURFACE_TYPE_IMAGE ||
      cairo_image_surface_get_format(image) != CAIRO_FORMAT_ARGB32) {
    return region;
  }
  cairo_surface_flush(image);
  const unsigned char* data = cairo_image_surface_get_data(image);
  if (data == nullptr) return region;
  const int width = cairo_image_surface_get_width(image);
  const int height = cairo_image_surface_get_height(image);
  const int stride = cairo_image_surface_get_stride(image);
  double sx = 1, sy = 1;
  cairo_surface_get_device_scale(image, &sx, &sy);
  if (!(sx > 0)) sx = 1;
  if (!(sy > 0)) sy = 1;
  const auto opaque = [&](const unsigned char* row, int x) {
    uint32_t pixel;
    std::memcpy(&pixel, row + static_cast<size_t>(x) * 4, 4);
    return (pixel >> 24) >= min_alpha;
  };
  for (int y = 0; y < height; ++y) {
    const unsigned char* row = data + static_cast<size_t>(y) * stride;
    const int top = static_cast<int>(std::floor(y / sy));
    const int bottom = static_cast<int>(std::ceil((y + 1) / sy));
    for (int x = 0; x < width;) {
      while (x < width && !opaque(row, x)) ++x;
      const int start = x;
      while (x < width && opaque(row, x)) ++x;
      if (start == x) continue;
      const int left = static_cast<int>(std::floor(start / sx));
      const int right = static_cast<int>(std::ceil(x / sx));
      const cairo_rectangle_int_t run{left, top, right - left, bottom - top};
      cairo_region_union_rectangle(region.get(), &run);
    }
  }
  return region;
}

void follow_page_shape(GtkWidget* window, WebKitWebView* view) {
  auto s = std::make_shared<PageShape>();
  s->window = window;
  s->view = view;
  g_object_set_data_full(G_OBJECT(window), kStateKey, std::make_unique<Holder>(s).release(),
                         [](gpointer p) { std::unique_ptr<Holder>(static_cast<Holder*>(p)); });
  PageShape* raw = s.get();
  g_signal_connect_after(window, "realize", G_CALLBACK(on_realize), raw);
  g_signal_connect(window, "map-event", G_CALLBACK(on_map_event), raw);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), raw);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), raw);
  // The page is drawn over black, so that the web view paints every pixel
  // it redraws: over a transparent background it leaves what it drew before
  // wherever the page has become transparent or translucent since.
  const GdkRGBA black{0, 0, 0, 1};
  webkit_web_view_set_background_color(view, &black);
  // No shape yet: until the page's drawing has first been read (once the
  // window is shown) the window is whole, since a window cut to nothing
  // would be invisible for as long as that takes.
}

void page_drawing_changed(GtkWidget* window) {
  auto* holder = static_cast<Holder*>(g_object_get_data(G_OBJECT(window), kStateKey));
  if (holder != nullptr && *holder) take_shape(**holder);
}

}  // namespace tv::shell
