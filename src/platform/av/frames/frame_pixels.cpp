/*
 * Converts between FFmpeg frames and packed 32-bit pixel rows with libswscale, always passing the
 * pixels through a staging frame FFmpeg allocated, so the scaler's reads and writes past a row
 * stay inside padded memory. toPackedRgba scales a decoded frame into an RGBA staging frame of the
 * same size, then copies the rows out tightly packed; fromPackedPixels copies caller rows into an
 * RGBA or BGRA staging frame and scales from it into the caller's frame. Both share one cached
 * scaler and one staging frame, rebuilt only when format or size changes.
 */
#include "platform/av/frames/frame_pixels.h"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <cerrno>
#include <cstring>

namespace platform {

namespace {
Error fail(int code, const char* why) {
  return Error{"frame", code, why};
}
}  // namespace

FrameConverter::~FrameConverter() {
  sws_freeContext(scaler_);
  av_frame_free(&staging_);
}

// Reused when format and size match; on allocation failure staging_ is left null and null is
// returned.
AVFrame* FrameConverter::staging(int format, int width, int height) {
  if (staging_ && staging_->format == format && staging_->width == width &&
      staging_->height == height)
    return staging_;
  av_frame_free(&staging_);
  staging_ = av_frame_alloc();
  if (!staging_) return nullptr;
  staging_->format = format;
  staging_->width = width;
  staging_->height = height;
  // Alignment 0: the widest the CPU's vector code uses; FFmpeg pads the buffer beyond it.
  if (av_frame_get_buffer(staging_, 0) < 0) {
    av_frame_free(&staging_);
    return nullptr;
  }
  // Scaling reads into the padding (with no weight on it); let it read zeros, not leftovers.
  std::memset(staging_->buf[0]->data, 0, staging_->buf[0]->size);
  return staging_;
}

Result<void> FrameConverter::toPackedRgba(const AVFrame& frame, std::vector<std::uint8_t>& rgba) {
  const int w = frame.width, h = frame.height;
  if (w <= 0 || h <= 0) return fail(EINVAL, "the decoded frame has no size");
  const AVPixelFormat source = static_cast<AVPixelFormat>(frame.format);
  // The cached call hands back the same context when nothing changed, else frees it and makes a
  // new one.
  scaler_ = sws_getCachedContext(scaler_, w, h, source, w, h, AV_PIX_FMT_RGBA, SWS_BILINEAR,
                                 nullptr, nullptr, nullptr);
  if (!scaler_) return fail(ENOTSUP, "the frame's pixel format cannot be converted");
  // Honour the frame's colour matrix and range; the defaults are BT.601, limited range.
  const int colorspace = frame.colorspace == AVCOL_SPC_BT709 ? SWS_CS_ITU709 : SWS_CS_DEFAULT;
  const int range = frame.color_range == AVCOL_RANGE_JPEG ? 1 : 0;
  // Colour details are reapplied when the scaler is new or the frame's matrix or range differs
  // from the last one set.
  if (detailsFor_ != scaler_ || colorspace != colorspace_ || range != range_) {
    sws_setColorspaceDetails(scaler_, sws_getCoefficients(colorspace), range,
                             sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    detailsFor_ = scaler_;
    colorspace_ = colorspace;
    range_ = range;
  }
  AVFrame* out = staging(AV_PIX_FMT_RGBA, w, h);
  if (!out) return fail(ENOMEM, "out of memory");
  // sws_scale returns the rows written; anything other than the full height is treated as failure.
  if (sws_scale(scaler_, frame.data, frame.linesize, 0, h, out->data, out->linesize) != h)
    return fail(EIO, "the frame could not be converted");
  const std::size_t row = static_cast<std::size_t>(w) * 4;
  rgba.resize(row * h);
  // Only width x 4 bytes of each row are copied, dropping the padding: a 828-pixel row gives 3312
  // bytes.
  av_image_copy_plane(rgba.data(), static_cast<int>(row), out->data[0], out->linesize[0],
                      static_cast<int>(row), h);
  return {};
}

Result<void> FrameConverter::fromPackedPixels(const std::uint8_t* pixels, std::size_t bytesPerRow,
                                              int width, int height, bool bgra, AVFrame& frame) {
  // Each source row must hold at least width x 4 bytes.
  if (!pixels || width <= 0 || height <= 0 || bytesPerRow < static_cast<std::size_t>(width) * 4)
    return fail(EINVAL, "the pixel buffer is unusable");
  const AVPixelFormat source = bgra ? AV_PIX_FMT_BGRA : AV_PIX_FMT_RGBA;
  AVFrame* in = staging(source, width, height);
  if (!in) return fail(ENOMEM, "out of memory");
  av_image_copy_plane(in->data[0], in->linesize[0], pixels, static_cast<int>(bytesPerRow),
                      width * 4, height);
  scaler_ = sws_getCachedContext(scaler_, width, height, source, frame.width, frame.height,
                                 static_cast<AVPixelFormat>(frame.format), SWS_BILINEAR, nullptr,
                                 nullptr, nullptr);
  if (!scaler_) return fail(ENOTSUP, "the pixels cannot be converted to the frame's format");
  // The output height can differ from the input here, so only a non-positive row count fails.
  if (sws_scale(scaler_, in->data, in->linesize, 0, height, frame.data, frame.linesize) <= 0)
    return fail(EIO, "the pixels could not be converted");
  return {};
}

}  // namespace platform
