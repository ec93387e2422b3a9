#pragma once
// An off-screen drawing context that ends in an image, like the platform's image context:
//
//   auto context = ImageContext::begin({112.5, 150}, /*opaque*/ false, /*scale*/ 1);
//   context->drawImage(photo, Rect::make(0, 0, 112.5, 150));
//   ImagePtr thumbnail = context->takeImage();
//   context->end();  // or let it go
//
// Coordinates are points; the pixel size is the point size times the scale, rounded up (so
// 112.5 x 150 points at scale 1 is 113 x 150 pixels, its last column half covered). An opaque
// context starts black, the other kind transparent. One context belongs to one thread at a time;
// separate contexts may be used on separate threads.

#include <cairo.h>

#include <memory>

#include "platform/base/geometry.h"
#include "platform/image/image.h"
#include "platform/image/image_codec.h"

namespace platform {

class ImageContext {
 public:
  // `scale` 0 means the main screen's scale factor. nullptr (and a log line) for an empty,
  // non-finite or oversized request.
  static std::unique_ptr<ImageContext> begin(Size points, bool opaque, double scale = 0);
  ~ImageContext();
  ImageContext(const ImageContext&) = delete;
  ImageContext& operator=(const ImageContext&) = delete;

  Size size() const { return size_; }
  double scale() const { return scale_; }
  PixelSize pixelSize() const { return pixels_; }
  bool isOpaque() const { return opaque_; }

  // Draws the image upright (its orientation applied), stretched over `rect`.
  void drawImage(const ImagePtr& image, Rect rect, double alpha = 1.0);
  // Paints the colour (components 0..1, straight alpha) over what is there.
  void fillRect(Rect rect, double red, double green, double blue, double alpha = 1.0);
  // The Cairo context, in points, for any other drawing; nullptr after end().
  cairo_t* cairo() const { return cr_; }

  // What has been drawn so far, at the context's scale, orientation Up; nullptr after end().
  ImagePtr takeImage() const;
  // Releases the drawing surface; the context draws nothing afterwards.
  void end();

 private:
  ImageContext() = default;
  Size size_;
  double scale_ = 1;
  PixelSize pixels_;
  bool opaque_ = false;
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
};

// The image drawn into a new transparent context of `points` at `scale` (0: the main
// screen's), filling it; nullptr for a missing image or an impossible size.
ImagePtr scaleImage(const ImagePtr& image, Size points, double scale = 0);

}  // namespace platform
