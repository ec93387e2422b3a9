#pragma once
// One frame's storage. Framebuffers are counted by explicit lock/unlock: every consumer locks
// the framebuffer it keeps and unlocks it when done; the last unlock files it back into the
// cache it came from. The object itself is held by shared_ptr, so a framebuffer that somebody
// forgets to unlock is still freed, it just never returns to the cache.
//
// Lock counts are touched on the processing queue only (the counters are atomic anyway, so a
// misuse shows up as a wrong count rather than as a data race).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "pipeline/render/render_backend.h"
#include "pipeline/vizel_types.h"
#include "platform/base/geometry.h"

namespace umbrix {

class VizelFramebufferCache;

class VizelFramebuffer : public std::enable_shared_from_this<VizelFramebuffer> {
 public:
  // Use VizelFramebufferCache::fetchFramebufferForSize to get one; this is for the cache and for
  // stand-alone buffers (which have no cache to return to).
  VizelFramebuffer(platform::Size size, const VizelTextureOptions& options, bool onlyTexture,
                   std::unique_ptr<umbrix::render::Texture> texture,
                   std::weak_ptr<VizelFramebufferCache> cache = {});
  ~VizelFramebuffer();
  VizelFramebuffer(const VizelFramebuffer&) = delete;
  VizelFramebuffer& operator=(const VizelFramebuffer&) = delete;

  platform::Size size() const { return size_; }
  const VizelTextureOptions& textureOptions() const { return textureOptions_; }
  bool missingFramebuffer() const { return onlyTexture_; }
  umbrix::render::Texture& texture() { return *texture_; }
  const umbrix::render::Texture& texture() const { return *texture_; }

  // Reference counting for the cache.
  void lock();
  // The last unlock returns the framebuffer to its cache; one more is a fatal programming error.
  void unlock();
  void clearAllLocks();
  void disableReferenceCounting();
  void enableReferenceCounting();
  bool referenceCountingDisabled() const { return referenceCountingDisabled_; }
  int framebufferReferenceCount() const { return referenceCount_.load(); }

  // Read access to the pixels (counted separately; the processor back end needs no mapping).
  void lockForReading();
  void unlockAfterReading();
  int readLockCount() const { return readLockCount_.load(); }

  // The pixels as RGBA rows (valid while the framebuffer is locked).
  const std::uint8_t* byteBuffer() const { return texture_->bytes(); }
  std::size_t bytesPerRow() const { return texture_->bytesPerRow(); }
  // Puts the pixels of a frame into the framebuffer (camera frames, tests).
  void uploadPixels(const std::uint8_t* pixels, std::size_t bytesPerRow,
                    umbrix::render::PixelLayout layout);

  // The message with which an over-release stops the process.
  static const char* overreleaseMessage();

 private:
  platform::Size size_;
  VizelTextureOptions textureOptions_;
  bool onlyTexture_;
  std::unique_ptr<umbrix::render::Texture> texture_;
  std::weak_ptr<VizelFramebufferCache> cache_;
  std::atomic<int> referenceCount_{0};
  std::atomic<int> readLockCount_{0};
  std::atomic<bool> referenceCountingDisabled_{false};
};

using VizelFramebufferPtr = std::shared_ptr<VizelFramebuffer>;

}  // namespace umbrix
