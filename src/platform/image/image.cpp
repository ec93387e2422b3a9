/*
 * Builds and transforms immutable RGBA images. make takes ownership of a tightly packed byte
 * vector and points pixels_ into it, while wrap points at rows held elsewhere and keeps keepAlive
 * so they outlive the image; both return nullptr for non-positive sizes or scales. withOrientation
 * and withScale copy the object itself, so each copy shares its source's pixel storage and
 * attachments block. uprightCopy writes fresh pixels and passes them through make, so the result
 * has attachments of its own.
 */
#include "platform/image/image.h"

#include <cstring>

namespace platform {

namespace {
// Left and Right are the quarter turns, the only orientations whose upright shape swaps width and
// height.
bool turnsSideways(ImageOrientation orientation) {
  return orientation == ImageOrientation::Left || orientation == ImageOrientation::Right;
}
}  // namespace

ImagePtr Image::make(int pixelWidth, int pixelHeight, std::vector<std::uint8_t> rgba, double scale,
                     ImageOrientation orientation) {
  // Written as !(scale > 0) so that NaN is rejected too, which scale <= 0 would let through.
  if (pixelWidth <= 0 || pixelHeight <= 0 || !(scale > 0)) return nullptr;
  const std::size_t bytesPerRow = static_cast<std::size_t>(pixelWidth) * 4;
  // Rows here carry no padding, so the vector must hold exactly width * 4 * height bytes; a 3x2
  // picture needs 24.
  if (rgba.size() != bytesPerRow * static_cast<std::size_t>(pixelHeight)) return nullptr;
  // The vector moves into shared storage so copies keep it alive; pixels_ is taken from the
  // storage's buffer after the move.
  auto storage = std::make_shared<std::vector<std::uint8_t>>(std::move(rgba));
  // Built with new because the constructor is private, which make_shared cannot reach.
  std::shared_ptr<Image> image(new Image());
  image->width_ = pixelWidth;
  image->height_ = pixelHeight;
  image->bytesPerRow_ = bytesPerRow;
  image->pixels_ = storage->data();
  image->storage_ = storage;
  image->scale_ = scale;
  image->orientation_ = orientation;
  // A fresh attachments block, so surfaces derived from these pixels are never shared with an
  // unrelated image.
  image->attachments_ = std::make_shared<ImageAttachments>();
  return image;
}

ImagePtr Image::wrap(int pixelWidth, int pixelHeight, const std::uint8_t* rgba,
                     std::size_t bytesPerRow, std::shared_ptr<void> keepAlive, double scale,
                     ImageOrientation orientation) {
  if (pixelWidth <= 0 || pixelHeight <= 0 || !rgba || !(scale > 0)) return nullptr;
  // Rows may be padded past 4 bytes per pixel, but never shorter.
  if (bytesPerRow < static_cast<std::size_t>(pixelWidth) * 4) return nullptr;
  std::shared_ptr<Image> image(new Image());
  image->width_ = pixelWidth;
  image->height_ = pixelHeight;
  image->bytesPerRow_ = bytesPerRow;
  image->pixels_ = rgba;
  image->storage_ = std::move(keepAlive);
  image->scale_ = scale;
  image->orientation_ = orientation;
  image->attachments_ = std::make_shared<ImageAttachments>();
  return image;
}

Size Image::size() const {
  // A 400x300 pixel image at scale 2 with orientation Right gives 150 by 200 points.
  const double w = width_ / scale_, h = height_ / scale_;
  return turnsSideways(orientation_) ? Size{h, w} : Size{w, h};
}

ImagePtr Image::withOrientation(ImageOrientation orientation) const {
  // The implicit copy copies the shared pointers, so pixels and attachments are shared rather than
  // duplicated.
  std::shared_ptr<Image> copy(new Image(*this));
  copy->orientation_ = orientation;
  return copy;
}

ImagePtr Image::withScale(double scale) const {
  if (!(scale > 0)) return nullptr;
  std::shared_ptr<Image> copy(new Image(*this));
  copy->scale_ = scale;
  return copy;
}

ImagePtr Image::uprightCopy() const {
  const bool sideways = turnsSideways(orientation_);
  const int outW = sideways ? height_ : width_;
  const int outH = sideways ? width_ : height_;
  // outW by outH is the upright shape, packed with no row padding.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(outW) * outH * 4);
  for (int y = 0; y < outH; ++y) {
    std::uint8_t* dst = out.data() + static_cast<std::size_t>(y) * outW * 4;
    // An Up image only drops any row padding, so whole rows are copied.
    if (orientation_ == ImageOrientation::Up) {
      std::memcpy(dst, row(y), static_cast<std::size_t>(outW) * 4);
      continue;
    }
    for (int x = 0; x < outW; ++x) {
      int sx = x, sy = y;
      switch (orientation_) {
        case ImageOrientation::Up:
          break;
        case ImageOrientation::Down:
          sx = width_ - 1 - x;
          sy = height_ - 1 - y;
          break;
        case ImageOrientation::Right:  // stored pixels turned a quarter clockwise to stand up
          // For stored 3x2, upright pixel (0,0) reads stored (0,1), the bottom-left, which a
          // clockwise quarter turn brings to the top-left.
          sx = y;
          sy = height_ - 1 - x;
          break;
        case ImageOrientation::Left:  // a quarter anticlockwise
          sx = width_ - 1 - y;
          sy = x;
          break;
      }
      std::memcpy(dst + static_cast<std::size_t>(x) * 4, row(sy) + static_cast<std::size_t>(sx) * 4,
                  4);
    }
  }
  // The result is marked Up so the turn is not applied a second time when drawn; the scale carries
  // over.
  return make(outW, outH, std::move(out), scale_, ImageOrientation::Up);
}

}  // namespace platform
