#pragma once
// Free framebuffers filed by size and texture options, so that a steady stream of frames keeps
// reusing the same few buffers instead of allocating. All cache work runs on the processing
// queue; the table is guarded anyway so that a wrong caller cannot corrupt it.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/vizel_framebuffer.h"

namespace umbrix {

namespace render {
class Backend;
}

class VizelFramebufferCache : public std::enable_shared_from_this<VizelFramebufferCache> {
 public:
  explicit VizelFramebufferCache(umbrix::render::Backend& backend);

  // A free framebuffer of that key, or a new one; locked once. nullptr when the backend cannot
  // store a frame of that size (empty or too large).
  VizelFramebufferPtr fetchFramebufferForSize(platform::Size size,
                                              const VizelTextureOptions& options, bool onlyTexture);
  VizelFramebufferPtr fetchFramebufferForSize(platform::Size size, bool onlyTexture);
  void returnFramebufferToCache(const VizelFramebufferPtr& framebuffer);
  void purgeAllUnassignedFramebuffers();

  // "%.1fx%.1f-%d:%d:%d:%d:%d:%d:%d", followed by "-NOFB" for texture-only framebuffers.
  static std::string hashForSize(platform::Size size, const VizelTextureOptions& options,
                                 bool onlyTexture);
  // The number of free framebuffers filed under all keys (tests, diagnostics).
  std::size_t freeFramebufferCount() const;
  // How many framebuffers the cache has made so far.
  std::size_t createdFramebufferCount() const;

 private:
  // Writes the key into `buffer` without allocating; returns its length.
  static std::size_t writeHash(char* buffer, std::size_t capacity, platform::Size size,
                               const VizelTextureOptions& options, bool onlyTexture);

  umbrix::render::Backend& backend_;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<VizelFramebufferPtr>, std::less<>> free_;
  std::size_t created_ = 0;
};

}  // namespace umbrix
