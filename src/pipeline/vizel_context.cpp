#include "pipeline/vizel_context.h"

#include "pipeline/render/backend_selection.h"
#include "pipeline/vizel_framebuffer_cache.h"

namespace umbrix {

VizelContext::VizelContext(std::string queueLabel)
    : backend_(umbrix::render::makeSelectedBackend()),
      cache_(std::make_shared<VizelFramebufferCache>(*backend_)),
      queue_(std::make_unique<platform::SerialQueue>(std::move(queueLabel))) {}

VizelContext::~VizelContext() {
  queue_.reset();  // finish queued work while the cache and back end still exist
}

VizelContext& VizelContext::sharedImageProcessingContext() {
  // Never destroyed: frames may still be in flight on the queue while the process exits.
  static VizelContext* const shared = new VizelContext("org.umbrix.pipeline.processing");
  return *shared;
}

}  // namespace umbrix
