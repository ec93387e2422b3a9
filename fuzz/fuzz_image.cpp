// The picture decoders as the gallery and the capture save use them: any bytes, told apart by
// their signature, decoded in full and for a cell or a page of some size, with the EXIF header
// reading on the way.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/image/image_codec.h"

namespace {

volatile unsigned gSink;  // keeps the pixel reads in check() from being optimised away

// The size a PNG's header claims (IHDR is always first); 0 when there is none.
std::uint64_t pngClaimedPixels(std::string_view b) {
  if (b.size() < 24) return 0;
  auto u32 = [&](std::size_t at) {
    return std::uint64_t(static_cast<unsigned char>(b[at])) << 24 |
           std::uint64_t(static_cast<unsigned char>(b[at + 1])) << 16 |
           std::uint64_t(static_cast<unsigned char>(b[at + 2])) << 8 |
           std::uint64_t(static_cast<unsigned char>(b[at + 3]));
  };
  return u32(16) * u32(20);  // at most 2^64 - 2^33 + 1: no overflow
}

void check(const platform::ImagePtr& image) {
  if (!image) return;
  // Every decoded picture has pixels, within what one may hold.
  if (image->pixelWidth() <= 0 || image->pixelHeight() <= 0 ||
      image->pixelWidth() > platform::kMaxImageSide ||
      image->pixelHeight() > platform::kMaxImageSide)
    std::abort();
  // Read the first and last rows whole: a short buffer shows here under ASan.
  unsigned sum = 0;
  for (int y : {0, image->pixelHeight() - 1})
    for (std::size_t i = 0; i < std::size_t(image->pixelWidth()) * 4; ++i) sum += image->row(y)[i];
  gSink = sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The target's size and fit follow from the input, so the same input always does the same.
  const platform::PixelSize target{1 + int(size % 251), 1 + int((size / 251) % 241)};
  const auto fit = (size & 1) ? platform::ImageFit::Fit : platform::ImageFit::Fill;
  check(platform::decodeImage(bytes, "fuzz input", target, fit));

  // Decoding in full allocates what the header claims (up to 800 MB) before the data turns out
  // to be short, which would only slow the run down: in full only up to a megapixel.
  std::uint64_t claimed = pngClaimedPixels(bytes);
  if (auto info = platform::readJPEGInfo(bytes)) {
    claimed = std::uint64_t(info->width) * std::uint64_t(info->height);
    if (info->exifOrientation < 1 || info->exifOrientation > 8) std::abort();
  }
  if (claimed <= 1'000'000) check(platform::decodeImage(bytes, "fuzz input"));
  return 0;
}
