#pragma once
// A decoded picture: 8-bit RGBA pixels (straight alpha, rows top to bottom), a scale factor
// (pixels per point) and an orientation telling how the stored pixels must be turned to stand
// upright. Images are immutable once made and cheap to copy (the pixels are shared).

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/geometry.h"

namespace platform {

// Up: as stored. Down: turned half a turn. Left: the stored pixels must be turned a quarter
// anticlockwise to stand upright (EXIF 8). Right: a quarter clockwise (EXIF 6; a phone's
// portrait photo stored in landscape).
enum class ImageOrientation : int { Up = 0, Down = 1, Left = 2, Right = 3 };

// What is derived from an image's pixels on first use (a drawing surface, see image_cairo.h),
// shared by every image that shares the pixels.
struct ImageAttachments {
  std::mutex mutex;
  std::shared_ptr<void> cairoSurface;
};

class Image {
 public:
  // width * height * 4 bytes of RGBA; returns nullptr when the sizes do not match.
  static std::shared_ptr<const Image> make(int pixelWidth, int pixelHeight,
                                           std::vector<std::uint8_t> rgba, double scale = 1.0,
                                           ImageOrientation orientation = ImageOrientation::Up);
  // Wraps pixels owned elsewhere; `keepAlive` is released when the image no longer needs them
  // (the pipeline's read-back keeps its framebuffer locked this way).
  static std::shared_ptr<const Image> wrap(int pixelWidth, int pixelHeight,
                                           const std::uint8_t* rgba, std::size_t bytesPerRow,
                                           std::shared_ptr<void> keepAlive, double scale = 1.0,
                                           ImageOrientation orientation = ImageOrientation::Up);

  int pixelWidth() const { return width_; }
  int pixelHeight() const { return height_; }
  std::size_t bytesPerRow() const { return bytesPerRow_; }
  const std::uint8_t* pixels() const { return pixels_; }
  const std::uint8_t* row(int y) const {
    return pixels_ + static_cast<std::size_t>(y) * bytesPerRow_;
  }
  double scale() const { return scale_; }
  ImageOrientation orientation() const { return orientation_; }
  // Size in points, upright: pixel size over scale, width and height swapped for Left/Right.
  Size size() const;

  // A copy with the same pixels and another orientation or scale.
  std::shared_ptr<const Image> withOrientation(ImageOrientation orientation) const;
  std::shared_ptr<const Image> withScale(double scale) const;
  // The pixels turned upright (orientation Up), as new pixels.
  std::shared_ptr<const Image> uprightCopy() const;

  ImageAttachments& attachments() const { return *attachments_; }

 private:
  Image() = default;
  int width_ = 0;
  int height_ = 0;
  std::size_t bytesPerRow_ = 0;
  const std::uint8_t* pixels_ = nullptr;
  std::shared_ptr<void> storage_;
  double scale_ = 1.0;
  ImageOrientation orientation_ = ImageOrientation::Up;
  std::shared_ptr<ImageAttachments> attachments_;
};

using ImagePtr = std::shared_ptr<const Image>;

}  // namespace platform
