/*
 * Keeps free framebuffers in a map from a text key, built from size and texture options, to a list
 * of buffers. It hands them out locked once, or creates new ones through the backend. Keys are
 * formatted into stack buffers and looked up by string_view through the transparent std::less<>,
 * so only a key seen for the first time allocates a std::string. Framebuffers come back here from
 * their own last unlock, are re-filed under the key of their stored size and options, and stay
 * until fetched again or purged.
 */
#include "pipeline/vizel_framebuffer_cache.h"

#include <cmath>
#include <cstdio>

#include "pipeline/render/render_backend.h"

namespace umbrix {

VizelFramebufferCache::VizelFramebufferCache(umbrix::render::Backend& backend)
    : backend_(backend) {}

std::size_t VizelFramebufferCache::writeHash(char* buffer, std::size_t capacity,
                                             platform::Size size,
                                             const VizelTextureOptions& options, bool onlyTexture) {
  const int written = std::snprintf(
      buffer, capacity,
      onlyTexture ? "%.1fx%.1f-%d:%d:%d:%d:%d:%d:%d-NOFB" : "%.1fx%.1f-%d:%d:%d:%d:%d:%d:%d",
      size.width, size.height, static_cast<int>(options.minFilter),
      static_cast<int>(options.magFilter), static_cast<int>(options.wrapS),
      static_cast<int>(options.wrapT), static_cast<int>(options.internalFormat),
      static_cast<int>(options.format), static_cast<int>(options.type));
  // snprintf returns the length it would have written, so a truncated key is clamped to what fits
  // before the terminator. An encoding error gives length 0.
  if (written < 0) return 0;
  return std::min<std::size_t>(static_cast<std::size_t>(written), capacity - 1);
}

std::string VizelFramebufferCache::hashForSize(platform::Size size,
                                               const VizelTextureOptions& options,
                                               bool onlyTexture) {
  char buffer[256];
  return std::string(buffer, writeHash(buffer, sizeof buffer, size, options, onlyTexture));
}

VizelFramebufferPtr VizelFramebufferCache::fetchFramebufferForSize(
    platform::Size size, const VizelTextureOptions& options, bool onlyTexture) {
  // The key is built on the stack and looked up by view: a warm cache allocates nothing.
  char buffer[256];
  const std::string_view key(buffer, writeHash(buffer, sizeof buffer, size, options, onlyTexture));
  // The key keeps one decimal, so sizes such as 100.96 and 101 share it while their storage
  // differs by a pixel: only a free framebuffer of the same pixel size is handed out.
  const double width = std::trunc(size.width);
  // Example: width 100.96 keys as "101.0" but truncates to 100 pixels, while width 101 gets the
  // same key and truncates to 101. The pixel check below keeps the two apart.
  const double height = std::trunc(size.height);
  VizelFramebufferPtr framebuffer;
  {
    std::lock_guard lock(mutex_);
    auto found = free_.find(key);
    if (found != free_.end()) {
      auto& list = found->second;
      // Searching from the back hands out the most recently returned match first.
      // std::next(it).base() is the forward iterator to the same element, which erase needs.
      for (auto it = list.rbegin(); it != list.rend(); ++it) {
        if ((*it)->texture().width() == width && (*it)->texture().height() == height) {
          framebuffer = std::move(*it);
          list.erase(std::next(it).base());
          break;
        }
      }
    }
  }
  if (!framebuffer) {
    // Written as !(>= 1) so that a NaN size is refused too. A width such as 0.6 truncates to 0 and
    // also gives nullptr.
    if (!(width >= 1 && height >= 1) || width > backend_.maximumTextureSize() ||
        height > backend_.maximumTextureSize()) {
      return nullptr;
    }
    auto texture = backend_.createTexture(static_cast<int>(width), static_cast<int>(height),
                                          options, onlyTexture);
    if (!texture) return nullptr;
    framebuffer = std::make_shared<VizelFramebuffer>(size, options, onlyTexture, std::move(texture),
                                                     weak_from_this());
    std::lock_guard lock(mutex_);
    ++created_;
  }
  // The count is reset and then locked once, so the caller receives a count of exactly 1 whether
  // the buffer is new or reused.
  framebuffer->clearAllLocks();
  framebuffer->lock();
  return framebuffer;
}

VizelFramebufferPtr VizelFramebufferCache::fetchFramebufferForSize(platform::Size size,
                                                                   bool onlyTexture) {
  return fetchFramebufferForSize(size, VizelTextureOptions{}, onlyTexture);
}

void VizelFramebufferCache::returnFramebufferToCache(const VizelFramebufferPtr& framebuffer) {
  if (!framebuffer) return;
  char buffer[256];
  const std::string_view key(
      buffer, writeHash(buffer, sizeof buffer, framebuffer->size(), framebuffer->textureOptions(),
                        framebuffer->missingFramebuffer()));
  // The key comes from the framebuffer's own unrounded size, so it is filed under the same key it
  // was fetched with.
  framebuffer->clearAllLocks();
  std::lock_guard lock(mutex_);
  auto found = free_.find(key);
  if (found == free_.end())
    found = free_.emplace(std::string(key), std::vector<VizelFramebufferPtr>{}).first;
  found->second.push_back(framebuffer);
}

void VizelFramebufferCache::purgeAllUnassignedFramebuffers() {
  std::lock_guard lock(mutex_);
  // Only free framebuffers are dropped. Ones still locked elsewhere are not in the map and come
  // back here on their last unlock.
  free_.clear();
}

std::size_t VizelFramebufferCache::freeFramebufferCount() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& [key, list] : free_) count += list.size();
  return count;
}

std::size_t VizelFramebufferCache::createdFramebufferCount() const {
  std::lock_guard lock(mutex_);
  return created_;
}

}  // namespace umbrix
