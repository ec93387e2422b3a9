#pragma once
// A stage made of stages: what arrives at the group goes to its initial filters, and everything
// about targets and read-back is the terminal filter's. The group holds its filters strongly.

#include <memory>
#include <vector>

#include "pipeline/vizel_input.h"
#include "pipeline/vizel_output.h"

namespace umbrix {

class VizelFilterGroup : public VizelOutput, public VizelInput {
 public:
  VizelFilterGroup();
  ~VizelFilterGroup() override;

  // The group's own filter list (used only by the forced-size operations).
  void addFilter(const std::shared_ptr<VizelOutput>& newFilter);
  std::shared_ptr<VizelOutput> filterAtIndex(std::size_t filterIndex) const;
  std::size_t filterCount() const;

  std::vector<VizelInputPtr> initialFilters() const;
  void setInitialFilters(std::vector<VizelInputPtr> filters);
  std::shared_ptr<VizelOutput> terminalFilter() const;
  void setTerminalFilter(std::shared_ptr<VizelOutput> filter);
  VizelInputPtr inputFilterToIgnoreForUpdates() const;
  void setInputFilterToIgnoreForUpdates(VizelInputPtr filter);

  // VizelOutput, passed to the terminal filter.
  std::vector<VizelInputPtr> targets() const override;
  using VizelOutput::addTarget;
  void addTarget(const VizelInputPtr& newTarget, int textureLocation) override;
  void removeTarget(const VizelInputPtr& targetToRemove) override;
  void removeAllTargets() override;
  VizelInputPtr targetToIgnoreForUpdates() const override;
  void setTargetToIgnoreForUpdates(const VizelInputPtr& target) override;
  VizelFrameProcessingCompletionBlock frameProcessingCompletionBlock() const override;
  void setFrameProcessingCompletionBlock(VizelFrameProcessingCompletionBlock block) override;
  void useNextFrameForImageCapture() override;
  platform::ImagePtr imageFromCurrentFramebufferWithOrientation(
      platform::ImageOrientation imageOrientation) override;
  void forceProcessingAtSize(platform::Size frameSize) override;
  void forceProcessingAtSizeRespectingAspectRatio(platform::Size frameSize) override;

  // VizelInput, passed to the initial filters.
  void newFrameReadyAtTime(const platform::MediaTime& frameTime, int textureIndex) override;
  void setInputFramebuffer(const VizelFramebufferPtr& framebuffer, int textureIndex) override;
  int nextAvailableTextureIndex() const override { return 0; }
  void setInputSize(platform::Size size, int textureIndex) override;
  void setInputRotation(VizelRotationMode rotation, int textureIndex) override;
  platform::Size maximumOutputSize() const override { return {}; }
  void endProcessing() override;
  bool enabled() const override { return VizelOutput::enabled(); }

 private:
  std::vector<std::shared_ptr<VizelOutput>> filters_;
  std::vector<VizelInputPtr> initialFilters_;
  std::shared_ptr<VizelOutput> terminalFilter_;
  VizelInputPtr inputFilterToIgnoreForUpdates_;
  bool isEndProcessing_ = false;
};

using VizelFilterGroupPtr = std::shared_ptr<VizelFilterGroup>;

}  // namespace umbrix
