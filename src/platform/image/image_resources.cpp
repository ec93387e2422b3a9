/*
 * Finds images by name in the resources' images folder, decodes or rasterises them, and keeps
 * every outcome in a process-wide cache. imageNamed builds a key from folder, screen scale and
 * name and looks it up under gCacheMutex. On a miss it calls load, which refuses names with a ".."
 * part and then picks the file. loadFile reads the bytes and sends SVG to imageFromSVG and
 * everything else to decodeImage, tagging "@2x" and "@3x" stems with their scale. The lock is not
 * held while loading, so two threads may load the same name at once.
 */
#include "platform/image/image_resources.h"

#include <librsvg/rsvg.h>

#include <cctype>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>

#include "platform/base/device.h"
#include "platform/base/files.h"
#include "platform/base/log.h"
#include "platform/base/paths.h"
#include "platform/image/image_cairo.h"
#include "platform/image/image_codec.h"

namespace platform {

namespace {

// Guards gCache. It is held only for the lookup and the insert, never while an image loads.
std::mutex gCacheMutex;
// Maps each key to its image. A null ImagePtr records a miss, so the name is not searched again
// until clearImageNamedCache.
std::map<std::string, ImagePtr> gCache;

// Deleter for a unique_ptr over a GObject pointer, such as the RsvgHandle in imageFromSVG; it
// drops the reference the constructor returned.
struct GObjectRelease {
  void operator()(void* object) const {
    if (object) g_object_unref(object);
  }
};

// Lowercases byte by byte so that ".PNG" matches ".png". The unsigned char cast keeps std::tolower
// defined for bytes above 127.
std::string lowercase(std::string text) {
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// "icon@2x" -> 2; anything else 1.
double scaleFromStem(const std::string& stem) {
  // The size check requires a stem before the suffix, so "@2x" alone is scale 1.
  if (stem.size() > 3 && stem.compare(stem.size() - 3, 3, "@2x") == 0) return 2;
  if (stem.size() > 3 && stem.compare(stem.size() - 3, 3, "@3x") == 0) return 3;
  return 1;
}

ImagePtr loadFile(const std::string& path, double screenScale) {
  Result<std::string> read = readFile(path);
  if (!read) return nullptr;
  const std::string& bytes = *read;
  const std::filesystem::path file(path);
  if (lowercase(file.extension().string()) == ".svg") return imageFromSVG(bytes, screenScale);
  ImagePtr image = decodeImage(bytes, path);
  if (!image) return nullptr;
  const double scale = scaleFromStem(file.stem().string());
  return scale == 1 ? image : image->withScale(scale);
}

ImagePtr load(const std::string& folder, const std::string& name, double screenScale) {
  // Names come from our layouts, but they never reach outside the images folder.
  for (const auto& part : std::filesystem::path(name))
    if (part == "..") return nullptr;
  // A name with a supported extension is that file alone, with no fallback. A missing "logo.png"
  // is therefore a miss even when "logo.svg" exists.
  const std::string ext = lowercase(std::filesystem::path(name).extension().string());
  if (ext == ".svg" || ext == ".png" || ext == ".jpg" || ext == ".jpeg")
    return loadFile(folder + name, screenScale);
  // A bare name takes the first regular file in this order: "logo.svg" beats "logo.png", which
  // beats the @2x and @3x variants. The error_code overload turns a failed lookup into "not there"
  // instead of an exception.
  for (const char* suffix : {".svg", ".png", "@2x.png", "@3x.png"}) {
    const std::string path = folder + name + suffix;
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) return loadFile(path, screenScale);
  }
  return nullptr;
}

}  // namespace

ImagePtr imageFromSVG(std::string_view svg, double scale) {
  if (scale == 0) scale = Device::mainScreenScale();
  // Written as !(scale > 0) so that NaN, which fails every comparison, is refused too.
  if (!(scale > 0) || !std::isfinite(scale)) return nullptr;
  GError* error = nullptr;
  std::unique_ptr<RsvgHandle, GObjectRelease> handle(rsvg_handle_new_from_data(
      reinterpret_cast<const guint8*>(svg.data()), gsize(svg.size()), &error));
  // librsvg may or may not fill error, so both paths are handled, and error is freed on each path
  // that received it.
  if (!handle) {
    log("SVG rendering failed: %@", error ? error->message : "unreadable data");
    if (error) g_error_free(error);
    return nullptr;
  }
  rsvg_handle_set_dpi(handle.get(), 96);  // CSS pixels are our points
  double width = 0, height = 0;
  // When the size cannot be given in pixels, the viewBox gives it. Without a viewBox, width and
  // height stay 0 and the check below refuses the document.
  if (!rsvg_handle_get_intrinsic_size_in_pixels(handle.get(), &width, &height)) {
    gboolean hasWidth = false, hasHeight = false, hasViewBox = false;
    RsvgLength w, h;
    RsvgRectangle viewBox;
    rsvg_handle_get_intrinsic_dimensions(handle.get(), &hasWidth, &w, &hasHeight, &h, &hasViewBox,
                                         &viewBox);
    if (hasViewBox) width = viewBox.width, height = viewBox.height;
  }
  // Caps each side at kMaxImageSide pixels before any surface is allocated.
  if (!(width > 0) || !(height > 0) || width * scale > kMaxImageSide ||
      height * scale > kMaxImageSide) {
    log("SVG rendering failed: %@", "no usable size");
    return nullptr;
  }
  // Rounds up so no edge is cut off, and subtracts 1e-6 so float noise adds no row. A size that
  // works out to 36.0000001 pixels gives 36, not 37. The result is at least 1 pixel.
  const int pw = std::max(1, int(std::ceil(width * scale - 1e-6)));
  const int ph = std::max(1, int(std::ceil(height * scale - 1e-6)));
  CairoSurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pw, ph));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  cairo_t* cr = cairo_create(surface.get());
  // Drawing happens in points: the Cairo scale maps each point to scale pixels, and the viewport
  // is the size in points.
  cairo_scale(cr, scale, scale);
  const RsvgRectangle viewport{0, 0, width, height};
  const bool drawn = rsvg_handle_render_document(handle.get(), cr, &viewport, &error);
  cairo_destroy(cr);
  if (!drawn) {
    log("SVG rendering failed: %@", error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return nullptr;
  }
  return imageFromCairoSurface(surface.get(), scale);
}

ImagePtr imageNamed(const std::string& name) {
  const std::string folder = Paths::resourcesDirectory() + "/images/";
  const double screenScale = Device::mainScreenScale();
  // The screen scale is part of the key because SVGs are rasterised at it, so a new scale loads
  // again. Newlines keep the three parts apart.
  const std::string key = folder + '\n' + std::to_string(screenScale) + '\n' + name;
  {
    std::lock_guard lock(gCacheMutex);
    if (auto found = gCache.find(key); found != gCache.end()) return found->second;
  }
  // An empty name is a miss that never touches the disk. Misses are cached as nullptr below, so
  // this log line appears once per key.
  ImagePtr image = name.empty() ? nullptr : load(folder, name, screenScale);
  if (!image) log("Image not found: %@", name);
  std::lock_guard lock(gCacheMutex);
  // Another thread may have loaded it meanwhile; keep the first so callers share one image.
  return gCache.emplace(key, image).first->second;
}

void clearImageNamedCache() {
  std::lock_guard lock(gCacheMutex);
  gCache.clear();
}

}  // namespace platform
