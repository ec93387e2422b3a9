/*
 * Holds one frame's texture with two atomic counts. The reference count is driven by lock and
 * unlock, and when it reaches zero the framebuffer files itself back into the cache it came from
 * through a weak pointer. The separate read-lock count never goes below zero.
 */
#include "pipeline/vizel_framebuffer.h"

#include "pipeline/vizel_context.h"
#include "pipeline/vizel_framebuffer_cache.h"

namespace umbrix {

VizelFramebuffer::VizelFramebuffer(platform::Size size, const VizelTextureOptions& options,
                                   bool onlyTexture,
                                   std::unique_ptr<umbrix::render::Texture> texture,
                                   std::weak_ptr<VizelFramebufferCache> cache)
    : size_(size),
      textureOptions_(options),
      onlyTexture_(onlyTexture),
      texture_(std::move(texture)),
      cache_(std::move(cache)) {}

VizelFramebuffer::~VizelFramebuffer() = default;

const char* VizelFramebuffer::overreleaseMessage() {
  return "Tried to overrelease a framebuffer, did you forget to call "
         "-useNextFrameForImageCapture before using -imageFromCurrentFramebuffer?";
}

void VizelFramebuffer::lock() {
  if (referenceCountingDisabled_) return;
  referenceCount_.fetch_add(1);
}

void VizelFramebuffer::unlock() {
  if (referenceCountingDisabled_) return;
  // fetch_sub returns the count before the decrement, so before == 1 means this call released the
  // last lock. Once the cache is gone the weak pointer fails to lock, and the framebuffer then
  // stays out of any cache.
  const int before = referenceCount_.fetch_sub(1);
  if (before <= 0) VizelFatal(overreleaseMessage());
  if (before == 1) {
    if (auto cache = cache_.lock()) cache->returnFramebufferToCache(shared_from_this());
  }
}

void VizelFramebuffer::clearAllLocks() {
  referenceCount_.store(0);
}

void VizelFramebuffer::disableReferenceCounting() {
  referenceCountingDisabled_ = true;
}

void VizelFramebuffer::enableReferenceCounting() {
  referenceCountingDisabled_ = false;
}

void VizelFramebuffer::lockForReading() {
  readLockCount_.fetch_add(1);
}

void VizelFramebuffer::unlockAfterReading() {
  // An unmatched read unlock is ignored rather than driving the count negative.
  int current = readLockCount_.load();
  // compare_exchange_weak reloads current when the count changed or the exchange failed
  // spuriously, so the loop retries until it either decrements or sees zero.
  while (current > 0 && !readLockCount_.compare_exchange_weak(current, current - 1)) {
  }
}

void VizelFramebuffer::uploadPixels(const std::uint8_t* pixels, std::size_t bytesPerRow,
                                    umbrix::render::PixelLayout layout) {
  texture_->upload(pixels, bytesPerRow, layout);
}

}  // namespace umbrix
