/*
 * Presents a set of filters as one stage. Frame input goes to the initial filters, target and
 * read-back calls go to the terminal filter, and forced-size calls go to every filter added with
 * addFilter. Each accessor and setter runs its body through runSynchronouslyOnVideoProcessingQueue
 * and copies the result out. The input methods read the members directly, because they are called
 * on the processing queue. When the initial and terminal filters bound a chain of fusable filters,
 * newFrameReadyAtTime first tries to draw that chain in one pass and otherwise delivers the frame
 * filter by filter.
 */
#include "pipeline/vizel_filter_group.h"

#include <typeinfo>

#include "pipeline/filters/vizel_exposure_filter.h"
#include "pipeline/filters/vizel_gamma_filter.h"
#include "pipeline/filters/vizel_monochrome_filter.h"
#include "pipeline/filters/vizel_saturation_filter.h"
#include "pipeline/filters/vizel_transform_filter.h"
#include "pipeline/vizel_context.h"

namespace umbrix {

// The filter lists change on the processing queue (where frames read them); reads from other
// threads go through the queue as well.

VizelFilterGroup::VizelFilterGroup() = default;
VizelFilterGroup::~VizelFilterGroup() = default;

// A null filter is dropped. A filter added twice is listed twice and then receives each
// forced-size call twice.
void VizelFilterGroup::addFilter(const std::shared_ptr<VizelOutput>& newFilter) {
  if (!newFilter) return;
  runSynchronouslyOnVideoProcessingQueue([&] { filters_.push_back(newFilter); });
}

std::shared_ptr<VizelOutput> VizelFilterGroup::filterAtIndex(std::size_t filterIndex) const {
  std::shared_ptr<VizelOutput> result;
  runSynchronouslyOnVideoProcessingQueue([&] {
    // Past the end the result stays null instead of failing.
    if (filterIndex < filters_.size()) result = filters_[filterIndex];
  });
  return result;
}

std::size_t VizelFilterGroup::filterCount() const {
  std::size_t count = 0;
  runSynchronouslyOnVideoProcessingQueue([&] { count = filters_.size(); });
  return count;
}

std::vector<VizelInputPtr> VizelFilterGroup::initialFilters() const {
  std::vector<VizelInputPtr> result;
  runSynchronouslyOnVideoProcessingQueue([&] { result = initialFilters_; });
  return result;
}

void VizelFilterGroup::setInitialFilters(std::vector<VizelInputPtr> filters) {
  runSynchronouslyOnVideoProcessingQueue([&] { initialFilters_ = std::move(filters); });
}

std::shared_ptr<VizelOutput> VizelFilterGroup::terminalFilter() const {
  std::shared_ptr<VizelOutput> result;
  runSynchronouslyOnVideoProcessingQueue([&] { result = terminalFilter_; });
  return result;
}

void VizelFilterGroup::setTerminalFilter(std::shared_ptr<VizelOutput> filter) {
  runSynchronouslyOnVideoProcessingQueue([&] { terminalFilter_ = std::move(filter); });
}

VizelInputPtr VizelFilterGroup::inputFilterToIgnoreForUpdates() const {
  VizelInputPtr result;
  runSynchronouslyOnVideoProcessingQueue([&] { result = inputFilterToIgnoreForUpdates_; });
  return result;
}

void VizelFilterGroup::setInputFilterToIgnoreForUpdates(VizelInputPtr filter) {
  runSynchronouslyOnVideoProcessingQueue(
      [&] { inputFilterToIgnoreForUpdates_ = std::move(filter); });
}

// --- targets: the terminal filter's ----------------------------------------------------------

std::vector<VizelInputPtr> VizelFilterGroup::targets() const {
  // Each target call first fetches the terminal filter through the queue and then calls it. With
  // no terminal set, reads give empty or null results and writes do nothing.
  auto terminal = terminalFilter();
  return terminal ? terminal->targets() : std::vector<VizelInputPtr>{};
}

void VizelFilterGroup::addTarget(const VizelInputPtr& newTarget, int textureLocation) {
  if (auto terminal = terminalFilter()) terminal->addTarget(newTarget, textureLocation);
}

void VizelFilterGroup::removeTarget(const VizelInputPtr& targetToRemove) {
  if (auto terminal = terminalFilter()) terminal->removeTarget(targetToRemove);
}

void VizelFilterGroup::removeAllTargets() {
  if (auto terminal = terminalFilter()) terminal->removeAllTargets();
}

VizelInputPtr VizelFilterGroup::targetToIgnoreForUpdates() const {
  auto terminal = terminalFilter();
  return terminal ? terminal->targetToIgnoreForUpdates() : nullptr;
}

void VizelFilterGroup::setTargetToIgnoreForUpdates(const VizelInputPtr& target) {
  if (auto terminal = terminalFilter()) terminal->setTargetToIgnoreForUpdates(target);
}

VizelFrameProcessingCompletionBlock VizelFilterGroup::frameProcessingCompletionBlock() const {
  auto terminal = terminalFilter();
  return terminal ? terminal->frameProcessingCompletionBlock() : nullptr;
}

void VizelFilterGroup::setFrameProcessingCompletionBlock(
    VizelFrameProcessingCompletionBlock block) {
  if (auto terminal = terminalFilter())
    terminal->setFrameProcessingCompletionBlock(std::move(block));
}

void VizelFilterGroup::useNextFrameForImageCapture() {
  if (auto terminal = terminalFilter()) terminal->useNextFrameForImageCapture();
}

platform::ImagePtr VizelFilterGroup::imageFromCurrentFramebufferWithOrientation(
    platform::ImageOrientation imageOrientation) {
  auto terminal = terminalFilter();
  return terminal ? terminal->imageFromCurrentFramebufferWithOrientation(imageOrientation)
                  : nullptr;
}

void VizelFilterGroup::forceProcessingAtSize(platform::Size frameSize) {
  // The count is read once and each filter is fetched by index, each fetch a separate queue hop.
  // Filters added while the loop runs are not forced.
  for (std::size_t i = 0, n = filterCount(); i < n; ++i) {
    if (auto filter = filterAtIndex(i)) filter->forceProcessingAtSize(frameSize);
  }
}

void VizelFilterGroup::forceProcessingAtSizeRespectingAspectRatio(platform::Size frameSize) {
  for (std::size_t i = 0, n = filterCount(); i < n; ++i) {
    if (auto filter = filterAtIndex(i))
      filter->forceProcessingAtSizeRespectingAspectRatio(frameSize);
  }
}

// --- input: the initial filters' (always on the processing queue) ---------------------------

namespace {
// The filters whose stages the back end can draw together: exactly these classes, not
// subclasses that may draw differently.
bool isFusable(const VizelFilter& filter) {
  // typeid on a reference to a polymorphic class yields its dynamic type. A subclass of any listed
  // filter therefore compares unequal and is not fused.
  const std::type_info& type = typeid(filter);
  return type == typeid(VizelSaturationFilter) || type == typeid(VizelMonochromeFilter) ||
         type == typeid(VizelGammaFilter) || type == typeid(VizelTransformFilter) ||
         type == typeid(VizelExposureFilter);
}
}  // namespace

void VizelFilterGroup::newFrameReadyAtTime(const platform::MediaTime& frameTime, int textureIndex) {
  // A chain of the low-light filters is drawn in one pass when it can be.
  if (initialFilters_.size() == 1 && initialFilters_[0] != inputFilterToIgnoreForUpdates_ &&
      textureIndex == 0) {
    // dynamic_cast yields null when the initial or terminal stage is not a VizelFilter (another
    // group, for example), and that skips the one-pass attempt.
    auto* first = dynamic_cast<VizelFilter*>(initialFilters_[0].get());
    auto* last = dynamic_cast<VizelFilter*>(terminalFilter_.get());
    // When the chain is drawn in one pass, the frame is already with the terminal filter's
    // targets, and returning keeps it from being drawn a second time. On false nothing was drawn,
    // and the loop below delivers the frame to the single initial filter as usual.
    if (first && last && VizelFilter::drawChainInOnePass(*first, *last, frameTime, isFusable)) {
      return;
    }
  }
  // Each initial filter except the ignored one gets the frame, in list order. The pointer copy
  // keeps the filter alive for its call.
  for (std::size_t i = 0; i < initialFilters_.size(); ++i) {
    VizelInputPtr filter = initialFilters_[i];
    if (filter != inputFilterToIgnoreForUpdates_)
      filter->newFrameReadyAtTime(frameTime, textureIndex);
  }
}

// Unlike newFrameReadyAtTime, this reaches every initial filter, the ignored one included. The
// same holds for setInputSize, setInputRotation and endProcessing.
void VizelFilterGroup::setInputFramebuffer(const VizelFramebufferPtr& framebuffer,
                                           int textureIndex) {
  for (std::size_t i = 0; i < initialFilters_.size(); ++i) {
    VizelInputPtr filter = initialFilters_[i];
    filter->setInputFramebuffer(framebuffer, textureIndex);
  }
}

void VizelFilterGroup::setInputSize(platform::Size size, int textureIndex) {
  for (std::size_t i = 0; i < initialFilters_.size(); ++i) {
    VizelInputPtr filter = initialFilters_[i];
    filter->setInputSize(size, textureIndex);
  }
}

void VizelFilterGroup::setInputRotation(VizelRotationMode rotation, int textureIndex) {
  for (std::size_t i = 0; i < initialFilters_.size(); ++i) {
    VizelInputPtr filter = initialFilters_[i];
    filter->setInputRotation(rotation, textureIndex);
  }
}

void VizelFilterGroup::endProcessing() {
  // The flag is never cleared here, so only the first call passes endProcessing on to the initial
  // filters and later calls return at once.
  if (isEndProcessing_) return;
  isEndProcessing_ = true;
  for (std::size_t i = 0; i < initialFilters_.size(); ++i) {
    VizelInputPtr filter = initialFilters_[i];
    filter->endProcessing();
  }
}

}  // namespace umbrix
