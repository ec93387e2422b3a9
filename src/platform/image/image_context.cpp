/*
 * Implements ImageContext. begin checks the requested point size and scale against the full-size
 * limits, creates a Cairo surface of the rounded-up pixel size, and scales its Cairo context so
 * that drawing happens in points. drawImage and fillRect draw through that context, and takeImage
 * turns the surface into an image at the context's scale. After end releases both, drawing does
 * nothing and takeImage gives nullptr. scaleImage chains these steps.
 */
#include "platform/image/image_context.h"

#include <cmath>

#include "platform/base/device.h"
#include "platform/base/log.h"
#include "platform/image/image_cairo.h"

namespace platform {

namespace {
// Pixel sizes round up; the small allowance keeps 150.0000001 from becoming 151.
int pixelsFor(double points, double scale) {
  // Example: 100 points at scale 1.5 gives ceil(149.999999), which is 150.
  return static_cast<int>(std::ceil(points * scale - 1e-6));
}
}  // namespace

std::unique_ptr<ImageContext> ImageContext::begin(Size points, bool opaque, double scale) {
  // The substitution comes before the checks, so a non-positive or non-finite screen scale is
  // refused too.
  if (scale == 0) scale = Device::mainScreenScale();
  if (!std::isfinite(points.width) || !std::isfinite(points.height) || !std::isfinite(scale) ||
      points.width <= 0 || points.height <= 0 || scale <= 0) {
    log("Image context refused: size %.3fx%.3f at scale %.3f", points.width, points.height, scale);
    return nullptr;
  }
  const double w = points.width * scale, h = points.height * scale;
  // The limits are checked in doubles, before any int conversion. For example, 15000x15000 is
  // refused: each side is under 16384, but the area of 225M exceeds kMaxImagePixels.
  if (w > kMaxImageSide || h > kMaxImageSide || w * h > double(kMaxImagePixels)) {
    log("Image context refused: size %.3fx%.3f at scale %.3f", points.width, points.height, scale);
    return nullptr;
  }
  std::unique_ptr<ImageContext> context(new ImageContext());
  context->size_ = points;
  context->scale_ = scale;
  // A tiny positive size can round to 0 pixels, so each side is kept at 1 or more.
  context->pixels_ = {std::max(1, pixelsFor(points.width, scale)),
                      std::max(1, pixelsFor(points.height, scale))};
  context->opaque_ = opaque;
  context->surface_ = cairo_image_surface_create(opaque ? CAIRO_FORMAT_RGB24 : CAIRO_FORMAT_ARGB32,
                                                 context->pixels_.width, context->pixels_.height);
  if (cairo_surface_status(context->surface_) != CAIRO_STATUS_SUCCESS) {
    log("Image context refused: %@",
        cairo_status_to_string(cairo_surface_status(context->surface_)));
    // The unique_ptr's destructor calls end(), which destroys the surface; cr_ is still null.
    return nullptr;  // the destructor releases the error surface
  }
  context->cr_ = cairo_create(context->surface_);
  cairo_scale(context->cr_, scale, scale);
  return context;
}

ImageContext::~ImageContext() {
  end();
}

void ImageContext::end() {
  if (cr_) cairo_destroy(cr_);
  if (surface_) cairo_surface_destroy(surface_);
  cr_ = nullptr;
  surface_ = nullptr;
}

void ImageContext::drawImage(const ImagePtr& image, Rect rect, double alpha) {
  if (!cr_ || !image) return;
  // Usually a one-off (a thumbnail, a scaled photo): do not keep a second copy of a big photo.
  drawImageInRect(cr_, *image, rect, alpha, /*keepSurface*/ false);
}

void ImageContext::fillRect(Rect rect, double red, double green, double blue, double alpha) {
  if (!cr_) return;
  // save/restore keeps this colour from becoming the source for later drawing through cairo().
  cairo_save(cr_);
  cairo_set_source_rgba(cr_, red, green, blue, alpha);
  cairo_rectangle(cr_, rect.origin.x, rect.origin.y, rect.size.width, rect.size.height);
  cairo_fill(cr_);
  cairo_restore(cr_);
}

ImagePtr ImageContext::takeImage() const {
  if (!surface_) return nullptr;
  return imageFromCairoSurface(surface_, scale_);
}

ImagePtr scaleImage(const ImagePtr& image, Size points, double scale) {
  if (!image) return nullptr;
  auto context = ImageContext::begin(points, false, scale);
  if (!context) return nullptr;
  // The rectangle covers the whole context, so the image is stretched to exactly `points`.
  context->drawImage(image, Rect{{0, 0}, points});
  return context->takeImage();
}

}  // namespace platform
