// A transparent window on a screen without a compositing manager.
//
// There the X server shows an ARGB window's pixel values as they are: what
// the page leaves transparent is black, and what the page stops painting
// (an earlier, wider pill) stays on the screen. So on such a screen the
// window is cut to what its page draws: its bounding and input shapes (X
// Shape) become the page's opaque pixels, read from the page's own snapshot.
// Outside them the windows beneath show through and take the clicks. On a
// composited screen the window has no shape at all; a compositing manager
// that starts or stops while the program runs is followed.
//
// GUI thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <memory>

namespace tv::shell {

struct RegionFree {
  void operator()(cairo_region_t* region) const { cairo_region_destroy(region); }
};
using RegionPtr = std::unique_ptr<cairo_region_t, RegionFree>;

// The opaque pixels of a page: alpha at least this (of 255). The pill's own
// background is far above it, its drop shadow (which no screen without a
// compositor can blend) below it.
constexpr uint8_t kOpaqueAlpha = 128;

// The pixels of an ARGB32 image with at least `min_alpha`, as a region in
// the image's logical pixels (its device scale undone; a pixel that is
// partly covered counts whole).
RegionPtr opaque_region(cairo_surface_t* image, uint8_t min_alpha = kOpaqueAlpha);

// Lets `window`, a toplevel that shows `view` over a transparent
// background, follow its page's drawing while the screen is not composited.
// Until the first snapshot of the shown page has been read the window is
// whole. What this keeps lives as long as the window.
void follow_page_shape(GtkWidget* window, WebKitWebView* view);

// The page in `window` may now draw something else (an event has been
// handed to it): its shape is read again. Nothing for a window that does
// not follow its page.
void page_drawing_changed(GtkWidget* window);

}  // namespace tv::shell
