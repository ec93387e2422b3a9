#pragma once
// Cairo and Pango drawing: images, text, rounded paths, and the rendering of a view tree into
// one surface at the screen's pixel size.

#include <cairo.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/image/image.h"
#include "platform/ui/view.h"

namespace platform {

// An owned Cairo surface.
struct SurfaceDeleter {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;

// Upright size in points of an image (pixel size over scale, turned for Left/Right).
Size imagePointSize(const Image& image);

// The image's stored pixels as a premultiplied ARGB32 surface (not turned upright); cached
// while the image lives.
cairo_surface_t* cachedSurfaceForImage(const ImagePtr& image);
// Straight RGBA rows -> a new premultiplied ARGB32 surface, and back.
// Content that changes away from the main thread (a camera's pictures) says so here; the window
// redraws when the count has moved.
void setNeedsDisplay();
std::uint64_t displayChanges();

SurfacePtr surfaceFromRGBA(int width, int height, const std::uint8_t* rgba, std::size_t stride);
std::vector<std::uint8_t> rgbaFromSurface(cairo_surface_t* surface);

// Draws the image upright, stretched over `rect`.
void drawImageInRect(cairo_t* cr, const ImagePtr& image, Rect rect, double alpha = 1.0);
// The rectangle an image of `imageSize` takes in `bounds` under a content mode.
Rect contentRect(ContentMode mode, Size imageSize, Rect bounds);
void drawPixelBuffer(cairo_t* cr, const PixelBuffer& pixels, ContentMode mode, Rect bounds);

void roundedRectPath(cairo_t* cr, Rect rect, double radius);
void setSourceColor(cairo_t* cr, Color c, double alphaFactor = 1.0);

// Text with Pango; `maxLines` 0 means as many lines as the height allows (wrapping on words).
// `outline`: a colour drawn around the letters first.
void drawText(cairo_t* cr, const std::string& text, const Font& font, Color color, Rect rect,
              TextAlignment alignment, int maxLines = 1, bool centerVertically = true,
              std::optional<Color> outline = std::nullopt);
Size measureText(const std::string& text, const Font& font, double maxWidth = -1, int maxLines = 1);

// Renders `root` (its frame origin at the surface's top-left) into an ARGB32 surface of
// `pointSize` × `scale` pixels, over `clearColor`: `reuse` when it has that size, else a new one.
SurfacePtr renderViewTree(View& root, Size pointSize, double scale,
                          Color clearColor = Color::black(), SurfacePtr reuse = {});
void renderViewTreeInto(cairo_t* cr, View& root);
// Writes a surface as PNG; false and a log line when it cannot.
bool writeSurfacePng(cairo_surface_t* surface, const std::string& path);

}  // namespace platform
