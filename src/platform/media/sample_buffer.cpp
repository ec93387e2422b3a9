/*
 * Builds and recycles the pixel and sample buffers that the capture layer passes around.
 * MediaPixelBuffer::make lays out one storage block with 64-byte-padded rows and records each
 * plane as a pointer into it. PixelBufferPool hands those buffers out through shared pointers
 * whose deleter puts them back on its free list under a mutex. The pool counts how many buffers
 * are out, so no more than its capacity exist at once. SampleBuffer wraps either a pixel buffer or
 * PCM audio with its timing.
 */
#include "platform/media/sample_buffer.h"

#include <cstdio>

namespace platform {

const char* pixelFormatName(PixelFormatType format) {
  switch (format) {
    case PixelFormatType::BiPlanar420VideoRange:
      return "420v";
    case PixelFormatType::BiPlanar420FullRange:
      return "420f";
    case PixelFormatType::BGRA32:
      return "BGRA";
    case PixelFormatType::LinearRGB16:
      return "l48r";
  }
  // A code outside the enum, such as one cast from an unknown four-character value, falls through
  // to "?".
  return "?";
}

namespace {
// The largest side accepted; a larger width or height makes make return nullptr.
constexpr int kMaxSide = 16384;
const PixelPlane kNoPlane{};
}  // namespace

std::shared_ptr<MediaPixelBuffer> MediaPixelBuffer::make(int width, int height,
                                                         PixelFormatType format) {
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) return nullptr;
  std::shared_ptr<MediaPixelBuffer> buffer(new MediaPixelBuffer());
  buffer->width_ = width;
  buffer->height_ = height;
  buffer->format_ = format;
  // Rows padded to 64 bytes, as hardware buffers are.
  auto padded = [](std::size_t bytes) { return (bytes + 63) / 64 * 64; };
  if (format == PixelFormatType::BGRA32 || format == PixelFormatType::LinearRGB16) {
    const std::size_t bpr =
        padded(std::size_t(width) * (format == PixelFormatType::BGRA32 ? 4 : 6));
    buffer->storage_.resize(bpr * height);
    buffer->planes_.push_back({width, height, bpr, buffer->storage_.data()});
  } else {
    // Example: 101x75 gives a 51x38 chroma plane of Cb/Cr byte pairs; both planes get 128-byte
    // rows, and the chroma rows follow the 75 luma rows in the same block.
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;
    const std::size_t ybpr = padded(width), cbpr = padded(std::size_t(cw) * 2);
    buffer->storage_.resize(ybpr * height + cbpr * ch);
    buffer->planes_.push_back({width, height, ybpr, buffer->storage_.data()});
    buffer->planes_.push_back({cw, ch, cbpr, buffer->storage_.data() + ybpr * height});
  }
  return buffer;
}

const PixelPlane& MediaPixelBuffer::plane(std::size_t index) const {
  // An index out of range gets the static empty plane, so callers read zero sizes and a null
  // address.
  return index < planes_.size() ? planes_[index] : kNoPlane;
}

std::optional<std::string> MediaPixelBuffer::attachment(const std::string& key) const {
  auto it = attachments_.find(key);
  if (it == attachments_.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<PixelBufferPool> PixelBufferPool::make(int width, int height,
                                                       PixelFormatType format,
                                                       std::size_t capacity) {
  if (width <= 0 || height <= 0 || capacity == 0) return nullptr;
  return std::shared_ptr<PixelBufferPool>(new PixelBufferPool(width, height, format, capacity));
}

MediaPixelBufferPtr PixelBufferPool::makeBuffer() {
  std::unique_ptr<MediaPixelBuffer> buffer;
  {
    std::lock_guard lock(mutex_);
    // Counting the buffer as out before allocating lets the allocation run without the lock while
    // concurrent callers still stay within capacity.
    if (outstanding_ >= capacity_) return nullptr;
    if (!free_.empty()) {
      buffer = std::move(free_.back());
      free_.pop_back();
    }
    ++outstanding_;
  }
  if (!buffer) {
    auto made = MediaPixelBuffer::make(width_, height_, format_);
    if (!made) {
      std::lock_guard lock(mutex_);
      // Allocation failed, so the reservation made above is undone.
      --outstanding_;
      return nullptr;
    }
    // Moving the buffer moves the heap block of storage_ along with it, so the plane pointers
    // recorded in make stay valid.
    buffer.reset(new MediaPixelBuffer(std::move(*made)));
  }
  // A reused buffer would otherwise carry the previous holder's attachments.
  buffer->attachments().clear();
  // The deleter holds only a weak reference, so it does not keep the pool alive; a buffer released
  // after the pool is gone is deleted.
  std::weak_ptr<PixelBufferPool> pool = weak_from_this();
  return MediaPixelBufferPtr(buffer.release(), [pool](MediaPixelBuffer* b) {
    if (auto p = pool.lock()) {
      p->giveBack(b);
    } else {
      delete b;
    }
  });
}

void PixelBufferPool::giveBack(MediaPixelBuffer* buffer) {
  std::lock_guard lock(mutex_);
  --outstanding_;
  free_.emplace_back(buffer);
}

std::size_t PixelBufferPool::outstandingCount() const {
  std::lock_guard lock(mutex_);
  return outstanding_;
}

std::shared_ptr<SampleBuffer> SampleBuffer::makeVideo(MediaPixelBufferPtr pixels,
                                                      MediaTime presentationTime,
                                                      MediaTime duration) {
  if (!pixels) return nullptr;
  std::shared_ptr<SampleBuffer> sample(new SampleBuffer());
  sample->pixels_ = std::move(pixels);
  sample->presentationTime_ = presentationTime;
  sample->duration_ = duration;
  return sample;
}

std::shared_ptr<SampleBuffer> SampleBuffer::makeAudio(AudioSamples audio,
                                                      MediaTime presentationTime) {
  if (audio.sampleRate <= 0 || audio.channels <= 0) return nullptr;
  std::shared_ptr<SampleBuffer> sample(new SampleBuffer());
  // The duration is computed before the move, which empties audio. Example: 1024 interleaved
  // stereo samples at 48000 Hz are 512 frames, giving 512/48000 s.
  sample->duration_ = MediaTime::make(audio.frameCount(), audio.sampleRate);
  sample->audio_ = std::move(audio);
  sample->presentationTime_ = presentationTime;
  return sample;
}

std::string SampleBuffer::description() const {
  char text[160];
  // Video is checked first; each buffer from these factories holds only one of the two.
  if (pixels_) {
    std::snprintf(text, sizeof text, "video %dx%d %s at %.4f s", pixels_->width(),
                  pixels_->height(), pixelFormatName(pixels_->format()),
                  presentationTime_.seconds());
  } else if (audio_) {
    std::snprintf(text, sizeof text, "audio %d frames @%d Hz at %.4f s", audio_->frameCount(),
                  audio_->sampleRate, presentationTime_.seconds());
  } else {
    std::snprintf(text, sizeof text, "empty sample");
  }
  return text;
}

}  // namespace platform
