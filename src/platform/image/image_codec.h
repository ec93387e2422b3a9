#pragma once
// Decoding and encoding of JPEG and PNG pictures.
//
// Bad input never crashes: whatever cannot be decoded (garbage, a truncated or corrupt file, an
// unsupported variant) gives nullptr and one line in the platform log, naming what was decoded
// (the file's path). Sizes are checked from the header, before any pixel memory is taken: a file
// claiming more than kMaxStoredImagePixels (or kMaxStoredImageSide a side) is refused outright,
// and a picture decoded at full size may have at most kMaxImagePixels (kMaxImageSide a side). A
// picture decoded for display at a smaller size (a target) never holds the full picture: JPEGs
// use libjpeg-turbo's scaled decoding, PNGs are reduced row by row as they are read.
//
// Truncated JPEGs: libjpeg-turbo only *warns* about a file that ends early and fills the missing
// rows with grey. We treat every decoder warning as a failure, so a half-written photo never
// passes for a good one (the price: a rare camera file with a harmless warning is refused too).
//
// CMYK JPEGs (plain, YCCK, and Adobe's with inverted values) come back as RGB. The conversion is
// the simple complement one, with no colour profile.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/image/image.h"

namespace platform {

// The largest picture held in memory: a full-size decode, a drawing context.
inline constexpr int kMaxImageSide = 16384;
inline constexpr std::int64_t kMaxImagePixels = 200'000'000;
// The largest picture a file may claim at all; beyond it even a reduced decode is refused (a few
// bytes of PNG can claim billions of pixels).
inline constexpr int kMaxStoredImageSide = 65535;
inline constexpr std::int64_t kMaxStoredImagePixels = std::int64_t(1) << 28;
// A progressive JPEG (or one whose colours come in separate scans) is decoded through a buffer of
// its whole picture's coefficients, whatever the output size; larger ones are refused. So are
// files with more scans than any encoder writes, each of which costs a pass over the picture.
inline constexpr std::int64_t kMaxJPEGCoefficientBytes = std::int64_t(512) << 20;
inline constexpr int kMaxJPEGScans = 200;

struct PixelSize {
  int width = 0;
  int height = 0;
  bool operator==(const PixelSize&) const = default;
};

// How a picture is shown in its target: Fill covers the target (and is cropped, as a grid cell
// shows it), Fit lies inside it (as the preview shows it).
enum class ImageFit { Fill, Fit };

// Every decode takes, after the bytes:
// - `name`: what the bytes are, for the log lines (a file's path, or a description);
// - `target`: the size the picture is shown at, in pixels, upright. The decoded picture is
//   reduced as far as it can be while it still covers what is shown (`fit` says how), and never
//   enlarged. Without one the picture is decoded in full.

// JPEG or PNG, told from the first bytes. Images come back at scale 1.
ImagePtr decodeImage(std::string_view bytes, std::string_view name = "image data",
                     std::optional<PixelSize> target = std::nullopt, ImageFit fit = ImageFit::Fill);
inline ImagePtr decodeImage(const std::vector<std::uint8_t>& bytes,
                            std::string_view name = "image data") {
  return decodeImage(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                     name);
}
// Reads and decodes a file; nullptr (and a log line naming the file) when it cannot be read or
// decoded.
ImagePtr imageFromFile(const std::string& path, std::optional<PixelSize> target = std::nullopt,
                       ImageFit fit = ImageFit::Fill);

// A JPEG. The EXIF orientation (APP1) becomes the image's orientation; the mirrored EXIF
// orientations (2, 4, 5, 7) are applied to the pixels instead, which come back upright.
// With a target, the decoder scales down by the smallest of libjpeg-turbo's factors (1/8, 1/4,
// 3/8, ... 1) whose result still covers what is shown, so a grid cell decodes a 4000x3000 photo
// at 500x375 rather than in full.
ImagePtr decodeJPEG(std::string_view bytes, std::string_view name = "image data",
                    std::optional<PixelSize> target = std::nullopt, ImageFit fit = ImageFit::Fill);
// A PNG, as straight RGBA. With a target, it is reduced (averaging, weighted by alpha) to the
// smallest size that covers what is shown.
ImagePtr decodePNG(std::string_view bytes, std::string_view name = "image data",
                   std::optional<PixelSize> target = std::nullopt, ImageFit fit = ImageFit::Fill);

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
// Large pictures are encoded in bands on up to `threads` threads of the shared concurrent queue
// (UMBRIX_THREADS, else one per core, without the argument); the file decodes to the same pixels
// as a one-thread encode.
// Returns the JPEG bytes, or an empty string (and a log line) on failure.
std::string encodeJPEG(const Image& image, double qualityFactor);
std::string encodeJPEG(const Image& image, double qualityFactor, unsigned threads);
int jpegQualityForFactor(double qualityFactor);
// PNG keeps alpha; PNG has no orientation tag that viewers honour, so the pixels are written
// upright instead. Empty string (and a log line) on failure.
std::string encodePNG(const Image& image);

// EXIF orientation values (1..8) for our four orientations, and back (mirrored values give
// the nearest rotation; decodeJPEG handles them exactly).
int exifOrientation(ImageOrientation orientation);
ImageOrientation orientationFromExif(int exif);

}  // namespace platform
