#include "platform/image/image_codec.h"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <memory>

#include "platform/base/dispatch.h"
#include "platform/base/files.h"
#include "platform/base/log.h"
#include "platform/image/jpeg_strips.h"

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

std::int64_t ceilDiv(std::int64_t a, std::int64_t b) {
  return (a + b - 1) / b;
}

// What a file may claim at all.
bool storedSizeAcceptable(std::int64_t width, std::int64_t height) {
  return width > 0 && height > 0 && width <= kMaxStoredImageSide && height <= kMaxStoredImageSide &&
         width * height <= kMaxStoredImagePixels;
}

// What one decoded picture may hold.
bool fitsInMemory(std::int64_t width, std::int64_t height) {
  return width > 0 && height > 0 && width <= kMaxImageSide && height <= kMaxImageSide &&
         width * height <= kMaxImagePixels;
}

void logStoredTooLarge(std::string_view name, std::int64_t width, std::int64_t height) {
  log("Image too large: %@ claims %lldx%lld pixels (at most %lld in all, %d a side)", name, width,
      height, kMaxStoredImagePixels, kMaxStoredImageSide);
}

void logTooLargeInFull(std::string_view name, std::int64_t width, std::int64_t height) {
  log("Image too large: %@ has %lldx%lld pixels, too many to decode in full (at most %lld in all, "
      "%d a side)",
      name, width, height, kMaxImagePixels, kMaxImageSide);
}

bool isJPEG(std::string_view b) {
  return b.size() >= 3 && static_cast<unsigned char>(b[0]) == 0xFF &&
         static_cast<unsigned char>(b[1]) == 0xD8 && static_cast<unsigned char>(b[2]) == 0xFF;
}

bool isPNG(std::string_view b) {
  static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  return b.size() >= 8 && std::memcmp(b.data(), signature, 8) == 0;
}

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

// What the markers before the first scan tell, and how many scans follow.
struct JPEGHeader {
  JPEGInfo info;
  bool progressive = false;
  // Sampling factors of the frame's components (horizontal, vertical).
  std::vector<std::pair<int, int>> sampling;
  int firstScanComponents = 0;
  bool adobe = false;  // an Adobe APP14 segment: CMYK values are stored inverted
  int scans = 0;
};

// Walks the markers before the first scan: the size and components from the frame header, the
// orientation from an EXIF APP1 segment, the Adobe segment; then counts the scan markers.
std::optional<JPEGHeader> scanJPEGHeader(std::string_view bytes) {
  if (!isJPEG(bytes)) return std::nullopt;
  const unsigned char* b = ubytes(bytes);
  const std::size_t n = bytes.size();
  JPEGHeader header;
  JPEGInfo& info = header.info;
  bool haveSize = false, haveExif = false;
  std::size_t at = 2;
  while (at + 1 < n) {
    if (b[at] != 0xFF) return std::nullopt;
    while (at < n && b[at] == 0xFF) ++at;  // fill bytes
    if (at >= n) break;
    const unsigned char marker = b[at++];
    if (marker == 0xD9) break;                                           // end of image
    if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) continue;  // no length
    if (at + 2 > n) break;
    const std::size_t length = std::size_t(b[at]) << 8 | b[at + 1];
    if (length < 2 || at + length > n) break;
    const unsigned char* data = b + at + 2;
    const std::size_t dataSize = length - 2;
    if (marker == 0xDA) {
      if (dataSize >= 1) header.firstScanComponents = data[0];
      // Entropy-coded data escapes every 0xFF, so a 0xFF 0xDA pair from here on starts a scan
      // (or sits in a table between scans, which only makes the count generous).
      header.scans = 1;
      for (std::size_t i = at + length; i + 1 < n; ++i)
        if (b[i] == 0xFF && b[i + 1] == 0xDA) ++header.scans;
      break;
    }
    const bool frameHeader =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frameHeader && !haveSize && dataSize >= 5) {
      info.height = int(data[1]) << 8 | data[2];
      info.width = int(data[3]) << 8 | data[4];
      haveSize = true;
      header.progressive = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
      const std::size_t components = dataSize >= 6 ? data[5] : 0;
      for (std::size_t i = 0; i < components && 6 + 3 * i + 2 < dataSize; ++i) {
        const unsigned char factors = data[6 + 3 * i + 1];
        header.sampling.emplace_back(std::clamp(factors >> 4, 1, 4),
                                     std::clamp(factors & 0x0F, 1, 4));
      }
    } else if (marker == 0xE1 && !haveExif && dataSize >= 6 &&
               std::memcmp(data, "Exif\0\0", 6) == 0) {
      info.exifOrientation = orientationFromExifBlock(data, dataSize);
      haveExif = true;
    } else if (marker == 0xEE && dataSize >= 12 && std::memcmp(data, "Adobe", 5) == 0) {
      header.adobe = true;
    }
    at += length;
  }
  if (!haveSize) return std::nullopt;
  return header;
}

// The coefficient buffer libjpeg allocates for a picture decoded over several scans: per
// component, its blocks rounded up to whole MCUs, 128 bytes each.
std::int64_t coefficientBufferBytes(const JPEGHeader& header) {
  const std::int64_t w = header.info.width, h = header.info.height;
  if (header.sampling.empty()) return ceilDiv(w, 8) * ceilDiv(h, 8) * 128 * 4;
  int maxH = 1, maxV = 1;
  for (auto [sh, sv] : header.sampling) maxH = std::max(maxH, sh), maxV = std::max(maxV, sv);
  std::int64_t total = 0;
  for (auto [sh, sv] : header.sampling) {
    const std::int64_t blocksW = ceilDiv(ceilDiv(w * sh, std::int64_t(maxH) * 8), sh) * sh;
    const std::int64_t blocksH = ceilDiv(ceilDiv(h * sv, std::int64_t(maxV) * 8), sv) * sv;
    total += blocksW * blocksH * 128;
  }
  return total;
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

// The size a picture of `width` x `height` must at least have to cover what is shown of it in
// `target` (in the same orientation as the picture).
PixelSize requiredSize(std::int64_t width, std::int64_t height, PixelSize target, ImageFit fit) {
  if (fit == ImageFit::Fill) return target;
  // Fit: the picture fitted inside the target.
  if (std::int64_t(target.width) * height <= std::int64_t(target.height) * width)
    return {target.width, int(std::max<std::int64_t>(1, ceilDiv(height * target.width, width)))};
  return {int(std::max<std::int64_t>(1, ceilDiv(width * target.height, height))), target.height};
}

bool usableTarget(std::optional<PixelSize> target) {
  return target && target->width > 0 && target->height > 0;
}

// The target turned the way the pixels are stored.
PixelSize storedTarget(PixelSize target, bool sideways) {
  return sideways ? PixelSize{target.height, target.width} : target;
}

// The smallest of libjpeg-turbo's factors whose result covers `required` and fits in memory; the
// largest that fits when none covers; nothing when none fits.
std::optional<tjscalingfactor> chooseScaling(int width, int height,
                                             std::optional<PixelSize> required) {
  int count = 0;
  const tjscalingfactor* factors = tjGetScalingFactors(&count);
  const tjscalingfactor full{1, 1};
  std::optional<tjscalingfactor> best, largest;
  auto area = [&](tjscalingfactor f) {
    return std::int64_t(TJSCALED(width, f)) * TJSCALED(height, f);
  };
  for (int i = 0; factors && i < count; ++i) {
    const tjscalingfactor f = factors[i];
    if (f.num > f.denom) continue;  // never enlarge
    const int w = TJSCALED(width, f), h = TJSCALED(height, f);
    if (!fitsInMemory(w, h)) continue;
    if (!largest || area(f) > area(*largest)) largest = f;
    if (required && w >= required->width && h >= required->height &&
        (!best || area(f) < area(*best)))
      best = f;
  }
  if (!required) return fitsInMemory(width, height) ? std::optional(full) : std::nullopt;
  return best ? best : largest;
}

// The size a PNG is reduced to: the smallest of its shape that covers `required`, never larger
// than the picture, and within what a decoded picture may hold.
PixelSize reducedSize(std::int64_t width, std::int64_t height, PixelSize required) {
  std::int64_t w, h;
  if (std::int64_t(required.width) * height >= std::int64_t(required.height) * width) {
    w = required.width;
    h = ceilDiv(height * required.width, width);
  } else {
    h = required.height;
    w = ceilDiv(width * required.height, height);
  }
  if (w >= width || h >= height) w = width, h = height;
  if (!fitsInMemory(w, h)) {
    const double s = std::min({double(kMaxImageSide) / w, double(kMaxImageSide) / h,
                               std::sqrt(double(kMaxImagePixels) / (double(w) * h))});
    w = std::max<std::int64_t>(1, std::int64_t(w * s));
    h = std::max<std::int64_t>(1, std::int64_t(h * s));
  }
  return {int(w), int(h)};
}

// Turns CMYK as libjpeg-turbo hands it out into opaque RGB, in place. Plain CMYK stores ink
// amounts; with Adobe's marker (Photoshop, and every YCCK file) the values are stored inverted,
// as the light each ink lets through.
void cmykToRGBA(std::vector<std::uint8_t>& pixels, bool inverted) {
  for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) {
    std::uint8_t* p = &pixels[i];
    int c = p[0], m = p[1], y = p[2], k = p[3];
    if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
    p[0] = std::uint8_t((c * k + 127) / 255);
    p[1] = std::uint8_t((m * k + 127) / 255);
    p[2] = std::uint8_t((y * k + 127) / 255);
    p[3] = 255;
  }
}

// --- PNG reading ----------------------------------------------------------------------------
//
// libpng reports errors by longjmp. Everything with a destructor lives in PNGReader, outside
// the functions that call setjmp, and those functions keep only plain locals, so a jump skips
// nothing that needs cleaning up.

// Averages the rows of a picture into a smaller one as they arrive, weighting colour by alpha
// so that transparent pixels lend no colour. Rows may come in any order (an interlaced PNG
// sends them in seven passes); then sums are kept for every output pixel. In order, only the
// output row being filled is kept.
class BoxReducer {
 public:
  BoxReducer(int width, int height, PixelSize out, bool inOrder)
      : height_(height), out_(out), inOrder_(inOrder) {
    cellOfX_.resize(std::size_t(width));
    countX_.assign(std::size_t(out.width), 0);
    countY_.assign(std::size_t(out.height), 0);
    for (int x = 0; x < width; ++x) {
      cellOfX_[std::size_t(x)] = int(std::int64_t(x) * out.width / width);
      ++countX_[std::size_t(cellOfX_[std::size_t(x)])];
    }
    for (int y = 0; y < height; ++y) ++countY_[std::size_t(cellOfY(y))];
    sums_.assign(std::size_t(out.width) * (inOrder ? 1 : std::size_t(out.height)) * 4, 0.0f);
    pixels_.assign(std::size_t(out.width) * out.height * 4, 0);
  }

  int cellOfY(int y) const { return int(std::int64_t(y) * out_.height / height_); }

  // `count` RGBA pixels of row y, at columns x0, x0 + step, ...
  void addRow(int y, const std::uint8_t* rgba, int x0, int step, int count) {
    const int cy = cellOfY(y);
    if (inOrder_ && cy != bandRow_) {
      if (bandRow_ >= 0) flushRow(bandRow_);
      bandRow_ = cy;
    }
    float* band = sums_.data() + (inOrder_ ? 0 : std::size_t(cy) * out_.width * 4);
    const int* cells = cellOfX_.data() + x0;
    for (int i = 0; i < count; ++i, rgba += 4, cells += step) {
      float* s = band + std::size_t(*cells) * 4;
      const float a = rgba[3];
      s[0] += rgba[0] * a, s[1] += rgba[1] * a, s[2] += rgba[2] * a, s[3] += a;
    }
  }

  std::vector<std::uint8_t> finish() {
    if (inOrder_) {
      if (bandRow_ >= 0) flushRow(bandRow_);
    } else {
      for (int cy = 0; cy < out_.height; ++cy) flushRow(cy);
    }
    return std::move(pixels_);
  }

 private:
  void flushRow(int cy) {
    float* band = &sums_[inOrder_ ? 0 : std::size_t(cy) * out_.width * 4];
    std::uint8_t* row = &pixels_[std::size_t(cy) * out_.width * 4];
    for (int cx = 0; cx < out_.width; ++cx) {
      float* s = band + std::size_t(cx) * 4;
      const float n = float(countX_[std::size_t(cx)]) * float(countY_[std::size_t(cy)]);
      std::uint8_t* p = row + std::size_t(cx) * 4;
      if (s[3] > 0)
        for (int c = 0; c < 3; ++c) p[c] = std::uint8_t(std::lround(std::min(255.f, s[c] / s[3])));
      p[3] = std::uint8_t(std::lround(std::min(255.f, s[3] / std::max(n, 1.f))));
      s[0] = s[1] = s[2] = s[3] = 0;
    }
  }

  int height_;
  PixelSize out_;
  bool inOrder_;
  int bandRow_ = -1;
  std::vector<int> cellOfX_;
  std::vector<std::uint32_t> countX_, countY_;
  std::vector<float> sums_;
  std::vector<std::uint8_t> pixels_;
};

struct PNGReader {
  std::string_view bytes;
  std::size_t at = 0;
  std::string error;
  png_structp png = nullptr;
  png_infop info = nullptr;
  png_uint_32 width = 0, height = 0;
  bool interlaced = false;
  // Where the rows go: the whole picture, or a reducer through one row buffer.
  std::vector<std::uint8_t> pixels;
  std::vector<png_bytep> rows;
  std::unique_ptr<BoxReducer> reducer;
  std::vector<std::uint8_t> row;

  explicit PNGReader(std::string_view b) : bytes(b) {}
  ~PNGReader() {
    if (png) png_destroy_read_struct(&png, &info, nullptr);
  }
  PNGReader(const PNGReader&) = delete;
  PNGReader& operator=(const PNGReader&) = delete;
};

void pngRead(png_structp png, png_bytep out, std::size_t size) {
  auto* reader = static_cast<PNGReader*>(png_get_io_ptr(png));
  if (size > reader->bytes.size() - reader->at) png_error(png, "the file ends early");
  std::memcpy(out, reader->bytes.data() + reader->at, size);
  reader->at += size;
}

[[noreturn]] void pngError(png_structp png, png_const_charp message) {
  static_cast<PNGReader*>(png_get_error_ptr(png))->error = message ? message : "unknown error";
  png_longjmp(png, 1);
}

// Warnings (an unknown colour profile, a damaged ancillary chunk) do not spoil the picture.
void pngWarning(png_structp, png_const_charp) {}

bool readPNGHeader(PNGReader& r) {
  r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r, pngError, pngWarning);
  if (!r.png) {
    r.error = "out of memory";
    return false;
  }
  r.info = png_create_info_struct(r.png);
  if (!r.info) {
    r.error = "out of memory";
    return false;
  }
  if (setjmp(png_jmpbuf(r.png))) return false;
  png_set_read_fn(r.png, &r, pngRead);
  // Our own limits apply (with a clearer message); libpng's stop only what is beyond them.
  png_set_user_limits(r.png, 0x7FFFFFFF, 0x7FFFFFFF);
  png_read_info(r.png, r.info);
  r.width = png_get_image_width(r.png, r.info);
  r.height = png_get_image_height(r.png, r.info);
  r.interlaced = png_get_interlace_type(r.png, r.info) != PNG_INTERLACE_NONE;
  return true;
}

// Reads every row into `r.rows`, or through `r.row` into `r.reducer`, and the end of the file.
bool readPNGPixels(PNGReader& r) {
  if (setjmp(png_jmpbuf(r.png))) return false;
  // Straight 8-bit RGBA, in the sRGB gamma the rest of the system draws in.
  png_set_expand(r.png);
  png_set_scale_16(r.png);
  png_set_gray_to_rgb(r.png);
  png_set_add_alpha(r.png, 0xFF, PNG_FILLER_AFTER);
  png_set_alpha_mode(r.png, PNG_ALPHA_PNG, PNG_DEFAULT_sRGB);
  if (!r.reducer) png_set_interlace_handling(r.png);
  png_read_update_info(r.png, r.info);
  if (png_get_rowbytes(r.png, r.info) != std::size_t(r.width) * 4)
    png_error(r.png, "the pixels cannot be turned into RGBA");
  if (!r.reducer) {
    png_read_image(r.png, r.rows.data());
  } else if (!r.interlaced) {
    for (png_uint_32 y = 0; y < r.height; ++y) {
      png_read_row(r.png, r.row.data(), nullptr);
      r.reducer->addRow(int(y), r.row.data(), 0, 1, int(r.width));
    }
  } else {
    // Without libpng's interlace handling the passes come as they are stored: each a sparse
    // grid of the picture's pixels (empty passes are skipped).
    for (int pass = 0; pass < 7; ++pass) {
      const png_uint_32 columns = PNG_PASS_COLS(r.width, pass);
      const png_uint_32 passRows = PNG_PASS_ROWS(r.height, pass);
      if (columns == 0 || passRows == 0) continue;
      for (png_uint_32 i = 0; i < passRows; ++i) {
        png_read_row(r.png, r.row.data(), nullptr);
        r.reducer->addRow(int(PNG_ROW_FROM_PASS_ROW(i, pass)), r.row.data(),
                          int(PNG_COL_FROM_PASS_COL(0, pass)), int(PNG_PASS_COL_OFFSET(pass)),
                          int(columns));
      }
    }
  }
  png_read_end(r.png, nullptr);
  return true;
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
  auto header = scanJPEGHeader(bytes);
  if (!header) return std::nullopt;
  return header->info;
}

ImagePtr decodeJPEG(std::string_view bytes, std::string_view name, std::optional<PixelSize> target,
                    ImageFit fit) {
  TjHandle handle(tjInitDecompress());
  if (!handle) {
    log("JPEG decoding failed: %@: %@", name, tjGetErrorStr2(nullptr));
    return nullptr;
  }
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(handle.get(), ubytes(bytes), bytes.size(), &width, &height, &subsampling,
                          &colorspace) != 0) {
    log("JPEG decoding failed: %@: %@", name, tjGetErrorStr2(handle.get()));
    return nullptr;
  }
  if (width <= 0 || height <= 0) {  // the header ended before the frame's size
    log("JPEG decoding failed: %@: %@", name, "no frame header");
    return nullptr;
  }
  if (!storedSizeAcceptable(width, height)) {
    logStoredTooLarge(name, width, height);
    return nullptr;
  }
  const auto header = scanJPEGHeader(bytes);
  if (header && header->scans > kMaxJPEGScans) {
    log("JPEG decoding failed: %@: %d scans, more than the %d a picture may have", name,
        header->scans, kMaxJPEGScans);
    return nullptr;
  }
  if (header && (header->progressive ||
                 header->firstScanComponents < static_cast<int>(header->sampling.size()))) {
    const std::int64_t buffer = coefficientBufferBytes(*header);
    if (buffer > kMaxJPEGCoefficientBytes) {
      log("Image too large: %@ (%dx%d) is stored in several scans and needs %lld MB to decode "
          "(at most %lld MB)",
          name, width, height, buffer >> 20, kMaxJPEGCoefficientBytes >> 20);
      return nullptr;
    }
  }
  const int exif = header ? header->info.exifOrientation : 1;
  std::optional<PixelSize> required;
  if (usableTarget(target))
    required = requiredSize(width, height, storedTarget(*target, exif >= 5), fit);
  const auto factor = chooseScaling(width, height, required);
  if (!factor) {
    logTooLargeInFull(name, width, height);
    return nullptr;
  }
  const tjscalingfactor scale = *factor;
  const int outW = TJSCALED(width, scale), outH = TJSCALED(height, scale);
  const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
  std::vector<std::uint8_t> pixels(std::size_t(outW) * outH * 4);
  // Warnings (a file that ends early, corrupt data) stop decoding and count as failure.
  if (tjDecompress2(handle.get(), ubytes(bytes), bytes.size(), pixels.data(), outW, outW * 4, outH,
                    cmyk ? TJPF_CMYK : TJPF_RGBA, TJFLAG_STOPONWARNING) != 0) {
    log("JPEG decoding failed: %@: %@", name, tjGetErrorStr2(handle.get()));
    return nullptr;
  }
  if (cmyk) cmykToRGBA(pixels, header && header->adobe);
  if (exif == 2 || exif == 4 || exif == 5 || exif == 7) {
    int w = 0, h = 0;
    auto upright = applyMirroredExif(pixels, outW, outH, exif, w, h);
    return Image::make(w, h, std::move(upright), 1.0, ImageOrientation::Up);
  }
  return Image::make(outW, outH, std::move(pixels), 1.0, orientationFromExif(exif));
}

ImagePtr decodePNG(std::string_view bytes, std::string_view name, std::optional<PixelSize> target,
                   ImageFit fit) {
  PNGReader reader(bytes);
  if (!readPNGHeader(reader)) {
    log("PNG decoding failed: %@: %@", name, reader.error);
    return nullptr;
  }
  const std::int64_t width = reader.width, height = reader.height;
  if (!storedSizeAcceptable(width, height)) {  // libpng refuses a zero size itself
    logStoredTooLarge(name, width, height);
    return nullptr;
  }
  PixelSize out{int(width), int(height)};
  if (usableTarget(target))
    out = reducedSize(width, height, requiredSize(width, height, *target, fit));
  const bool reduced = out.width < width || out.height < height;
  if (!reduced && !fitsInMemory(width, height)) {
    logTooLargeInFull(name, width, height);
    return nullptr;
  }
  if (reduced) {
    reader.reducer = std::make_unique<BoxReducer>(int(width), int(height), out, !reader.interlaced);
    reader.row.resize(std::size_t(width) * 4);
  } else {
    reader.pixels.resize(std::size_t(width) * height * 4);
    reader.rows.resize(std::size_t(height));
    for (std::int64_t y = 0; y < height; ++y)
      reader.rows[std::size_t(y)] = reader.pixels.data() + std::size_t(y) * width * 4;
  }
  if (!readPNGPixels(reader)) {
    log("PNG decoding failed: %@: %@", name, reader.error);
    return nullptr;
  }
  if (reduced) return Image::make(out.width, out.height, reader.reducer->finish());
  return Image::make(int(width), int(height), std::move(reader.pixels));
}

ImagePtr decodeImage(std::string_view bytes, std::string_view name, std::optional<PixelSize> target,
                     ImageFit fit) {
  if (isJPEG(bytes)) return decodeJPEG(bytes, name, target, fit);
  if (isPNG(bytes)) return decodePNG(bytes, name, target, fit);
  log("Image data not recognised: %@ (%lu bytes) is neither JPEG nor PNG", name, bytes.size());
  return nullptr;
}

ImagePtr imageFromFile(const std::string& path, std::optional<PixelSize> target, ImageFit fit) {
  Result<std::string> bytes = readFile(path);
  if (!bytes) {
    const std::string& error = bytes.error().message;
    log("Cannot read image file: %@: %@", path, error.empty() ? "unreadable" : error);
    return nullptr;
  }
  return decodeImage(*bytes, path, target, fit);
}

// --- encoding -------------------------------------------------------------------------------

int jpegQualityForFactor(double qualityFactor) {
  if (std::isnan(qualityFactor)) return 100;
  const double clamped = std::clamp(qualityFactor, 0.0, 1.0);
  return std::clamp(static_cast<int>(std::lround(clamped * 100)), 1, 100);
}

namespace {
bool encodeInOnePass(const Image& image, int subsampling, int quality, std::string& out) {
  TjHandle handle(tjInitCompress());
  if (!handle) {
    log("JPEG encoding failed: %@", tjGetErrorStr2(nullptr));
    return false;
  }
  unsigned char* jpeg = nullptr;
  unsigned long jpegSize = 0;
  if (tjCompress2(handle.get(), image.pixels(), image.pixelWidth(), int(image.bytesPerRow()),
                  image.pixelHeight(), TJPF_RGBA, &jpeg, &jpegSize, subsampling, quality, 0) != 0) {
    log("JPEG encoding failed: %@", tjGetErrorStr2(handle.get()));
    tjFree(jpeg);
    return false;
  }
  out.assign(reinterpret_cast<const char*>(jpeg), jpegSize);
  tjFree(jpeg);
  return true;
}
}  // namespace

std::string encodeJPEG(const Image& image, double qualityFactor) {
  return encodeJPEG(image, qualityFactor, threadLimitFromEnvironment());
}

std::string encodeJPEG(const Image& image, double qualityFactor, unsigned threads) {
  // Full colour resolution for the high qualities (a saved photo), half for the rest.
  const int quality = jpegQualityForFactor(qualityFactor);
  const int subsampling = quality >= 90 ? TJSAMP_444 : TJSAMP_420;
  std::string out = jpeg::encodeInStrips(image.pixels(), image.pixelWidth(), image.pixelHeight(),
                                         int(image.bytesPerRow()), subsampling, quality, threads);
  if (out.empty() && !encodeInOnePass(image, subsampling, quality, out)) return {};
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
