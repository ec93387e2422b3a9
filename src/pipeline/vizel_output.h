#pragma once
// A producer of frames and its list of targets. Targets are held strongly: the graph is a tree
// hanging from its source (camera -> group -> filters -> view/writer) and no input refers back
// to its source, so there are no cycles; whoever removes a target releases it.
//
// Graph operations may be called from any thread; their list changes run synchronously on the
// processing queue. Frame work (framebufferForOutput, notifying targets) runs on the queue.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "pipeline/vizel_framebuffer.h"
#include "pipeline/vizel_input.h"
#include "pipeline/vizel_types.h"
#include "platform/base/dispatch.h"
#include "platform/base/geometry.h"
#include "platform/image/image.h"
#include "platform/media/media_time.h"

namespace umbrix {

class VizelOutput;

// What an output needs of a movie writer set as its audio encoding target.
class VizelAudioEncodingTarget {
 public:
  virtual ~VizelAudioEncodingTarget() = default;
  virtual bool hasAudioTrack() const = 0;
  virtual void setHasAudioTrack(bool hasAudioTrack) = 0;
};

using VizelFrameProcessingCompletionBlock =
    std::function<void(VizelOutput* output, const platform::MediaTime& frameTime)>;

class VizelOutput {
 public:
  VizelOutput();
  virtual ~VizelOutput();
  VizelOutput(const VizelOutput&) = delete;
  VizelOutput& operator=(const VizelOutput&) = delete;

  // The frame last produced (nullptr once it was handed on and forgotten).
  VizelFramebufferPtr framebufferForOutput() const { return outputFramebuffer_; }
  void removeOutputFramebuffer() { outputFramebuffer_.reset(); }

  // Hands the output framebuffer to every target except the ignored one (processing queue).
  void notifyTargetsAboutNewOutputTexture();
  void setInputFramebufferForTarget(const VizelInputPtr& target, int inputTextureIndex);

  // Graph operations.
  virtual std::vector<VizelInputPtr> targets() const;
  void addTarget(const VizelInputPtr& newTarget);
  virtual void addTarget(const VizelInputPtr& newTarget, int textureLocation);
  virtual void removeTarget(const VizelInputPtr& targetToRemove);
  virtual void removeAllTargets();
  std::vector<int> targetTextureIndices() const;

  // Size forcing (no filter of this system uses it; kept for the group's forced-size calls).
  virtual void forceProcessingAtSize(platform::Size frameSize);
  virtual void forceProcessingAtSizeRespectingAspectRatio(platform::Size frameSize);

  // Still-image read-back.
  virtual void useNextFrameForImageCapture();
  // Waits at most 3 seconds for the captured frame; nullptr when none came or none was asked for.
  virtual platform::ImagePtr imageFromCurrentFramebufferWithOrientation(
      platform::ImageOrientation imageOrientation);
  platform::ImagePtr imageFromCurrentFramebuffer() {
    return imageFromCurrentFramebufferWithOrientation(platform::ImageOrientation::Up);
  }

  // Fields. The sizes change on the processing queue; these getters read them there.
  platform::Size inputTextureSize() const;
  platform::Size cachedMaximumOutputSize() const;
  platform::Size forcedMaximumSize() const;
  bool overrideInputSize() const;
  bool allTargetsWantMonochromeData() const { return allTargetsWantMonochromeData_; }
  bool usingNextFrameForImageCapture() const { return usingNextFrameForImageCapture_; }
  bool enabled() const { return enabled_; }
  void setEnabled(bool enabled) { enabled_ = enabled; }
  std::shared_ptr<VizelAudioEncodingTarget> audioEncodingTarget() const;
  void setAudioEncodingTarget(const std::shared_ptr<VizelAudioEncodingTarget>& target);
  virtual VizelInputPtr targetToIgnoreForUpdates() const;
  virtual void setTargetToIgnoreForUpdates(const VizelInputPtr& target);
  virtual VizelFrameProcessingCompletionBlock frameProcessingCompletionBlock() const;
  virtual void setFrameProcessingCompletionBlock(VizelFrameProcessingCompletionBlock block);
  const VizelTextureOptions& outputTextureOptions() const { return outputTextureOptions_; }
  void setOutputTextureOptions(const VizelTextureOptions& options) {
    outputTextureOptions_ = options;
  }

 protected:
  // The framebuffer being produced or last produced; owned lock counts are the subclass's.
  VizelFramebufferPtr outputFramebuffer_;
  platform::Size inputTextureSize_;
  platform::Size cachedMaximumOutputSize_;
  platform::Size forcedMaximumSize_;
  bool overrideInputSize_ = false;
  std::atomic<bool> allTargetsWantMonochromeData_{true};
  std::atomic<bool> usingNextFrameForImageCapture_{false};
  std::atomic<bool> enabled_{true};
  VizelTextureOptions outputTextureOptions_;

  // The target list; changed on the processing queue, copied out under the mutex.
  mutable std::mutex targetsMutex_;
  std::vector<VizelInputPtr> targets_;
  std::vector<int> targetTextureIndices_;
  VizelInputPtr targetToIgnoreForUpdates_;
  VizelFrameProcessingCompletionBlock frameProcessingCompletionBlock_;
  std::shared_ptr<VizelAudioEncodingTarget> audioEncodingTarget_;

  // Image capture: one token, taken by useNextFrameForImageCapture and given back when the
  // captured frame is drawn. `imageCaptureTokenTaken_` keeps the count at one at most.
  platform::Semaphore imageCaptureSemaphore_{1};
  std::atomic<bool> imageCaptureTokenTaken_{false};
  // The frame kept (with one extra lock) for read-back.
  VizelFramebufferPtr imageCaptureFramebuffer_;

  void runOnQueueForRead(const std::function<void()>& read);

  // Calls f(target, textureIndex) for every target except the ignored one, in list order
  // (processing queue; tolerates targets being removed from inside f).
  template <typename F>
  void forEachTargetExceptIgnored(F&& f) {
    for (std::size_t i = 0; i < targets_.size(); ++i) {
      VizelInputPtr target = targets_[i];
      if (target == targetToIgnoreForUpdates_) continue;
      f(target, targetTextureIndices_[i]);
    }
  }

  // For subclasses that draw: after a frame was drawn while capturing, keeps `framebuffer` for
  // read-back (taking over its extra lock) and gives the token back.
  void retainFramebufferForImageCapture(const VizelFramebufferPtr& framebuffer);
};

using VizelOutputPtr = std::shared_ptr<VizelOutput>;

// How long imageFromCurrentFramebuffer waits for the captured frame.
inline constexpr double kVizelImageCaptureTimeout = 3.0;

}  // namespace umbrix
