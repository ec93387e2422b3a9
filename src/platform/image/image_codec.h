#pragma once
// Decoding and encoding of JPEG and PNG pictures.
//
// Bad input never crashes: whatever cannot be decoded (garbage, a truncated or corrupt file, an
// unsupported variant) gives nullptr and one line in the platform log. Sizes beyond
// kMaxImageSide per side or kMaxImagePixels in all are refused from the header, before any
// pixel memory is taken.
//
// Truncated JPEGs: libjpeg-turbo only *warns* about a file that ends early and fills the missing
// rows with grey. We treat every decoder warning as a failure, so a half-written photo never
// passes for a good one (the price: a rare camera file with a harmless warning is refused too).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/image/image.h"

namespace platform {

inline constexpr int kMaxImageSide = 16384;
inline constexpr std::int64_t kMaxImagePixels = 200'000'000;

struct PixelSize {
  int width = 0;
  int height = 0;
  bool operator==(const PixelSize&) const = default;
};

// JPEG or PNG, told from the first bytes. Images come back at scale 1.
ImagePtr decodeImage(std::string_view bytes);
inline ImagePtr decodeImage(const std::vector<std::uint8_t>& bytes) {
  return decodeImage(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
// Reads and decodes a file; nullptr (and a log line) when it cannot be read or decoded.
ImagePtr imageFromFile(const std::string& path);

// A JPEG. The EXIF orientation (APP1) becomes the image's orientation; the mirrored EXIF
// orientations (2, 4, 5, 7) are applied to the pixels instead, which come back upright.
// With `target` (pixels, upright), the decoder scales down by the smallest of libjpeg-turbo's
// factors (1/8, 1/4, 3/8, ... 1) whose result still covers the target in both directions, so a
// grid cell decodes a 4000x3000 photo at 500x375 rather than in full.
ImagePtr decodeJPEG(std::string_view bytes, std::optional<PixelSize> target = std::nullopt);
ImagePtr decodePNG(std::string_view bytes);

// The pixel size (as stored, not turned upright) and EXIF orientation (1..8, 1 when absent)
// of a JPEG, from its header alone; nothing when it is no JPEG.
struct JPEGInfo {
  int width = 0;
  int height = 0;
  int exifOrientation = 1;
};
std::optional<JPEGInfo> readJPEGInfo(std::string_view bytes);

// The quality factor 0.0..1.0 maps onto libjpeg's 1..100 as clamp(lround(factor * 100), 1, 100)
// (1.0 -> 100, 0.2 -> 20). The image's orientation is written as an EXIF orientation tag, so a
// decode gives the same orientation back. Qualities from 90 keep full colour resolution (4:4:4),
// lower ones halve it (4:2:0). Alpha is dropped (the straight colour is kept).
// Returns the JPEG bytes, or an empty string (and a log line) on failure.
std::string encodeJPEG(const Image& image, double qualityFactor);
int jpegQualityForFactor(double qualityFactor);
// PNG keeps alpha; PNG has no orientation tag that viewers honour, so the pixels are written
// upright instead. Empty string (and a log line) on failure.
std::string encodePNG(const Image& image);

// EXIF orientation values (1..8) for our four orientations, and back (mirrored values give
// the nearest rotation; decodeJPEG handles them exactly).
int exifOrientation(ImageOrientation orientation);
ImageOrientation orientationFromExif(int exif);

}  // namespace platform
