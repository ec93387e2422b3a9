#include "platform/image/image_codec.h"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "platform/base/files.h"
#include "platform/base/log.h"

namespace platform {

namespace {

struct TjHandleDeleter {
  void operator()(void* handle) const {
    if (handle) tjDestroy(handle);
  }
};
using TjHandle = std::unique_ptr<void, TjHandleDeleter>;

const unsigned char* ubytes(std::string_view bytes) {
  return reinterpret_cast<const unsigned char*>(bytes.data());
}

bool sizeAcceptable(long long width, long long height) {
  return width > 0 && height > 0 && width <= kMaxImageSide && height <= kMaxImageSide &&
         width * height <= kMaxImagePixels;
}

bool isJPEG(std::string_view b) {
  return b.size() >= 3 && static_cast<unsigned char>(b[0]) == 0xFF &&
         static_cast<unsigned char>(b[1]) == 0xD8 && static_cast<unsigned char>(b[2]) == 0xFF;
}

bool isPNG(std::string_view b) {
  static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  return b.size() >= 8 && std::memcmp(b.data(), signature, 8) == 0;
}

// --- EXIF -------------------------------------------------------------------------------

// The orientation tag of an EXIF block ("Exif\0\0" followed by a TIFF structure); 1 when
// absent or malformed. Every read is bounds-checked: the block comes from the file.
int orientationFromExifBlock(const unsigned char* data, std::size_t size) {
  if (size < 6 + 8 || std::memcmp(data, "Exif\0\0", 6) != 0) return 1;
  const unsigned char* tiff = data + 6;
  const std::size_t length = size - 6;
  bool little;
  if (tiff[0] == 'I' && tiff[1] == 'I') {
    little = true;
  } else if (tiff[0] == 'M' && tiff[1] == 'M') {
    little = false;
  } else {
    return 1;
  }
  auto u16 = [&](std::size_t at) -> unsigned {
    return little ? unsigned(tiff[at]) | unsigned(tiff[at + 1]) << 8
                  : unsigned(tiff[at]) << 8 | unsigned(tiff[at + 1]);
  };
  auto u32 = [&](std::size_t at) -> std::uint32_t {
    return little ? std::uint32_t(u16(at)) | std::uint32_t(u16(at + 2)) << 16
                  : std::uint32_t(u16(at)) << 16 | std::uint32_t(u16(at + 2));
  };
  if (u16(2) != 42) return 1;
  const std::uint32_t ifd = u32(4);
  if (ifd > length || length - ifd < 2) return 1;
  const unsigned count = u16(ifd);
  for (unsigned i = 0; i < count; ++i) {
    const std::size_t entry = ifd + 2 + std::size_t(i) * 12;
    if (entry + 12 > length) return 1;
    if (u16(entry) == 0x0112 && u16(entry + 2) == 3 /* SHORT */) {
      const unsigned value = u16(entry + 8);
      return value >= 1 && value <= 8 ? int(value) : 1;
    }
  }
  return 1;
}

// Walks the markers before the first scan: the size from the frame header, the orientation
// from an EXIF APP1 segment.
std::optional<JPEGInfo> scanJPEGHeader(std::string_view bytes) {
  if (!isJPEG(bytes)) return std::nullopt;
  const unsigned char* b = ubytes(bytes);
  const std::size_t n = bytes.size();
  JPEGInfo info;
  bool haveSize = false, haveExif = false;
  std::size_t at = 2;
  while (at + 1 < n) {
    if (b[at] != 0xFF) return std::nullopt;
    while (at < n && b[at] == 0xFF) ++at;  // fill bytes
    if (at >= n) break;
    const unsigned char marker = b[at++];
    if (marker == 0xD9 || marker == 0xDA) break;                         // end of image / scan
    if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) continue;  // no length
    if (at + 2 > n) break;
    const std::size_t length = std::size_t(b[at]) << 8 | b[at + 1];
    if (length < 2 || at + length > n) break;
    const unsigned char* data = b + at + 2;
    const std::size_t dataSize = length - 2;
    const bool frameHeader =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frameHeader && !haveSize && dataSize >= 5) {
      info.height = int(data[1]) << 8 | data[2];
      info.width = int(data[3]) << 8 | data[4];
      haveSize = true;
    } else if (marker == 0xE1 && !haveExif && dataSize >= 6 &&
               std::memcmp(data, "Exif\0\0", 6) == 0) {
      info.exifOrientation = orientationFromExifBlock(data, dataSize);
      haveExif = true;
    }
    at += length;
  }
  if (!haveSize) return std::nullopt;
  return info;
}

// The APP1 segment holding just an orientation tag (big-endian TIFF, one IFD entry).
std::string exifSegment(int orientation) {
  const unsigned char segment[] = {
      0xFF, 0xE1,
      0x00, 0x22,  // APP1, length 34
      'E',  'x',
      'i',  'f',
      0x00, 0x00,  // EXIF identifier
      'M',  'M',
      0x00, 0x2A,
      0x00, 0x00,
      0x00, 0x08,  // TIFF header, IFD0 at 8
      0x00, 0x01,  // one entry
      0x01, 0x12,
      0x00, 0x03,
      0x00, 0x00,
      0x00, 0x01,  // Orientation, SHORT, count 1
      0x00, static_cast<unsigned char>(orientation),
      0x00, 0x00,  // value
      0x00, 0x00,
      0x00, 0x00,  // no next IFD
  };
  return std::string(reinterpret_cast<const char*>(segment), sizeof segment);
}

// The mirrored EXIF orientations have no ImageOrientation of their own: turn the pixels
// upright here. dst(x, y) = src(map(x, y)).
std::vector<std::uint8_t> applyMirroredExif(const std::vector<std::uint8_t>& src, int width,
                                            int height, int exif, int& outWidth, int& outHeight) {
  const bool transposed = exif == 5 || exif == 7;
  outWidth = transposed ? height : width;
  outHeight = transposed ? width : height;
  std::vector<std::uint8_t> dst(src.size());
  for (int y = 0; y < outHeight; ++y) {
    for (int x = 0; x < outWidth; ++x) {
      int sx = x, sy = y;
      switch (exif) {
        case 2:  // mirrored left-right
          sx = width - 1 - x;
          break;
        case 4:  // mirrored top-bottom
          sy = height - 1 - y;
          break;
        case 5:  // transposed
          sx = y;
          sy = x;
          break;
        case 7:  // transversed
          sx = width - 1 - y;
          sy = height - 1 - x;
          break;
      }
      std::memcpy(&dst[(std::size_t(y) * outWidth + x) * 4],
                  &src[(std::size_t(sy) * width + sx) * 4], 4);
    }
  }
  return dst;
}

tjscalingfactor chooseScaling(int width, int height, std::optional<PixelSize> target,
                              bool sideways) {
  tjscalingfactor best{1, 1};
  if (!target || target->width <= 0 || target->height <= 0) return best;
  // The target is upright; compare with the stored size turned the same way.
  const int wantW = sideways ? target->height : target->width;
  const int wantH = sideways ? target->width : target->height;
  int count = 0;
  const tjscalingfactor* factors = tjGetScalingFactors(&count);
  if (!factors) return best;
  for (int i = 0; i < count; ++i) {
    const tjscalingfactor f = factors[i];
    if (f.num > f.denom) continue;  // never enlarge
    const int w = TJSCALED(width, f), h = TJSCALED(height, f);
    if (w >= wantW && h >= wantH && w <= TJSCALED(width, best) && h <= TJSCALED(height, best))
      best = f;
  }
  return best;
}

}  // namespace

// --- orientation ----------------------------------------------------------------------------

int exifOrientation(ImageOrientation orientation) {
  switch (orientation) {
    case ImageOrientation::Up:
      return 1;
    case ImageOrientation::Down:
      return 3;
    case ImageOrientation::Left:
      return 8;
    case ImageOrientation::Right:
      return 6;
  }
  return 1;
}

ImageOrientation orientationFromExif(int exif) {
  switch (exif) {
    case 3:
    case 4:
      return ImageOrientation::Down;
    case 5:
    case 8:
      return ImageOrientation::Left;
    case 6:
    case 7:
      return ImageOrientation::Right;
    default:
      return ImageOrientation::Up;
  }
}

// --- decoding -------------------------------------------------------------------------------

std::optional<JPEGInfo> readJPEGInfo(std::string_view bytes) {
  return scanJPEGHeader(bytes);
}

ImagePtr decodeJPEG(std::string_view bytes, std::optional<PixelSize> target) {
  TjHandle handle(tjInitDecompress());
  if (!handle) {
    log("JPEG decoding failed: %@", tjGetErrorStr2(nullptr));
    return nullptr;
  }
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(handle.get(), ubytes(bytes), bytes.size(), &width, &height, &subsampling,
                          &colorspace) != 0) {
    log("JPEG decoding failed: %@", tjGetErrorStr2(handle.get()));
    return nullptr;
  }
  if (width <= 0 || height <= 0) {  // the header ended before the frame's size
    log("JPEG decoding failed: %@", "no frame header");
    return nullptr;
  }
  if (!sizeAcceptable(width, height)) {
    log("Image too large: %dx%d", width, height);
    return nullptr;
  }
  const auto header = scanJPEGHeader(bytes);
  const int exif = header ? header->exifOrientation : 1;
  const tjscalingfactor factor = chooseScaling(width, height, target, exif >= 5);
  const int outW = TJSCALED(width, factor), outH = TJSCALED(height, factor);
  std::vector<std::uint8_t> pixels(std::size_t(outW) * outH * 4);
  // Warnings (a file that ends early, corrupt data) stop decoding and count as failure.
  if (tjDecompress2(handle.get(), ubytes(bytes), bytes.size(), pixels.data(), outW, outW * 4, outH,
                    TJPF_RGBA, TJFLAG_STOPONWARNING) != 0) {
    log("JPEG decoding failed: %@", tjGetErrorStr2(handle.get()));
    return nullptr;
  }
  if (exif == 2 || exif == 4 || exif == 5 || exif == 7) {
    int w = 0, h = 0;
    auto upright = applyMirroredExif(pixels, outW, outH, exif, w, h);
    return Image::make(w, h, std::move(upright), 1.0, ImageOrientation::Up);
  }
  return Image::make(outW, outH, std::move(pixels), 1.0, orientationFromExif(exif));
}

ImagePtr decodePNG(std::string_view bytes) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) {
    log("PNG decoding failed: %@", png.message);
    return nullptr;
  }
  if (!sizeAcceptable(png.width, png.height)) {  // libpng refuses a zero size itself
    log("Image too large: %dx%d", static_cast<long long>(png.width),
        static_cast<long long>(png.height));
    png_image_free(&png);
    return nullptr;
  }
  png.format = PNG_FORMAT_RGBA;
  const int width = int(png.width), height = int(png.height);
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(png));
  // finish_read releases the reader in every case.
  if (!png_image_finish_read(&png, nullptr, pixels.data(), 0, nullptr)) {
    log("PNG decoding failed: %@", png.message);
    return nullptr;
  }
  return Image::make(width, height, std::move(pixels));
}

ImagePtr decodeImage(std::string_view bytes) {
  if (isJPEG(bytes)) return decodeJPEG(bytes);
  if (isPNG(bytes)) return decodePNG(bytes);
  log("Image data not recognised (%lu bytes)", bytes.size());
  return nullptr;
}

ImagePtr imageFromFile(const std::string& path) {
  std::string bytes, error;
  if (!readFile(path, bytes, &error)) {
    log("Cannot read image file: %@", error.empty() ? path : error);
    return nullptr;
  }
  return decodeImage(bytes);
}

// --- encoding -------------------------------------------------------------------------------

int jpegQualityForFactor(double qualityFactor) {
  if (std::isnan(qualityFactor)) return 100;
  const double clamped = std::clamp(qualityFactor, 0.0, 1.0);
  return std::clamp(static_cast<int>(std::lround(clamped * 100)), 1, 100);
}

std::string encodeJPEG(const Image& image, double qualityFactor) {
  TjHandle handle(tjInitCompress());
  if (!handle) {
    log("JPEG encoding failed: %@", tjGetErrorStr2(nullptr));
    return {};
  }
  unsigned char* jpeg = nullptr;
  unsigned long jpegSize = 0;
  // Full colour resolution for the high qualities (a saved photo), half for the rest.
  const int quality = jpegQualityForFactor(qualityFactor);
  const int subsampling = quality >= 90 ? TJSAMP_444 : TJSAMP_420;
  if (tjCompress2(handle.get(), image.pixels(), image.pixelWidth(), int(image.bytesPerRow()),
                  image.pixelHeight(), TJPF_RGBA, &jpeg, &jpegSize, subsampling, quality, 0) != 0) {
    log("JPEG encoding failed: %@", tjGetErrorStr2(handle.get()));
    tjFree(jpeg);
    return {};
  }
  std::string out(reinterpret_cast<const char*>(jpeg), jpegSize);
  tjFree(jpeg);
  // The orientation goes in an EXIF segment after the JFIF one (or right after SOI).
  std::size_t insertAt = 2;
  if (out.size() > 6 && static_cast<unsigned char>(out[2]) == 0xFF &&
      static_cast<unsigned char>(out[3]) == 0xE0) {
    insertAt = 4 + (std::size_t(static_cast<unsigned char>(out[4])) << 8 |
                    static_cast<unsigned char>(out[5]));
  }
  out.insert(std::min(insertAt, out.size()), exifSegment(exifOrientation(image.orientation())));
  return out;
}

std::string encodePNG(const Image& source) {
  ImagePtr upright;
  const Image* image = &source;
  if (source.orientation() != ImageOrientation::Up) {
    upright = source.uprightCopy();
    image = upright.get();
  }
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = png_uint_32(image->pixelWidth());
  png.height = png_uint_32(image->pixelHeight());
  png.format = PNG_FORMAT_RGBA;
  const auto stride = png_int_32(image->bytesPerRow());  // in components: one byte each
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, image->pixels(), stride, nullptr)) {
    log("PNG encoding failed: %@", png.message);
    return {};
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, image->pixels(), stride, nullptr)) {
    log("PNG encoding failed: %@", png.message);
    return {};
  }
  out.resize(size);
  return out;
}

}  // namespace platform
