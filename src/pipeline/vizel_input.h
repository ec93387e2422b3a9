#pragma once
// What every consumer of frames answers. The camera source, the filters and their group hand
// frames to inputs through these operations, always on the processing queue.

#include <memory>

#include "pipeline/vizel_framebuffer.h"
#include "pipeline/vizel_types.h"
#include "platform/base/geometry.h"
#include "platform/media/media_time.h"

namespace umbrix {

class VizelInput {
 public:
  virtual ~VizelInput() = default;

  // The framebuffer handed in before at this slot now holds the frame of this time.
  virtual void newFrameReadyAtTime(const platform::MediaTime& frameTime, int textureIndex) = 0;
  // Take this framebuffer as the input at this slot and lock it (nullptr: nothing to take).
  virtual void setInputFramebuffer(const VizelFramebufferPtr& framebuffer, int textureIndex) = 0;
  // The slot a new source would use.
  virtual int nextAvailableTextureIndex() const { return 0; }
  virtual void setInputSize(platform::Size size, int textureIndex) = 0;
  virtual void setInputRotation(VizelRotationMode rotation, int textureIndex) = 0;
  // A size limit wished by the input; zero for none.
  virtual platform::Size maximumOutputSize() const { return {}; }
  // No more frames will come.
  virtual void endProcessing() = 0;
  virtual bool shouldIgnoreUpdatesToThisTarget() const { return false; }
  virtual bool enabled() const { return true; }
  virtual bool wantsMonochromeInput() const { return false; }
  virtual void setCurrentlyReceivingMonochromeInput(bool) {}
};

using VizelInputPtr = std::shared_ptr<VizelInput>;

}  // namespace umbrix
