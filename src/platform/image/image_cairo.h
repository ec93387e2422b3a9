#pragma once
// Bridges between our images and Cairo, for the drawing context here and for the UI layer.
//
// Cairo keeps pixels as native-endian 32-bit words with premultiplied alpha (ARGB32; RGB24 for
// opaque surfaces); our images keep straight-alpha RGBA bytes. The conversions below round
// both ways, so a colour survives a round trip to within one step per channel (exactly when
// opaque). Surfaces hold the image's pixels as stored; drawImageInRect turns them upright.

#include <cairo.h>

#include <memory>

#include "platform/base/geometry.h"
#include "platform/image/image.h"

namespace platform {

struct CairoSurfaceRelease {
  void operator()(cairo_surface_t* surface) const {
    if (surface) cairo_surface_destroy(surface);
  }
};
using CairoSurfacePtr = std::unique_ptr<cairo_surface_t, CairoSurfaceRelease>;

// A new ARGB32 image surface with the image's stored pixels (no orientation applied), one
// device pixel per image pixel. nullptr when Cairo cannot make it.
CairoSurfacePtr cairoSurfaceFromImage(const Image& image);

// The same surface, made once for the image's pixels and kept with them, so drawing an image
// every frame costs no conversion. Returns a new reference; never draw into it.
CairoSurfacePtr cachedCairoSurface(const Image& image);

// An image from an ARGB32 or RGB24 image surface (flushed first; RGB24 gives opaque pixels).
// nullptr for an error surface or another format.
ImagePtr imageFromCairoSurface(cairo_surface_t* surface, double scale = 1.0,
                               ImageOrientation orientation = ImageOrientation::Up);

// Draws the image upright (its orientation applied) stretched over `rect` in `cr`'s user
// space, with good filtering (box-filtered when shrinking), multiplied by `alpha`. Edges are
// padded rather than faded. Nothing is drawn for an empty rect. With `keepSurface` the converted
// pixels stay with the image (cachedCairoSurface; right for what is drawn again and again);
// without it a one-off draw converts into a temporary surface unless one is kept already.
void drawImageInRect(cairo_t* cr, const Image& image, Rect rect, double alpha = 1.0,
                     bool keepSurface = true);

// Maps the stored pixel grid onto the upright one (pixel units), for callers that draw with
// their own pattern.
cairo_matrix_t uprightMatrix(const Image& image);

}  // namespace platform
