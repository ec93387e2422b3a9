/*
 * Keeps the shared registry pointer atomic: the release store and acquire load let a reader that
 * sees the pointer also see the registry's setup.
 */
#include "media/media_path_registry.h"

#include <atomic>

namespace umbrix {

namespace {
std::atomic<MediaPathRegistry*> gShared{nullptr};
}

MediaPathRegistry* MediaPathRegistry::shared() {
  return gShared.load(std::memory_order_acquire);
}

void MediaPathRegistry::setShared(MediaPathRegistry* registry) {
  gShared.store(registry, std::memory_order_release);
}

}  // namespace umbrix
