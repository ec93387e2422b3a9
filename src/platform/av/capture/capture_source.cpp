/*
 * Gives every camera a default photo and burst, and makes 8-bit frames linear. captureStill hands
 * back the newest frame. captureBurst calls captureStill, which a source may override, once per
 * burst frame and makes each result linear unless it is already LinearRGB16. It stops at the first
 * error or when the handler returns false. linearFromEncoded converts BGRA or bi-planar YCbCr to
 * RGB and maps each channel through one shared lookup table.
 */
#include "platform/av/capture/capture_source.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace platform {

Result<MediaPixelBufferPtr> VideoSource::captureStill(const StillRequest&) {
  // A real camera's photo is its newest frame.
  if (MediaPixelBufferPtr pixels = latestFrame()) return pixels;
  return Error{kMediaErrorDomain, kMediaErrorDeviceNotConnected,
               "no frame has come from " + traits().name};
}

Result<int> VideoSource::captureBurst(const BurstRequest& request,
                                      const BurstFrameHandler& onFrame) {
  StillRequest still = request.still;
  still.format = PixelFormatType::BiPlanar420FullRange;
  for (int i = 0; i < request.count; ++i) {
    // Consecutive numbers give each frame its own noise from a rendered source: number 7 with
    // count 3 asks for 7, 8 and 9.
    still.number = request.still.number + std::uint64_t(i);
    auto photo = captureStill(still);
    if (!photo) return photo.error();
    BurstFrame frame;
    frame.pixels =
        (*photo)->format() == PixelFormatType::LinearRGB16 ? *photo : linearFromEncoded(**photo);
    if (!frame.pixels) {
      return Error{kMediaErrorDomain, kMediaErrorUnknown,
                   std::string("a burst cannot be made of ") + pixelFormatName((*photo)->format()) +
                       " frames"};
    }
    frame.exposure = request.still.settings.exposure;
    frame.index = i;
    // Frames are spaced by the exposure or a 1/30 s frame time, whichever is longer; a 0.1 s
    // exposure gives times 0, 0.1 and 0.2.
    frame.time = i * std::max(1.0 / 30, frame.exposure.duration);
    // The count includes the frame just handed over.
    if (!onFrame(frame)) return i + 1;
  }
  return request.count;
}

MediaPixelBufferPtr linearFromEncoded(const MediaPixelBuffer& encoded) {
  const PixelFormatType format = encoded.format();
  if (format != PixelFormatType::BGRA32 && !encoded.isPlanar()) return nullptr;
  auto out =
      MediaPixelBuffer::make(encoded.width(), encoded.height(), PixelFormatType::LinearRGB16);
  if (!out) return nullptr;
  // Encoded 0..255 (in steps of a quarter, for the colour conversion's fractions) -> codes.
  static const std::array<std::uint16_t, 1024> table = [] {
    std::array<std::uint16_t, 1024> t{};
    for (std::size_t i = 0; i < t.size(); ++i) {
      const double v = NoiseModel::decode(double(i) / 4 / 255);
      t[i] = std::uint16_t(
          std::lround(kLinearBlackLevel + v * (kLinearWhiteLevel - kLinearBlackLevel)));
    }
    return t;
  }();
  const auto code = [&](float v) {
    // Colour conversion can leave 0..255; such values saturate, so 300 rounds to 1200 and clamps
    // to index 1023.
    return table[std::size_t(std::clamp(int(std::lround(v * 4)), 0, 1023))];
  };
  // Only BiPlanar420VideoRange is read as video range; any other planar format is taken as full
  // range.
  const bool full = format != PixelFormatType::BiPlanar420VideoRange;
  for (int y = 0; y < encoded.height(); ++y) {
    auto* o =
        reinterpret_cast<std::uint16_t*>(out->baseAddress() + std::size_t(y) * out->bytesPerRow());
    for (int x = 0; x < encoded.width(); ++x) {
      float r, g, b;
      if (format == PixelFormatType::BGRA32) {
        const std::uint8_t* p =
            encoded.baseAddress() + std::size_t(y) * encoded.bytesPerRow() + 4 * x;
        b = p[0], g = p[1], r = p[2];
      } else {
        const std::uint8_t* yr =
            encoded.baseAddressOfPlane(0) + std::size_t(y) * encoded.bytesPerRowOfPlane(0);
        // Each chroma row serves two luma rows and holds interleaved Cb, Cr pairs, one pair per
        // two pixels.
        const std::uint8_t* cr =
            encoded.baseAddressOfPlane(1) + std::size_t(y / 2) * encoded.bytesPerRowOfPlane(1);
        float Y = yr[x], cb = cr[(x / 2) * 2] - 128.f, crv = cr[(x / 2) * 2 + 1] - 128.f;
        // Stretches video-range luma 16..235 and chroma ±112 to full scale before the matrix.
        if (!full) Y = (Y - 16) * (255.f / 219), cb *= 255.f / 224, crv *= 255.f / 224;
        r = Y + 1.402f * crv;
        g = Y - 0.344f * cb - 0.714f * crv;
        b = Y + 1.772f * cb;
      }
      o[3 * x] = code(r), o[3 * x + 1] = code(g), o[3 * x + 2] = code(b);
    }
  }
  // Records the levels the codes were scaled between and keeps the frame's up attachment, so
  // orientation survives.
  out->attachments()[kBlackLevelKey] = std::to_string(kLinearBlackLevel);
  out->attachments()[kWhiteLevelKey] = std::to_string(kLinearWhiteLevel);
  if (auto up = encoded.attachment(kFrameUpKey)) out->attachments()[kFrameUpKey] = *up;
  return out;
}

}  // namespace platform
