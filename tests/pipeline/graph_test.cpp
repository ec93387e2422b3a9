// The frame graph: targets, removal, groups, the framebuffer cache, lock counts and the
// still-image read-back.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "pipeline/filters/vizel_exposure_filter.h"
#include "pipeline/filters/vizel_gamma_filter.h"
#include "pipeline/vizel_filter_group.h"
#include "pipeline_test_support.h"
#include "platform/base/clock.h"

using namespace umbrix;

using namespace pipelinetest;

namespace {

VizelFramebufferCache& cache() {
  return VizelContext::sharedImageProcessingContext().framebufferCache();
}

}  // namespace

TEST(VizelGraph, AddingTwiceKeepsOneEntryAndHandsTheCurrentFramebuffer) {
  auto filter = std::make_shared<VizelFilter>();
  auto sink = std::make_shared<RecordingInput>();
  filter->addTarget(sink);
  filter->addTarget(sink);
  filter->addTarget(sink, 0);
  ASSERT_EQ(filter->targets().size(), 1u);
  EXPECT_EQ(filter->targetTextureIndices(), std::vector<int>{0});
  // Adding hands over the current output framebuffer (none yet) at the target's slot.
  EXPECT_EQ(sink->framebufferIndices, std::vector<int>{0});
  EXPECT_TRUE(filter->allTargetsWantMonochromeData() == false);
}

TEST(VizelGraph, RemovingATargetSendsSizeZeroRotationZeroAndEndProcessing) {
  auto filter = std::make_shared<VizelFilter>();
  auto kept = std::make_shared<RecordingInput>();
  auto removed = std::make_shared<RecordingInput>();
  auto stranger = std::make_shared<RecordingInput>();
  filter->addTarget(kept);
  filter->addTarget(removed);

  filter->removeTarget(stranger);  // not a target: nothing happens
  EXPECT_EQ(filter->targets().size(), 2u);
  EXPECT_TRUE(stranger->sizes.empty());
  EXPECT_EQ(stranger->endProcessingCount, 0);

  filter->removeTarget(removed);
  ASSERT_EQ(filter->targets(), std::vector<VizelInputPtr>{kept});
  ASSERT_EQ(removed->sizes.size(), 1u);
  EXPECT_EQ(removed->sizes[0], (platform::Size{0, 0}));
  EXPECT_EQ(removed->rotations, std::vector<VizelRotationMode>{kVizelNoRotation});
  EXPECT_EQ(removed->endProcessingCount, 1);
  EXPECT_TRUE(kept->sizes.empty());

  filter->removeAllTargets();
  EXPECT_TRUE(filter->targets().empty());
  EXPECT_EQ(kept->sizes, std::vector<platform::Size>{platform::Size{}});
  EXPECT_EQ(kept->rotations, std::vector<VizelRotationMode>{kVizelNoRotation});
  EXPECT_EQ(kept->endProcessingCount, 0);  // removeAllTargets does not end processing
  EXPECT_TRUE(filter->allTargetsWantMonochromeData());
}

TEST(VizelGraph, FramesReachTargetsInOrderExceptTheIgnoredOne) {
  auto source = std::make_shared<FrameSource>();
  auto filter = std::make_shared<VizelFilter>();
  auto first = std::make_shared<RecordingInput>();
  auto ignored = std::make_shared<RecordingInput>();
  ignored->ignoreUpdates = true;
  source->addTarget(filter);
  filter->addTarget(first);
  filter->addTarget(ignored);
  EXPECT_EQ(filter->targetToIgnoreForUpdates(), ignored);

  std::vector<platform::MediaTime> completions;
  filter->setFrameProcessingCompletionBlock(
      [&](VizelOutput* output, const platform::MediaTime& time) {
        EXPECT_EQ(output, filter.get());
        completions.push_back(time);
      });
  const auto time = platform::MediaTime::make(123, 600);
  source->pushFrame(Picture(4, 2, {1, 2, 3, 4}), kVizelNoRotation, time);

  ASSERT_EQ(first->frames.size(), 1u);
  EXPECT_EQ(first->frameTimes[0], time);
  EXPECT_EQ(first->sizes.back(), (platform::Size{4, 2}));
  EXPECT_TRUE(ignored->frames.empty());
  EXPECT_EQ(completions, std::vector<platform::MediaTime>{time});

  filter->removeTarget(ignored);
  EXPECT_EQ(filter->targetToIgnoreForUpdates(), nullptr);
}

TEST(VizelGraph, EndProcessingIsPassedOnOnce) {
  auto group = std::make_shared<VizelFilterGroup>();
  auto filter = std::make_shared<VizelFilter>();
  auto sink = std::make_shared<RecordingInput>();
  group->setInitialFilters({filter});
  group->setTerminalFilter(filter);
  group->addTarget(sink);
  runSynchronouslyOnVideoProcessingQueue([&] {
    group->endProcessing();
    group->endProcessing();
    filter->endProcessing();
  });
  EXPECT_EQ(sink->endProcessingCount, 1);
}

TEST(VizelGraph, GroupPassesInputsToInitialFiltersAndTargetsToTheTerminal) {
  auto group = std::make_shared<VizelFilterGroup>();
  auto first = std::make_shared<VizelGammaFilter>();
  auto skipped = std::make_shared<RecordingInput>();
  auto last = std::make_shared<VizelExposureFilter>();
  first->addTarget(last);
  group->setInitialFilters({first, skipped});
  group->setTerminalFilter(last);
  group->setInputFilterToIgnoreForUpdates(skipped);
  EXPECT_EQ(group->filterCount(), 0u);  // the chain is not in the group's own list

  auto sink = std::make_shared<RecordingInput>();
  group->addTarget(sink);
  EXPECT_EQ(last->targets(), std::vector<VizelInputPtr>{sink});
  EXPECT_EQ(group->targets(), std::vector<VizelInputPtr>{sink});
  EXPECT_EQ(group->nextAvailableTextureIndex(), 0);
  EXPECT_EQ(group->maximumOutputSize(), (platform::Size{}));

  auto source = std::make_shared<FrameSource>();
  source->addTarget(group);
  source->pushFrame(Picture(2, 2, {9, 9, 9, 9}), kVizelRotate180);
  EXPECT_EQ(sink->frames.size(), 1u);
  // The ignored initial filter got the framebuffer, size and rotation, but no frame.
  EXPECT_EQ(skipped->rotations.back(), kVizelRotate180);
  EXPECT_TRUE(skipped->frameTimes.empty());
  EXPECT_EQ(skipped->sizes.back(), (platform::Size{2, 2}));

  group->removeTarget(sink);
  EXPECT_TRUE(last->targets().empty());
  EXPECT_EQ(sink->endProcessingCount, 1);
  source->removeAllTargets();
}

TEST(VizelGraph, CacheKeyFormat) {
  EXPECT_EQ(VizelFramebufferCache::hashForSize({1280, 720}, VizelTextureOptions{}, false),
            "1280.0x720.0-9729:9729:33071:33071:6408:32993:5121");
  VizelTextureOptions nearest;
  nearest.minFilter = nearest.magFilter = kVizelGLNearest;
  EXPECT_EQ(VizelFramebufferCache::hashForSize({270.5, 480}, nearest, true),
            "270.5x480.0-9728:9728:33071:33071:6408:32993:5121-NOFB");
}

TEST(VizelGraph, SteadyStreamReusesTheSameFramebuffers) {
  // One stage: its frame comes home before the next one is drawn, so it gets the same buffer.
  {
    auto source = std::make_shared<FrameSource>();
    auto gamma = std::make_shared<VizelGammaFilter>();
    auto sink = std::make_shared<RecordingInput>();
    source->addTarget(gamma);
    gamma->addTarget(sink);
    const Picture frame(43, 19, {5, 6, 7, 8});  // a size of its own: no other test's buffers
    for (int i = 0; i < 5; ++i) source->pushFrame(frame);
    ASSERT_EQ(sink->framebuffersSeen.size(), 5u);
    for (const auto* seen : sink->framebuffersSeen) EXPECT_EQ(seen, sink->framebuffersSeen[0]);
    source->removeAllTargets();
  }
  // Two stages of the same size share the cache's free list: after the first frame nothing new
  // is made and no frame is left locked by anybody.
  auto source = std::make_shared<FrameSource>();
  auto gamma = std::make_shared<VizelGammaFilter>();
  auto exposure = std::make_shared<VizelExposureFilter>();
  auto sink = std::make_shared<RecordingInput>();
  source->addTarget(gamma);
  gamma->addTarget(exposure);
  exposure->addTarget(sink);
  const Picture frame(41, 17, {5, 6, 7, 8});
  source->pushFrame(frame);
  const std::size_t createdAfterFirst = cache().createdFramebufferCount();
  for (int i = 0; i < 10; ++i) source->pushFrame(frame);
  EXPECT_EQ(cache().createdFramebufferCount(), createdAfterFirst);
  ASSERT_EQ(sink->framebuffersSeen.size(), 11u);
  std::set<const VizelFramebuffer*> distinct(sink->framebuffersSeen.begin(),
                                             sink->framebuffersSeen.end());
  EXPECT_LE(distinct.size(), 2u);
  runSynchronouslyOnVideoProcessingQueue([&] {
    EXPECT_EQ(source->lastFramebuffer->framebufferReferenceCount(), 0);
    for (const auto* seen : distinct) EXPECT_EQ(seen->framebufferReferenceCount(), 0);
  });
  source->removeAllTargets();
}

TEST(VizelGraph, FetchedFramebufferIsLockedOnceAndReturnsOnLastUnlock) {
  runSynchronouslyOnVideoProcessingQueue([&] {
    const platform::Size size{13, 11};
    auto fb = cache().fetchFramebufferForSize(size, false);
    ASSERT_TRUE(fb);
    EXPECT_EQ(fb->framebufferReferenceCount(), 1);
    fb->lock();
    fb->unlock();
    auto other = cache().fetchFramebufferForSize(size, false);
    EXPECT_NE(other, fb);  // still in use: a second one is made
    other->unlock();
    fb->unlock();
    auto again = cache().fetchFramebufferForSize(size, false);
    EXPECT_TRUE(again == fb || again == other);  // a returned one is handed out again
    again->unlock();
    // Sizes the back end cannot store give no framebuffer rather than a broken one.
    EXPECT_EQ(cache().fetchFramebufferForSize({0, 10}, false), nullptr);
    EXPECT_EQ(cache().fetchFramebufferForSize({100000, 10}, false), nullptr);
    // 100.96 and 101 share the key "101.0x..." but not their pixel size: the free one of 100
    // pixels must not be handed out for a frame of 101.
    auto narrower = cache().fetchFramebufferForSize({100.96, 7}, false);
    ASSERT_TRUE(narrower);
    EXPECT_EQ(narrower->texture().width(), 100);
    narrower->unlock();
    auto wider = cache().fetchFramebufferForSize({101, 7}, false);
    ASSERT_TRUE(wider);
    EXPECT_EQ(wider->texture().width(), 101);
    wider->unlock();
  });
}

TEST(VizelGraphDeathTest, OverreleaseStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        runSynchronouslyOnVideoProcessingQueue([] {
          auto fb = cache().fetchFramebufferForSize({3, 3}, false);
          fb->unlock();
          fb->unlock();
        });
      },
      "Tried to overrelease a framebuffer, did you forget to call -useNextFrameForImageCapture "
      "before using -imageFromCurrentFramebuffer\\?");
}

TEST(VizelGraphDeathTest, ProgramThatCannotBeBuiltStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        VizelFilter broken(
            umbrix::render::ProgramRecipe{umbrix::render::VertexStage::Passthrough,
                                          static_cast<umbrix::render::FragmentKernel>(99)});
      },
      "Program link log: .*Filter shader link failed");
}

// --- still-image read-back -------------------------------------------------------------------

TEST(VizelReadBack, WithoutUseNextFrameThereIsNoImageAtOnce) {
  platform::ScopedManualClock clock(0);
  auto source = std::make_shared<FrameSource>();
  auto filter = std::make_shared<VizelFilter>();
  source->addTarget(filter);
  source->pushFrame(Picture(2, 2, {1, 1, 1, 255}));
  // The manual clock never moves: a wait would never end, so this returns without waiting.
  EXPECT_EQ(filter->imageFromCurrentFramebuffer(), nullptr);
  source->removeAllTargets();
}

namespace {

// A test clock that tells how often one thread has looked at it, so that a test can move time
// only once a waiting thread has taken its deadline.
class WatchedClock final : public platform::Clock {
 public:
  double now() const override {
    std::lock_guard lock(mutex_);
    if (std::this_thread::get_id() == watched_) ++reads_;
    return now_;
  }
  bool isManual() const override { return true; }
  void set(double seconds) {
    std::lock_guard lock(mutex_);
    now_ = seconds;
  }
  void watch(std::thread::id id) {
    std::lock_guard lock(mutex_);
    watched_ = id;
    reads_ = 0;
  }
  int reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  // Returns once the watched thread has read the clock `count` more times.
  void awaitReads(int count) const {
    const int target = reads() + count;
    while (reads() < target) std::this_thread::yield();
  }

 private:
  mutable std::mutex mutex_;
  double now_ = 0;
  std::thread::id watched_;
  mutable int reads_ = 0;
};

}  // namespace

TEST(VizelReadBack, NoFrameAfterUseNextFrameGivesNoImageAfterThreeSeconds) {
  WatchedClock clock;
  platform::setClock(&clock);
  auto filter = std::make_shared<VizelFilter>();
  filter->useNextFrameForImageCapture();
  EXPECT_TRUE(filter->usingNextFrameForImageCapture());

  std::atomic<bool> started{false};
  std::atomic<bool> returned{false};
  platform::ImagePtr image = platform::Image::make(1, 1, {0, 0, 0, 0});
  std::thread reader([&] {
    clock.watch(std::this_thread::get_id());
    started = true;
    image = filter->imageFromCurrentFramebufferWithOrientation(platform::ImageOrientation::Up);
    returned = true;
  });
  while (!started) std::this_thread::yield();
  clock.awaitReads(2);  // the deadline is taken and the wait has begun
  clock.set(2.9);
  clock.awaitReads(2);  // it has looked at 2.9 and kept waiting
  EXPECT_FALSE(returned) << "gave up before 3 s";
  clock.set(3.0);
  reader.join();
  platform::setClock(nullptr);
  EXPECT_TRUE(returned);
  EXPECT_EQ(image, nullptr);
}

TEST(VizelReadBack, CapturedFrameStaysLockedWhileTheImageLives) {
  platform::ScopedManualClock clock(0);
  auto source = std::make_shared<FrameSource>();
  auto group = std::make_shared<VizelFilterGroup>();
  auto exposure = std::make_shared<VizelExposureFilter>();
  exposure->setExposure(1);
  group->setInitialFilters({exposure});
  group->setTerminalFilter(exposure);
  source->addTarget(group);

  group->useNextFrameForImageCapture();
  Picture first(3, 2, {10, 20, 30, 255});
  Picture second(3, 2);
  for (int x = 0; x < 3; ++x) second.set(x, 0, {std::uint8_t(40 * x), 50, 60, 255});
  source->pushFrame(first);
  source->pushFrame(second);  // the newer frame replaces the older one

  auto image = group->imageFromCurrentFramebufferWithOrientation(platform::ImageOrientation::Right);
  ASSERT_NE(image, nullptr);
  EXPECT_FALSE(exposure->usingNextFrameForImageCapture());
  EXPECT_EQ(image->pixelWidth(), 3);
  EXPECT_EQ(image->pixelHeight(), 2);
  EXPECT_EQ(image->scale(), 1.0);
  EXPECT_EQ(image->orientation(), platform::ImageOrientation::Right);
  const std::uint8_t* top = image->row(0);
  EXPECT_EQ(top[4], 80);  // 40 doubled, top row first
  EXPECT_EQ(top[5], 100);
  EXPECT_EQ(image->row(1)[0], 0);

  // Frames keep flowing meanwhile without touching the image's pixels.
  source->pushFrame(first);
  EXPECT_EQ(image->row(0)[4], 80);

  // Nothing was captured since: asking again gives nothing, at once.
  EXPECT_EQ(group->imageFromCurrentFramebuffer(), nullptr);

  std::size_t freeBefore = 0;
  runSynchronouslyOnVideoProcessingQueue([&] { freeBefore = cache().freeFramebufferCount(); });
  image.reset();
  std::size_t freeAfter = 0;
  runSynchronouslyOnVideoProcessingQueue([&] { freeAfter = cache().freeFramebufferCount(); });
  EXPECT_EQ(freeAfter, freeBefore + 1);  // released on the processing queue
  source->removeAllTargets();
}
