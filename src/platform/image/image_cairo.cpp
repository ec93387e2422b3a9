#include "platform/image/image_cairo.h"

#include <algorithm>
#include <cstring>

namespace platform {

namespace {

inline std::uint32_t premultiply(std::uint32_t c, std::uint32_t a) {
  const std::uint32_t t = c * a + 128;
  return (t + (t >> 8)) >> 8;  // c * a / 255, rounded
}

}  // namespace

CairoSurfacePtr cairoSurfaceFromImage(const Image& image) {
  const int w = image.pixelWidth(), h = image.pixelHeight();
  CairoSurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h));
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
  if (!attachments.cairoSurface) {
    CairoSurfacePtr made = cairoSurfaceFromImage(image);
    if (!made) return nullptr;
    attachments.cairoSurface = std::shared_ptr<void>(made.release(), [](void* surface) {
      cairo_surface_destroy(static_cast<cairo_surface_t*>(surface));
    });
  }
  return CairoSurfacePtr(
      cairo_surface_reference(static_cast<cairo_surface_t*>(attachments.cairoSurface.get())));
}

ImagePtr imageFromCairoSurface(cairo_surface_t* surface, double scale,
                               ImageOrientation orientation) {
  if (!surface || cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS ||
      cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE)
    return nullptr;
  const cairo_format_t format = cairo_image_surface_get_format(surface);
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
      const std::uint32_t a = opaque ? 255 : word >> 24;
      std::uint32_t r = (word >> 16) & 0xFF, g = (word >> 8) & 0xFF, b = word & 0xFF;
      if (a == 0) {
        r = g = b = 0;
      } else if (a != 255) {
        r = std::min<std::uint32_t>(255, (r * 255 + a / 2) / a);
        g = std::min<std::uint32_t>(255, (g * 255 + a / 2) / a);
        b = std::min<std::uint32_t>(255, (b * 255 + a / 2) / a);
      }
      dst[0] = std::uint8_t(r), dst[1] = std::uint8_t(g), dst[2] = std::uint8_t(b),
      dst[3] = std::uint8_t(a);
    }
  }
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
      cairo_matrix_init(&m, -1, 0, 0, -1, pw, ph);
      break;
    case ImageOrientation::Right:  // a quarter clockwise: (x, y) -> (ph - y, x)
      cairo_matrix_init(&m, 0, 1, -1, 0, ph, 0);
      break;
    case ImageOrientation::Left:  // a quarter anticlockwise: (x, y) -> (y, pw - x)
      cairo_matrix_init(&m, 0, -1, 1, 0, 0, pw);
      break;
  }
  return m;
}

void drawImageInRect(cairo_t* cr, const Image& image, Rect rect, double alpha, bool keepSurface) {
  if (!cr || !(rect.size.width > 0) || !(rect.size.height > 0) || !(alpha > 0)) return;
  CairoSurfacePtr surface;
  if (keepSurface) {
    surface = cachedCairoSurface(image);
  } else {
    {
      ImageAttachments& attachments = image.attachments();
      std::lock_guard lock(attachments.mutex);
      if (attachments.cairoSurface)
        surface.reset(
            cairo_surface_reference(static_cast<cairo_surface_t*>(attachments.cairoSurface.get())));
    }
    if (!surface) surface = cairoSurfaceFromImage(image);
  }
  if (!surface) return;
  const bool sideways = image.orientation() == ImageOrientation::Left ||
                        image.orientation() == ImageOrientation::Right;
  const double uprightW = sideways ? image.pixelHeight() : image.pixelWidth();
  const double uprightH = sideways ? image.pixelWidth() : image.pixelHeight();
  cairo_save(cr);
  cairo_translate(cr, rect.origin.x, rect.origin.y);
  cairo_scale(cr, rect.size.width / uprightW, rect.size.height / uprightH);
  const cairo_matrix_t upright = uprightMatrix(image);
  cairo_transform(cr, &upright);
  cairo_set_source_surface(cr, surface.get(), 0, 0);
  cairo_pattern_t* pattern = cairo_get_source(cr);
  // GOOD is bilinear when enlarging and a box filter when shrinking (Cairo 1.14 and later).
  cairo_pattern_set_filter(pattern, CAIRO_FILTER_GOOD);
  cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
  cairo_rectangle(cr, 0, 0, image.pixelWidth(), image.pixelHeight());
  cairo_clip(cr);
  if (alpha >= 1.0) {
    cairo_paint(cr);
  } else {
    cairo_paint_with_alpha(cr, alpha);
  }
  cairo_restore(cr);
}

}  // namespace platform
