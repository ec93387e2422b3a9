#pragma once
// Pixel buffers and sample buffers as the capture layer hands them out: planar or packed pixel
// storage with bytes per row, attachments (the luma/chroma matrix, a photo's metadata), and
// sample buffers that carry either a pixel buffer or 16-bit PCM sound with a presentation time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/media_time.h"

namespace platform {

// Four-character codes, as the capture layer's formats are known by.
enum class PixelFormatType : std::uint32_t {
  BiPlanar420VideoRange = 0x34323076,  // '420v'
  BiPlanar420FullRange = 0x34323066,   // '420f'
  BGRA32 = 0x42475241,                 // 'BGRA'
  // Linear RGB, three unsigned 16-bit values a pixel (red, green, blue), proportional to the
  // light above a black level (a pedestal, so that noise below black is kept): what a burst is
  // merged from. Its levels are the kBlackLevelKey / kWhiteLevelKey attachments.
  LinearRGB16 = 0x6C343872,  // 'l48r'
};
const char* pixelFormatName(PixelFormatType format);

// Attachment keys and values.
inline constexpr const char* kYCbCrMatrixKey = "YCbCrMatrix";
inline constexpr const char* kYCbCrMatrixITU_R_601_4 = "ITU_R_601_4";
inline constexpr const char* kYCbCrMatrixITU_R_709_2 = "ITU_R_709_2";
// A linear frame's black and full-scale codes, and the ones it is made with.
inline constexpr const char* kBlackLevelKey = "BlackLevel";
inline constexpr const char* kWhiteLevelKey = "WhiteLevel";
inline constexpr int kLinearBlackLevel = 4096;
inline constexpr int kLinearWhiteLevel = 65535;

using Attachments = std::map<std::string, std::string>;

struct PixelPlane {
  int width = 0;
  int height = 0;
  std::size_t bytesPerRow = 0;
  std::uint8_t* data = nullptr;  // into the buffer's storage
};

class MediaPixelBuffer {
 public:
  // Bi-planar 4:2:0: plane 0 luma (width x height), plane 1 interleaved Cb/Cr at half width and
  // half height (rounded up). BGRA and linear RGB: one plane. nullptr for empty or absurd sizes.
  static std::shared_ptr<MediaPixelBuffer> make(int width, int height, PixelFormatType format);

  int width() const { return width_; }
  int height() const { return height_; }
  PixelFormatType format() const { return format_; }
  bool isPlanar() const {
    return format_ == PixelFormatType::BiPlanar420FullRange ||
           format_ == PixelFormatType::BiPlanar420VideoRange;
  }
  bool isFullRange() const { return format_ == PixelFormatType::BiPlanar420FullRange; }
  std::size_t planeCount() const { return planes_.size(); }
  // An empty plane for an index out of range.
  const PixelPlane& plane(std::size_t index) const;
  int widthOfPlane(std::size_t i) const { return plane(i).width; }
  int heightOfPlane(std::size_t i) const { return plane(i).height; }
  std::size_t bytesPerRowOfPlane(std::size_t i) const { return plane(i).bytesPerRow; }
  std::uint8_t* baseAddressOfPlane(std::size_t i) const { return plane(i).data; }
  // Packed formats: plane 0.
  std::size_t bytesPerRow() const { return plane(0).bytesPerRow; }
  std::uint8_t* baseAddress() const { return plane(0).data; }

  Attachments& attachments() { return attachments_; }
  const Attachments& attachments() const { return attachments_; }
  std::optional<std::string> attachment(const std::string& key) const;

 private:
  MediaPixelBuffer() = default;
  int width_ = 0;
  int height_ = 0;
  PixelFormatType format_ = PixelFormatType::BGRA32;
  std::vector<std::uint8_t> storage_;
  std::vector<PixelPlane> planes_;
  Attachments attachments_;
};

using MediaPixelBufferPtr = std::shared_ptr<MediaPixelBuffer>;

// A few buffers of one size and format used round and round: a buffer handed out comes back to
// the pool when its last holder lets it go, so a steady stream of frames allocates nothing. At
// most `capacity` buffers exist at once; make() gives nullptr while all of them are out.
class PixelBufferPool : public std::enable_shared_from_this<PixelBufferPool> {
 public:
  static std::shared_ptr<PixelBufferPool> make(int width, int height, PixelFormatType format,
                                               std::size_t capacity);
  MediaPixelBufferPtr makeBuffer();
  int width() const { return width_; }
  int height() const { return height_; }
  PixelFormatType format() const { return format_; }
  std::size_t outstandingCount() const;

 private:
  PixelBufferPool(int width, int height, PixelFormatType format, std::size_t capacity)
      : width_(width), height_(height), format_(format), capacity_(capacity) {}
  void giveBack(MediaPixelBuffer* buffer);
  int width_, height_;
  PixelFormatType format_;
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<MediaPixelBuffer>> free_;
  std::size_t outstanding_ = 0;
};

// Interleaved signed 16-bit PCM.
struct AudioSamples {
  int sampleRate = 0;
  int channels = 1;
  std::vector<std::int16_t> samples;
  int frameCount() const { return channels > 0 ? int(samples.size() / channels) : 0; }
};

class SampleBuffer {
 public:
  static std::shared_ptr<SampleBuffer> makeVideo(MediaPixelBufferPtr pixels,
                                                 MediaTime presentationTime,
                                                 MediaTime duration = MediaTime::invalid());
  static std::shared_ptr<SampleBuffer> makeAudio(AudioSamples audio, MediaTime presentationTime);

  const MediaPixelBufferPtr& imageBuffer() const { return pixels_; }
  const AudioSamples* audio() const { return audio_ ? &*audio_ : nullptr; }
  bool isVideo() const { return pixels_ != nullptr; }
  bool isAudio() const { return audio_.has_value(); }
  MediaTime presentationTimeStamp() const { return presentationTime_; }
  MediaTime duration() const { return duration_; }
  // Sample attachments (a photo's metadata: "ISOSpeedRatings", "ExposureTime", ...).
  Attachments& attachments() { return attachments_; }
  const Attachments& attachments() const { return attachments_; }
  std::string description() const;

 private:
  SampleBuffer() = default;
  MediaPixelBufferPtr pixels_;
  std::optional<AudioSamples> audio_;
  MediaTime presentationTime_;
  MediaTime duration_;
  Attachments attachments_;
};

using SampleBufferPtr = std::shared_ptr<SampleBuffer>;

}  // namespace platform
