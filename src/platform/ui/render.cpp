/*
 * Turns images, pixel buffers, text and whole view trees into Cairo drawing. Straight RGBA memory
 * is converted to Cairo's premultiplied ARGB32 and back. Converted images are cached per image
 * under a mutex, and per-thread slots keep the latest pixel-buffer pictures so a buffer drawn
 * again costs no new conversion. Text goes through one Pango layout builder for both drawing and
 * measuring, so measured sizes match drawn ones. renderViewTree clears a surface, lays out the
 * root and walks the tree depth-first: each view draws its background, content pixels, own
 * drawing, subviews and overlay, then its border, all inside its own transform.
 */
#include "platform/ui/render.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>

#include "platform/base/log.h"

// Fontconfig (under Pango) keeps its font caches for the life of the process, and the
// desktop window's libraries (SDL and the D-Bus connection it opens) keep a little of their
// own; none of it is ever freed. Under the leak checker these would hide real leaks, so they
// are set aside. Weak, so a program may bring its own list.
extern "C" __attribute__((weak, visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libdbus-1.so\nleak:libSDL2\n";
}
// These options keep the checker's report from listing the suppressed leaks.
extern "C" __attribute__((weak, visibility("default"))) const char* __lsan_default_options() {
  return "print_suppressions=0";
}

namespace platform {

// A scale of 0 or less counts as 1. A 300×200 pixel image at scale 2 is 150×100 points, and
// 100×150 when its orientation is Left or Right, because its stored pixels lie on their side.
Size imagePointSize(const Image& image) {
  const double s = image.scale() > 0 ? image.scale() : 1.0;
  const double w = image.pixelWidth() / s, h = image.pixelHeight() / s;
  if (image.orientation() == ImageOrientation::Left ||
      image.orientation() == ImageOrientation::Right)
    return {h, w};
  return {w, h};
}

namespace {
// Converts straight RGBA rows into `surface` (premultiplied native ARGB of the same size).
void convertRGBAInto(cairo_surface_t* surface, int width, int height, const std::uint8_t* rgba,
                     std::size_t stride);
}  // namespace

namespace {
// Counts content changes made off the main thread; only its movement matters and it carries no
// other data, so relaxed atomic operations are used.
std::atomic<std::uint64_t> gDisplayChanges{0};
}

void setNeedsDisplay() {
  gDisplayChanges.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t displayChanges() {
  return gDisplayChanges.load(std::memory_order_relaxed);
}

// Sizes below 1 still make a 1×1 surface; the conversion then copies no rows.
SurfacePtr surfaceFromRGBA(int width, int height, const std::uint8_t* rgba, std::size_t stride) {
  SurfacePtr surface(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::max(width, 1), std::max(height, 1)));
  convertRGBAInto(surface.get(), width, height, rgba, stride);
  return surface;
}

namespace {
// The surface is flushed before its memory is written and marked dirty afterwards, so Cairo knows
// the pixels changed outside its own drawing. A surface without data, or a null source, leaves the
// surface as it is.
void convertRGBAInto(cairo_surface_t* surface, int width, int height, const std::uint8_t* rgba,
                     std::size_t stride) {
  cairo_surface_flush(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int dstStride = cairo_image_surface_get_stride(surface);
  if (!data || !rgba) return;
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* src = rgba + static_cast<std::size_t>(y) * stride;
    auto* dst = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * dstStride);
    for (int x = 0; x < width; ++x) {
      // Each channel is multiplied by alpha with rounding: red 200 at alpha 128 gives
      // (200·128+127)/255 = 100. The word is built as a native 32-bit value, which is how
      // CAIRO_FORMAT_ARGB32 stores a pixel.
      const std::uint32_t a = src[4 * x + 3];
      const std::uint32_t r = (src[4 * x] * a + 127) / 255;
      const std::uint32_t g = (src[4 * x + 1] * a + 127) / 255;
      const std::uint32_t b = (src[4 * x + 2] * a + 127) / 255;
      dst[x] = (a << 24) | (r << 16) | (g << 8) | b;
    }
  }
  cairo_surface_mark_dirty(surface);
}

// The pictures made for drawing the last few pixel buffers (main thread: drawing happens
// there). A buffer drawn again unchanged is not converted again, and a new picture of a size
// seen before reuses that picture's memory: a live camera view costs no allocation per redraw.
struct ConvertedPicture {
  // The buffer address and generation identify the pixels a slot last converted; lastUse holds the
  // use counter at its last use, for choosing the least recently used slot.
  const std::uint8_t* rgba = nullptr;
  std::uint64_t generation = 0;
  std::uint64_t lastUse = 0;
  SurfacePtr surface;
};

// A hit needs the same size, the same address and a nonzero generation; generation 0 never hits,
// so such a buffer is converted on every draw. On a miss a slot is picked in this order: a
// same-sized slot that held this buffer, then a new slot while fewer than four exist, then the
// first same-sized slot of another buffer, then the least recently used slot. Its surface is
// remade only when the size differs.
cairo_surface_t* convertedPicture(const PixelBuffer& pixels) {
  thread_local std::vector<ConvertedPicture> pictures;
  thread_local std::uint64_t uses = 0;
  constexpr std::size_t kKept = 4;
  ++uses;
  auto sized = [&](const ConvertedPicture& p) {
    return cairo_image_surface_get_width(p.surface.get()) == pixels.width &&
           cairo_image_surface_get_height(p.surface.get()) == pixels.height;
  };
  ConvertedPicture* reuse = nullptr;
  for (auto& p : pictures) {
    if (!sized(p)) continue;
    if (pixels.generation != 0 && p.rgba == pixels.rgba && p.generation == pixels.generation) {
      p.lastUse = uses;
      return p.surface.get();
    }
    // A same-sized slot that held this very buffer wins; otherwise the first same-sized slot is
    // kept as the fallback.
    if (p.rgba == pixels.rgba || !reuse) reuse = &p;
  }
  if (!reuse || reuse->rgba != pixels.rgba) {
    // A buffer of its own: a new slot while there is room, else the least recently used one.
    if (pictures.size() < kKept) {
      pictures.push_back({});
      reuse = &pictures.back();
    } else if (!reuse) {
      reuse =
          &*std::min_element(pictures.begin(), pictures.end(),
                             [](const auto& a, const auto& b) { return a.lastUse < b.lastUse; });
    }
  }
  // A new slot, or a least recently used slot of another size, gets a surface of the buffer's
  // size; a same-sized slot keeps its memory.
  if (!reuse->surface || !sized(*reuse))
    reuse->surface.reset(
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pixels.width, pixels.height));
  convertRGBAInto(reuse->surface.get(), pixels.width, pixels.height, pixels.rgba,
                  pixels.bytesPerRow);
  reuse->rgba = pixels.rgba;
  reuse->generation = pixels.generation;
  reuse->lastUse = uses;
  return reuse->surface.get();
}
}  // namespace

// Undoes premultiplication with rounding: a stored 64 at alpha 128 gives (64·255+64)/128 = 128,
// clamped to 255. Fully transparent pixels come out as all zeros because their colour is gone. The
// result is packed rows of width·4 bytes with no padding, left zero-filled when the surface has no
// data.
std::vector<std::uint8_t> rgbaFromSurface(cairo_surface_t* surface) {
  cairo_surface_flush(surface);
  const int w = cairo_image_surface_get_width(surface);
  const int h = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 4);
  if (!data) return out;
  for (int y = 0; y < h; ++y) {
    auto* src =
        reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < w; ++x) {
      const std::uint32_t p = src[x];
      const std::uint32_t a = p >> 24;
      std::uint8_t* d = &out[(static_cast<std::size_t>(y) * w + x) * 4];
      auto un = [a](std::uint32_t c) {
        return static_cast<std::uint8_t>(a ? std::min<std::uint32_t>(255, (c * 255 + a / 2) / a)
                                           : 0);
      };
      d[0] = un((p >> 16) & 0xff);
      d[1] = un((p >> 8) & 0xff);
      d[2] = un(p & 0xff);
      d[3] = static_cast<std::uint8_t>(a);
    }
  }
  return out;
}

namespace {
// Entries are keyed by the image's address; the weak pointer tells whether that image still lives,
// so a new image allocated at a freed address is not taken for the old one.
struct CachedSurface {
  std::weak_ptr<const Image> image;
  SurfacePtr surface;
};
std::mutex gCacheMutex;
std::map<const Image*, CachedSurface> gSurfaceCache;
}  // namespace

// Each call first drops the entries whose image has died, then returns the cached surface only
// when the entry's image is this very object; otherwise it converts the pixels afresh and replaces
// the entry. A null image or one without pixel memory gives null.
cairo_surface_t* cachedSurfaceForImage(const ImagePtr& image) {
  if (!image || !image->pixels()) return nullptr;
  std::lock_guard lock(gCacheMutex);
  std::erase_if(gSurfaceCache, [](const auto& e) { return e.second.image.expired(); });
  auto it = gSurfaceCache.find(image.get());
  if (it != gSurfaceCache.end() && it->second.image.lock() == image)
    return it->second.surface.get();
  auto surface = surfaceFromRGBA(image->pixelWidth(), image->pixelHeight(), image->pixels(),
                                 image->bytesPerRow());
  cairo_surface_t* raw = surface.get();
  gSurfaceCache[image.get()] = CachedSurface{image, std::move(surface)};
  return raw;
}

// The cached surface holds the stored, unturned pixels, so the context is turned to make them
// upright; for Left and Right the stored width runs along the rectangle's height, hence the
// swapped scale factors. The clip to the stored pixel rectangle stops the padded extend from
// painting beyond the picture, while filtering still repeats edge pixels instead of fading them.
void drawImageInRect(cairo_t* cr, const ImagePtr& image, Rect rect, double alpha) {
  cairo_surface_t* surface = cachedSurfaceForImage(image);
  if (!surface || rect.width() <= 0 || rect.height() <= 0) return;
  const double pw = image->pixelWidth(), ph = image->pixelHeight();
  cairo_save(cr);
  cairo_translate(cr, rect.minX(), rect.minY());
  // Map the stored pixels onto the upright rectangle.
  switch (image->orientation()) {
    case ImageOrientation::Up:
      cairo_scale(cr, rect.width() / pw, rect.height() / ph);
      break;
    // The translation brings the far corner to the origin, so the half turn lands the picture back
    // inside the rectangle.
    case ImageOrientation::Down:
      cairo_translate(cr, rect.width(), rect.height());
      cairo_rotate(cr, M_PI);
      cairo_scale(cr, rect.width() / pw, rect.height() / ph);
      break;
    case ImageOrientation::Left:  // stored pixels turned a quarter left stand upright
      cairo_translate(cr, 0, rect.height());
      cairo_rotate(cr, -M_PI / 2);
      cairo_scale(cr, rect.height() / pw, rect.width() / ph);
      break;
    case ImageOrientation::Right:
      cairo_translate(cr, rect.width(), 0);
      cairo_rotate(cr, M_PI / 2);
      cairo_scale(cr, rect.height() / pw, rect.width() / ph);
      break;
  }
  cairo_set_source_surface(cr, surface, 0, 0);
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_rectangle(cr, 0, 0, pw, ph);
  cairo_clip(cr);
  cairo_paint_with_alpha(cr, alpha);
  cairo_restore(cr);
}

// An image size of zero or less gives the bounds. A 200×100 image in 100×100 bounds: fit scales by
// min(0.5, 1) to 100×50 starting at y 25; fill scales by max to 200×100 starting at x -50,
// overflowing the bounds; Center keeps 200×100 unscaled.
Rect contentRect(ContentMode mode, Size imageSize, Rect bounds) {
  if (imageSize.width <= 0 || imageSize.height <= 0) return bounds;
  switch (mode) {
    case ContentMode::ScaleToFill:
      return bounds;
    case ContentMode::ScaleAspectFit:
    case ContentMode::ScaleAspectFill: {
      const double sx = bounds.width() / imageSize.width, sy = bounds.height() / imageSize.height;
      const double s = mode == ContentMode::ScaleAspectFit ? std::min(sx, sy) : std::max(sx, sy);
      const double w = imageSize.width * s, h = imageSize.height * s;
      return Rect::make(bounds.midX() - w / 2, bounds.midY() - h / 2, w, h);
    }
    case ContentMode::Center:
      return Rect::make(bounds.midX() - imageSize.width / 2, bounds.midY() - imageSize.height / 2,
                        imageSize.width, imageSize.height);
  }
  // Reached only for a mode value outside the listed ones.
  return bounds;
}

// Null or zero-sized buffers draw nothing. The picture is placed by contentRect in buffer pixels,
// one unit per pixel, so aspect fill can reach beyond the bounds; the first clip crops that
// overflow.
void drawPixelBuffer(cairo_t* cr, const PixelBuffer& pixels, ContentMode mode, Rect bounds) {
  if (!pixels.rgba || pixels.width <= 0 || pixels.height <= 0) return;
  cairo_surface_t* surface = convertedPicture(pixels);
  Rect r = contentRect(mode, {double(pixels.width), double(pixels.height)}, bounds);
  cairo_save(cr);
  // Only the picture's own rectangle (within the bounds) is painted, and its edge pixels are
  // repeated rather than faded out: a fitted picture keeps crisp edges and clean bands.
  cairo_rectangle(cr, bounds.minX(), bounds.minY(), bounds.width(), bounds.height());
  cairo_clip(cr);
  cairo_rectangle(cr, r.minX(), r.minY(), r.width(), r.height());
  cairo_clip(cr);
  cairo_translate(cr, r.minX(), r.minY());
  cairo_scale(cr, r.width() / pixels.width, r.height() / pixels.height);
  cairo_set_source_surface(cr, surface, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  cairo_paint(cr);
  cairo_restore(cr);
}

// The radius is cut to half the shorter side, so a 40×20 rectangle asked for 15 gets 10 and its
// ends become semicircles; a radius of 0 or less gives a plain rectangle. The corner arcs run
// clockwise from the top right, and each arc begins with a line from the previous one, which draws
// the straight edges.
void roundedRectPath(cairo_t* cr, Rect r, double radius) {
  radius = std::min({radius, r.width() / 2, r.height() / 2});
  if (radius <= 0) {
    cairo_rectangle(cr, r.minX(), r.minY(), r.width(), r.height());
    return;
  }
  cairo_new_sub_path(cr);
  cairo_arc(cr, r.maxX() - radius, r.minY() + radius, radius, -M_PI / 2, 0);
  cairo_arc(cr, r.maxX() - radius, r.maxY() - radius, radius, 0, M_PI / 2);
  cairo_arc(cr, r.minX() + radius, r.maxY() - radius, radius, M_PI / 2, M_PI);
  cairo_arc(cr, r.minX() + radius, r.minY() + radius, radius, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

void setSourceColor(cairo_t* cr, Color c, double alphaFactor) {
  cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha * alphaFactor);
}

namespace {
// `height` bounds a layout of as many lines as fit (maxLines 0); below 0 it is unbounded.
PangoLayout* makeLayout(cairo_t* cr, const std::string& text, const Font& font, double width,
                        int maxLines, TextAlignment alignment, double height = -1) {
  // A width of 0 or less leaves the layout unwrapped and unbounded. With a width, maxLines above 0
  // is passed as a negative height, which Pango reads as a line count, and the last line is
  // ellipsized; otherwise a height of 0 or more bounds the layout in points.
  PangoLayout* layout = pango_cairo_create_layout(cr);
  // Sizes in points must not depend on the scale the text is drawn at: without metric
  // hinting, text measured at one scale fits the same rectangle at every other.
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  pango_cairo_context_set_font_options(pango_layout_get_context(layout), options);
  cairo_font_options_destroy(options);
  pango_layout_context_changed(layout);
  PangoFontDescription* desc = pango_font_description_from_string(font.pangoDescription().c_str());
  // The size is set as an absolute size in Pango units, and never below 1 point.
  pango_font_description_set_absolute_size(desc, std::max(1.0, font.pointSize) * PANGO_SCALE);
  pango_layout_set_font_description(layout, desc);
  pango_font_description_free(desc);
  pango_layout_set_text(layout, text.c_str(), static_cast<int>(text.size()));
  if (width > 0) {
    pango_layout_set_width(layout, static_cast<int>(width * PANGO_SCALE));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    if (maxLines > 0) {
      pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
      pango_layout_set_height(layout, -maxLines);
    } else if (height >= 0) {
      pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
      pango_layout_set_height(layout, static_cast<int>(height * PANGO_SCALE));
    }
  }
  pango_layout_set_alignment(layout, alignment == TextAlignment::Center  ? PANGO_ALIGN_CENTER
                                     : alignment == TextAlignment::Right ? PANGO_ALIGN_RIGHT
                                                                         : PANGO_ALIGN_LEFT);
  return layout;
}

// One 1×1 surface and context, made on first use and kept, so measuring needs no window surface.
cairo_t* measuringContext() {
  static cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  static cairo_t* cr = cairo_create(surface);
  return cr;
}
}  // namespace

// Nothing is drawn for empty text or an invisible colour. The height handed on is at least 0, so
// with maxLines 0 the text is cut with an ellipsis at the rectangle's height. Vertical centring
// uses the layout's logical height: a 20-point block in a 50-point rectangle starts 15 points
// down.
void drawText(cairo_t* cr, const std::string& text, const Font& font, Color color, Rect rect,
              TextAlignment alignment, int maxLines, bool centerVertically,
              std::optional<Color> outline) {
  if (text.empty() || color.alpha <= 0) return;
  PangoLayout* layout =
      makeLayout(cr, text, font, rect.width(), maxLines, alignment, std::max(0.0, rect.height()));
  int w = 0, h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  PangoRectangle logical;
  pango_layout_get_extents(layout, nullptr, &logical);
  const double height = logical.height / double(PANGO_SCALE);
  const double y = centerVertically ? rect.minY() + (rect.height() - height) / 2 : rect.minY();
  cairo_save(cr);
  cairo_move_to(cr, rect.minX(), y);
  if (outline && outline->alpha > 0) {
    // Stroked at twice the width wanted: the letters drawn over it cover the inner half.
    pango_cairo_layout_path(cr, layout);
    setSourceColor(cr, *outline);
    cairo_set_line_width(cr, std::max(1.5, font.pointSize / 5));
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_stroke(cr);
    // Stroking clears the path and the current point, so the start point is set again before the
    // letters are shown.
    cairo_move_to(cr, rect.minX(), y);
  }
  setSourceColor(cr, color);
  pango_cairo_show_layout(cr, layout);
  cairo_restore(cr);
  g_object_unref(layout);
}

// Measured on the shared context without a height limit. The logical extents are rounded up to
// whole points, so a rectangle of the returned size holds the text as drawText lays it out; a
// width of 0 or less measures without wrapping.
Size measureText(const std::string& text, const Font& font, double maxWidth, int maxLines) {
  if (text.empty()) return {0, 0};
  PangoLayout* layout =
      makeLayout(measuringContext(), text, font, maxWidth, maxLines, TextAlignment::Left);
  PangoRectangle logical;
  pango_layout_get_extents(layout, nullptr, &logical);
  g_object_unref(layout);
  return {std::ceil(logical.width / double(PANGO_SCALE)),
          std::ceil(logical.height / double(PANGO_SCALE))};
}

namespace {
// A hidden or nearly transparent view is skipped together with all its subviews. Coordinates
// change in three steps: to the view's centre in the superview, through its transform, then back
// by the centre of its bounds, so the bounds' centre lands on the view's centre and the transform
// turns and scales about that point.
void renderView(cairo_t* cr, View& view) {
  if (view.isHidden()) return;
  const double alpha = view.presentationAlpha();
  if (alpha <= 0.001) return;
  const Point center = view.presentationCenter();
  const Rect bounds = view.presentationBounds();
  const AffineTransform t = view.presentationTransform();

  cairo_save(cr);
  cairo_translate(cr, center.x, center.y);
  cairo_matrix_t m{t.a, t.b, t.c, t.d, t.tx, t.ty};
  cairo_transform(cr, &m);
  cairo_translate(cr, -(bounds.minX() + bounds.width() / 2),
                  -(bounds.minY() + bounds.height() / 2));

  // A partly transparent view is drawn into a group and painted once at its alpha, so overlapping
  // parts and subviews fade as one picture instead of showing through each other.
  const bool group = alpha < 0.999;
  if (group) cairo_push_group(cr);

  const Layer& layer = view.layer();
  const double radius = layer.cornerRadius();
  // The background is filled before the content clip is set, so its corners are rounded even when
  // masksToBounds is off.
  if (auto bg = view.presentationBackgroundColor(); bg && bg->alpha > 0) {
    roundedRectPath(cr, bounds, radius);
    setSourceColor(cr, *bg);
    cairo_fill(cr);
  }
  cairo_save(cr);
  if (layer.masksToBounds()) {
    roundedRectPath(cr, bounds, radius);
    cairo_clip(cr);
  }
  if (auto pixels = view.contentPixels()) drawPixelBuffer(cr, *pixels, view.contentMode(), bounds);
  view.drawContent(cr, bounds);
  auto children = view.subviews();  // drawing must not be upset by changes of the list
  for (auto& child : children) renderView(cr, *child);
  view.drawOverlay(cr, bounds);
  cairo_restore(cr);

  // The border is stroked after the content clip is restored and is inset by half its width, so
  // the whole line stays within the bounds; the radius shrinks by the same half so the corners
  // follow the background's.
  if (layer.borderWidth() > 0 && layer.borderColor().alpha > 0) {
    const double w = layer.borderWidth();
    roundedRectPath(cr, rectInset(bounds, w / 2, w / 2), std::max(0.0, radius - w / 2));
    setSourceColor(cr, layer.borderColor());
    cairo_set_line_width(cr, w);
    cairo_stroke(cr);
  }

  if (group) {
    cairo_pop_group_to_source(cr);
    cairo_paint_with_alpha(cr, alpha);
  }
  cairo_restore(cr);
}
}  // namespace

void renderViewTreeInto(cairo_t* cr, View& root) {
  // The root stands at the origin: undo its own position.
  const Rect f = root.presentationFrame();
  cairo_save(cr);
  cairo_translate(cr, -f.minX(), -f.minY());
  renderView(cr, root);
  cairo_restore(cr);
}

// 390×844 points at scale 3 make 1170×2532 pixels; sizes round to the nearest pixel and are never
// below 1. The clear uses the SOURCE operator, so a reused surface's old pixels are replaced,
// transparency included, instead of blended under; drawing then goes back to OVER. The tree is
// laid out first so that frames are current.
SurfacePtr renderViewTree(View& root, Size pointSize, double scale, Color clearColor,
                          SurfacePtr reuse) {
  const int w = std::max(1, static_cast<int>(std::lround(pointSize.width * scale)));
  const int h = std::max(1, static_cast<int>(std::lround(pointSize.height * scale)));
  SurfacePtr surface = std::move(reuse);
  if (!surface || cairo_image_surface_get_width(surface.get()) != w ||
      cairo_image_surface_get_height(surface.get()) != h)
    surface.reset(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h));
  cairo_t* cr = cairo_create(surface.get());
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  setSourceColor(cr, clearColor);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  cairo_scale(cr, scale, scale);
  root.layoutIfNeeded();
  renderViewTreeInto(cr, root);
  cairo_destroy(cr);
  cairo_surface_flush(surface.get());
  return surface;
}

bool writeSurfacePng(cairo_surface_t* surface, const std::string& path) {
  cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
  if (status != CAIRO_STATUS_SUCCESS) {
    log("Could not write the picture %@: %@", path, cairo_status_to_string(status));
    return false;
  }
  return true;
}

}  // namespace platform
