/*
 * Decides frame by frame whether to run the temporal denoiser, and can shrink the frame before it
 * runs. apply() weighs the mode, the high-gain flag and a noise figure. A frame that is to be
 * filtered may first go through smaller(), which fills a cached buffer by picking the nearest
 * samples. The result is the denoiser's buffer, or the caller's frame when nothing is filtered.
 * The cached buffer and its column tables persist between calls and are remade only when the size
 * or format changes.
 */
#include "denoise/noise_reduction.h"

#include <algorithm>
#include <cstdint>

namespace umbrix::denoise {

const char* noiseReductionModeName(NoiseReductionMode mode) {
  return mode == NoiseReductionMode::Off ? "off" : "auto";
}

std::optional<NoiseReductionMode> noiseReductionModeNamed(const std::string& name) {
  // The match is exact and case-sensitive; any other string gives nullopt.
  if (name == "auto") return NoiseReductionMode::Auto;
  if (name == "off") return NoiseReductionMode::Off;
  return std::nullopt;
}

const platform::MediaPixelBuffer& NoiseReduction::smaller(const platform::MediaPixelBuffer& frame,
                                                          int width, int height) {
  if (!small_ || small_->width() != width || small_->height() != height ||
      small_->format() != frame.format() || int(columns_.size()) != width) {
    small_ = platform::MediaPixelBuffer::make(width, height, frame.format());
    // If allocation fails, the caller's frame goes on as it is, at full size.
    if (!small_) return frame;
    columns_.resize(std::size_t(width));
    chromaColumns_.resize(2 * std::size_t(small_->widthOfPlane(1)));
  }
  if (small_->attachments() != frame.attachments()) small_->attachments() = frame.attachments();
  // The sample nearest each pixel's centre, source x = floor((x + 0.5) * w / width), as the
  // conversion picks them. A chroma pair stands for four pixels, each of which the conversion
  // would give the chroma under its own pick: it is their mean, as a movie's encoder would
  // make it from the converted pixels.
  auto pick = [](int i, int to, int from) {
    // The pick in integers is floor((2i + 1) * from / (2 * to)), worked in 64 bits so large sizes
    // cannot overflow. Going from 3840 to 1920 picks columns 1, 3, 5 and so on.
    return int((2 * std::int64_t(i) + 1) * from / (2 * std::int64_t(to)));
  };
  for (int x = 0; x < width; ++x) columns_[std::size_t(x)] = pick(x, width, frame.width());
  const int chromaWidth = small_->widthOfPlane(1);
  for (int x = 0; x < 2 * chromaWidth; ++x) {
    // Each entry is the byte offset of the interleaved Cb/Cr pair that holds the picked column;
    // picked column 3 lies in the pair at offset 2.
    chromaColumns_[std::size_t(x)] = 2 * (columns_[std::size_t(std::min(x, width - 1))] / 2);
  }
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* in =
        frame.baseAddressOfPlane(0) +
        std::size_t(pick(y, height, frame.height())) * frame.bytesPerRowOfPlane(0);
    std::uint8_t* out =
        small_->baseAddressOfPlane(0) + std::size_t(y) * small_->bytesPerRowOfPlane(0);
    for (int x = 0; x < width; ++x) out[x] = in[columns_[std::size_t(x)]];
  }
  const int chromaHeight = small_->heightOfPlane(1);
  // The chroma row for output luma row y is half of that row's picked source row, with y clamped
  // to the last row.
  auto chromaRow = [&](int y) {
    return frame.baseAddressOfPlane(1) +
           std::size_t(pick(std::min(y, height - 1), height, frame.height()) / 2) *
               frame.bytesPerRowOfPlane(1);
  };
  for (int y = 0; y < chromaHeight; ++y) {
    const std::uint8_t* top = chromaRow(2 * y);
    const std::uint8_t* bottom = chromaRow(2 * y + 1);
    std::uint8_t* out =
        small_->baseAddressOfPlane(1) + std::size_t(y) * small_->bytesPerRowOfPlane(1);
    for (int x = 0; x < chromaWidth; ++x) {
      const int a = chromaColumns_[std::size_t(2 * x)], b = chromaColumns_[std::size_t(2 * x + 1)];
      for (int c = 0; c < 2; ++c) {
        // The picks of one 2x2 output block, Cb and then Cr, are averaged with +2 so the result
        // rounds to nearest.
        out[2 * x + c] =
            std::uint8_t((top[a + c] + top[b + c] + bottom[a + c] + bottom[b + c] + 2) / 4);
      }
    }
  }
  return *small_;
}

const platform::MediaPixelBuffer& NoiseReduction::apply(
    const platform::MediaPixelBuffer& frame, const std::optional<platform::NoiseModel>& noise,
    std::optional<platform::Size> size) {
  bool wanted = mode_ == NoiseReductionMode::Auto && frame.isPlanar();
  if (wanted && !highGain_) {
    // High gain skips the noise test. Otherwise the camera's model at mid grey, or a measurement
    // taken on the full-size frame, decides.
    const double sigma = noise ? noise->encodedSigma(128) : TemporalDenoiser::measureNoise(frame);
    wanted = sigma > kNoiseThreshold;
  }
  if (!wanted) {
    // Switched on again later, the estimate must not start from a picture long gone.
    if (active_) denoiser_.reset();
    active_ = false;
    return frame;
  }
  const platform::MediaPixelBuffer* source = &frame;
  if (size) {
    const int w = int(size->width), h = int(size->height);
    // Shrinking happens only to even sides no larger than the frame and smaller on at least one
    // side, so the 4:2:0 chroma halves exactly; any other size filters the frame as it is.
    if (w > 0 && h > 0 && w % 2 == 0 && h % 2 == 0 && w <= frame.width() && h <= frame.height() &&
        (w < frame.width() || h < frame.height()))
      source = &smaller(frame, w, h);
  }
  const platform::MediaPixelBuffer* out = denoiser_.process(*source, noise);
  // When the denoiser refuses a frame, the caller's full-size frame goes on, not the shrunk copy.
  active_ = out != nullptr;
  return out ? *out : frame;
}

}  // namespace umbrix::denoise
