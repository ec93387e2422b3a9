/*
 * Converts between straight-alpha RGBA images and Cairo's premultiplied ARGB32 surfaces, and draws
 * images into a Cairo context. cachedCairoSurface keeps one full-size surface in the image's
 * attachments under their mutex, so images sharing the same pixels convert them once.
 * drawImageInRect chooses a surface (the kept one, a box-reduced one when the picture shrinks to
 * half or less, or a temporary full one), then composes translate, scale and uprightMatrix so the
 * stored pixel grid lands upright in the rect. imageFromCairoSurface runs the other way, undoing
 * premultiplication into a new image.
 */
#include "platform/image/image_cairo.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace platform {

namespace {

inline std::uint32_t premultiply(std::uint32_t c, std::uint32_t a) {
  // Adding 128 and then t >> 8 rounds c * a / 255 for byte inputs; with c = 200 and a = 128, t =
  // 25728 and (25728 + 100) >> 8 = 100, against 100.4 exact.
  const std::uint32_t t = c * a + 128;
  return (t + (t >> 8)) >> 8;  // c * a / 255, rounded
}

// The image made `factor` times smaller in both directions, each pixel the mean of its block
// (premultiplied; the blocks of the last row and column may be partial), as a Cairo surface. For
// drawing an image much smaller than it is: Cairo's own filter then reads a few pixels per pixel
// drawn instead of the whole image.
CairoSurfacePtr reducedCairoSurface(const Image& image, int factor) {
  const int w = image.pixelWidth(), h = image.pixelHeight();
  // Rounds up so a partial last block still gets a pixel; w = 10 with factor 4 gives rw = 3.
  const int rw = (w + factor - 1) / factor, rh = (h + factor - 1) / factor;
  CairoSurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, rw, rh));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  // Flushing before writing into the surface's memory and marking it dirty afterwards is the order
  // Cairo requires for direct access.
  cairo_surface_flush(surface.get());
  unsigned char* data = cairo_image_surface_get_data(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  // Four running channel totals per output column for the current band of rows, cleared for each
  // output row; even a 4096x4096 block of 255s sums to 4278190080, which fits 32 bits.
  std::vector<std::uint32_t> sums(std::size_t(rw) * 4);
  for (int oy = 0; oy < rh; ++oy) {
    std::fill(sums.begin(), sums.end(), 0u);
    const int y0 = oy * factor, y1 = std::min(h, y0 + factor);
    for (int y = y0; y < y1; ++y) {
      const std::uint8_t* src = image.row(y);
      for (int ox = 0; ox < rw; ++ox) {
        std::uint32_t r = 0, g = 0, b = 0, a = 0;
        const int x1 = std::min(w, (ox + 1) * factor);
        for (int x = ox * factor; x < x1; ++x) {
          const std::uint8_t* p = src + std::size_t(x) * 4;
          const std::uint32_t alpha = p[3];
          // Opaque pixels are already premultiplied, so the arithmetic is skipped.
          if (alpha == 255) {
            r += p[0], g += p[1], b += p[2];
          } else {
            r += premultiply(p[0], alpha), g += premultiply(p[1], alpha),
                b += premultiply(p[2], alpha);
          }
          a += alpha;
        }
        std::uint32_t* sum = sums.data() + std::size_t(ox) * 4;
        sum[0] += r, sum[1] += g, sum[2] += b, sum[3] += a;
      }
    }
    auto* dst = reinterpret_cast<std::uint32_t*>(data + std::size_t(oy) * stride);
    for (int ox = 0; ox < rw; ++ox) {
      // Pixels in this block, fewer at the right and bottom edges; with w = 10 and factor 4 the
      // last column covers x 8 and 9, so it is 2 wide.
      const std::uint32_t count =
          std::uint32_t(std::min(w, (ox + 1) * factor) - ox * factor) * std::uint32_t(y1 - y0);
      const std::uint32_t* sum = sums.data() + std::size_t(ox) * 4;
      auto mean = [&](int c) { return (sum[c] + count / 2) / count; };
      // Alpha goes in the top byte of the native-endian word, red, green and blue below it.
      dst[ox] = mean(3) << 24 | mean(0) << 16 | mean(1) << 8 | mean(2);
    }
  }
  cairo_surface_mark_dirty(surface.get());
  return surface;
}

}  // namespace

CairoSurfacePtr cairoSurfaceFromImage(const Image& image) {
  const int w = image.pixelWidth(), h = image.pixelHeight();
  CairoSurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h));
  // An error surface is dropped and nullptr returned, so callers need check only for null.
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  cairo_surface_flush(surface.get());
  unsigned char* data = cairo_image_surface_get_data(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* src = image.row(y);
    auto* dst = reinterpret_cast<std::uint32_t*>(data + std::size_t(y) * stride);
    for (int x = 0; x < w; ++x, src += 4) {
      const std::uint32_t a = src[3];
      std::uint32_t r = src[0], g = src[1], b = src[2];
      if (a != 255) r = premultiply(r, a), g = premultiply(g, a), b = premultiply(b, a);
      dst[x] = a << 24 | r << 16 | g << 8 | b;
    }
  }
  cairo_surface_mark_dirty(surface.get());
  return surface;
}

CairoSurfacePtr cachedCairoSurface(const Image& image) {
  ImageAttachments& attachments = image.attachments();
  std::lock_guard lock(attachments.mutex);
  // Made under the lock, so two threads drawing the same image convert it once; a failed
  // conversion leaves the slot empty for a later attempt.
  if (!attachments.cairoSurface) {
    CairoSurfacePtr made = cairoSurfaceFromImage(image);
    if (!made) return nullptr;
    // Ownership moves into a type-erased shared_ptr whose deleter drops Cairo's reference when the
    // attachments go.
    attachments.cairoSurface = std::shared_ptr<void>(made.release(), [](void* surface) {
      cairo_surface_destroy(static_cast<cairo_surface_t*>(surface));
    });
  }
  // Each caller gets a reference of its own, so its surface stays valid whatever happens to the
  // attachments afterwards.
  return CairoSurfacePtr(
      cairo_surface_reference(static_cast<cairo_surface_t*>(attachments.cairoSurface.get())));
}

ImagePtr imageFromCairoSurface(cairo_surface_t* surface, double scale,
                               ImageOrientation orientation) {
  if (!surface || cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS ||
      cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE)
    return nullptr;
  const cairo_format_t format = cairo_image_surface_get_format(surface);
  // Other formats, such as A8 or RGB16_565, do not hold 32-bit ARGB words and are refused.
  if (format != CAIRO_FORMAT_ARGB32 && format != CAIRO_FORMAT_RGB24) return nullptr;
  cairo_surface_flush(surface);
  const int w = cairo_image_surface_get_width(surface), h = cairo_image_surface_get_height(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  if (!data || w <= 0 || h <= 0) return nullptr;
  std::vector<std::uint8_t> rgba(std::size_t(w) * h * 4);
  const bool opaque = format == CAIRO_FORMAT_RGB24;
  for (int y = 0; y < h; ++y) {
    const auto* src = reinterpret_cast<const std::uint32_t*>(data + std::size_t(y) * stride);
    std::uint8_t* dst = rgba.data() + std::size_t(y) * w * 4;
    for (int x = 0; x < w; ++x, dst += 4) {
      const std::uint32_t word = src[x];
      // RGB24 leaves the top byte undefined, so alpha is taken as 255 instead of read.
      const std::uint32_t a = opaque ? 255 : word >> 24;
      std::uint32_t r = (word >> 16) & 0xFF, g = (word >> 8) & 0xFF, b = word & 0xFF;
      // Fully transparent pixels carry no colour, and this also avoids dividing by zero.
      if (a == 0) {
        r = g = b = 0;
      } else if (a != 255) {
        // Undoes premultiplication with rounding, clamped because a premultiplied channel can
        // exceed its alpha; r = 100 and a = 128 give (25500 + 64) / 128 = 199.
        r = std::min<std::uint32_t>(255, (r * 255 + a / 2) / a);
        g = std::min<std::uint32_t>(255, (g * 255 + a / 2) / a);
        b = std::min<std::uint32_t>(255, (b * 255 + a / 2) / a);
      }
      dst[0] = std::uint8_t(r), dst[1] = std::uint8_t(g), dst[2] = std::uint8_t(b),
      dst[3] = std::uint8_t(a);
    }
  }
  // The pixels are kept as stored; the orientation given only tells how to turn them.
  return Image::make(w, h, std::move(rgba), scale, orientation);
}

cairo_matrix_t uprightMatrix(const Image& image) {
  const double pw = image.pixelWidth(), ph = image.pixelHeight();
  cairo_matrix_t m;
  switch (image.orientation()) {
    case ImageOrientation::Up:
      cairo_matrix_init_identity(&m);
      break;
    case ImageOrientation::Down:  // (x, y) -> (pw - x, ph - y)
      // Maps stored (x, y) to (-x + pw, -y + ph): cairo_matrix_init takes xx, yx, xy, yy, x0, y0.
      cairo_matrix_init(&m, -1, 0, 0, -1, pw, ph);
      break;
    case ImageOrientation::Right:  // a quarter clockwise: (x, y) -> (ph - y, x)
      // Stored top-left (0, 0) lands at (ph, 0), the upright top-right, as a clockwise quarter
      // turn requires.
      cairo_matrix_init(&m, 0, 1, -1, 0, ph, 0);
      break;
    case ImageOrientation::Left:  // a quarter anticlockwise: (x, y) -> (y, pw - x)
      // Stored top-left (0, 0) lands at (0, pw), the upright bottom-left.
      cairo_matrix_init(&m, 0, -1, 1, 0, 0, pw);
      break;
  }
  return m;
}

void drawImageInRect(cairo_t* cr, const Image& image, Rect rect, double alpha, bool keepSurface) {
  // Written as !(v > 0) so that NaN sizes or alpha draw nothing as well.
  if (!cr || !(rect.size.width > 0) || !(rect.size.height > 0) || !(alpha > 0)) return;
  const bool sideways = image.orientation() == ImageOrientation::Left ||
                        image.orientation() == ImageOrientation::Right;
  const double uprightW = sideways ? image.pixelHeight() : image.pixelWidth();
  const double uprightH = sideways ? image.pixelWidth() : image.pixelHeight();
  // Device pixels per image pixel, across and down the upright picture.
  double acrossX = rect.size.width / uprightW, acrossY = 0;
  double downX = 0, downY = rect.size.height / uprightH;
  // Passes one image pixel's step through the current transform, so zoom or rotation already set
  // on cr counts.
  cairo_user_to_device_distance(cr, &acrossX, &acrossY);
  cairo_user_to_device_distance(cr, &downX, &downY);
  // factor is then floor(0.5 / largest): a 4000-pixel-wide image drawn 500 device pixels wide
  // gives largest 0.125 and factor 4, leaving 1000 pixels, two per pixel drawn; a factor below 2
  // makes no reduction.
  const double largest = std::max(std::hypot(acrossX, acrossY), std::hypot(downX, downY));
  // Blocks that leave at least two image pixels per pixel drawn for Cairo's filter.
  const int factor = largest > 0 ? int(std::min(0.5 / largest, 4096.0)) : 1;

  CairoSurfacePtr surface;
  int surfaceFactor = 1;
  // With keepSurface the full-size surface is always used and kept, even when a reduced one would
  // be smaller to read.
  if (keepSurface) {
    surface = cachedCairoSurface(image);
  } else {
    {
      // A surface kept by an earlier draw is reused even without keepSurface, as it costs no
      // conversion.
      ImageAttachments& attachments = image.attachments();
      std::lock_guard lock(attachments.mutex);
      if (attachments.cairoSurface)
        surface.reset(
            cairo_surface_reference(static_cast<cairo_surface_t*>(attachments.cairoSurface.get())));
    }
    if (!surface && factor >= 2) {
      surface = reducedCairoSurface(image, factor);
      surfaceFactor = factor;
    }
    // Also the fallback when a reduced surface could not be made.
    if (!surface) surface = cairoSurfaceFromImage(image), surfaceFactor = 1;
  }
  if (!surface) return;
  cairo_save(cr);
  cairo_translate(cr, rect.origin.x, rect.origin.y);
  // From here one user unit is one upright image pixel.
  cairo_scale(cr, rect.size.width / uprightW, rect.size.height / uprightH);
  const cairo_matrix_t upright = uprightMatrix(image);
  cairo_transform(cr, &upright);
  // The clip is set after the upright transform, in stored pixel units, so it covers exactly the
  // rect and the padded edges cannot paint past it.
  cairo_rectangle(cr, 0, 0, image.pixelWidth(), image.pixelHeight());
  cairo_clip(cr);
  // A reduced surface's pixel covers a block of the image's.
  if (surfaceFactor > 1) cairo_scale(cr, surfaceFactor, surfaceFactor);
  cairo_set_source_surface(cr, surface.get(), 0, 0);
  cairo_pattern_t* pattern = cairo_get_source(cr);
  // GOOD is bilinear when enlarging and a box filter when shrinking (Cairo 1.14 and later).
  cairo_pattern_set_filter(pattern, CAIRO_FILTER_GOOD);
  // PAD repeats the edge pixels, so the filter never blends the borders with transparent space
  // outside the surface.
  cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
  if (alpha >= 1.0) {
    cairo_paint(cr);
  } else {
    cairo_paint_with_alpha(cr, alpha);
  }
  // Undoes the transforms, clip and source set above, leaving cr as the caller had it.
  cairo_restore(cr);
}

}  // namespace platform
