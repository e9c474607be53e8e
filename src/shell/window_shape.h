// A transparent window cut to what its page draws.
//
// The web view, drawing without the GPU, paints each change of its page over
// what it drew before: where the page has become transparent or translucent
// (an earlier, wider pill; the text of an earlier state under a translucent
// pill) the old pixels stay. On a screen without a compositing manager the
// X server also shows the window's transparent pixels as black. So the page
// is drawn over opaque black, which makes every repainted pixel new, and the
// window's bounding and input shapes (X Shape) are the page's opaque pixels,
// read from the page's own snapshot after every change: outside them the
// windows beneath show through and take the clicks, with or without a
// compositing manager.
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
// background is far above it, its soft drop shadow below it.
constexpr uint8_t kOpaqueAlpha = 128;

// The pixels of an ARGB32 image with at least `min_alpha`, as a region in
// the image's logical pixels (its device scale undone; a pixel that is
// partly covered counts whole).
RegionPtr opaque_region(cairo_surface_t* image, uint8_t min_alpha = kOpaqueAlpha);

// Lets `window`, a toplevel with a transparent visual that shows `view`,
// follow its page's drawing. Until the first snapshot of the shown page has
// been read the window is whole. What this keeps lives as long as the
// window.
void follow_page_shape(GtkWidget* window, WebKitWebView* view);

// The page in `window` may now draw something else (an event has been
// handed to it): its shape is read again. Nothing for a window that does
// not follow its page.
void page_drawing_changed(GtkWidget* window);

}  // namespace tv::shell
