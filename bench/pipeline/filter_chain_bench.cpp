// The five low-light filters as the camera controller chains them (saturation -> monochrome
// tint -> gamma -> zoom -> exposure, wrapped in a group), fed frame after frame on the
// processing queue. Reports frames per second, the heap allocations made while a frame runs
// through the chain and the framebuffers the cache had to make after warming up; steady
// playback should show zero for both.

#include <benchmark/benchmark.h>
#include <time.h>

#include <memory>
#include <vector>

#include "allocation_counter.h"
#include "pipeline/filters/vizel_exposure_filter.h"
#include "pipeline/filters/vizel_gamma_filter.h"
#include "pipeline/filters/vizel_monochrome_filter.h"
#include "pipeline/filters/vizel_saturation_filter.h"
#include "pipeline/filters/vizel_transform_filter.h"
#include "pipeline/vizel_context.h"
#include "pipeline/vizel_filter_group.h"
#include "pipeline/vizel_framebuffer_cache.h"

namespace {

// Plays a fixed camera frame into the graph, as the camera source does for each sample.
class StillSource : public VizelOutput {
 public:
  StillSource(int width, int height) : size_{double(width), double(height)} {
    runSynchronouslyOnVideoProcessingQueue([&] {
      auto& cache = VizelContext::sharedImageProcessingContext().framebufferCache();
      frame_ = cache.fetchFramebufferForSize(size_, outputTextureOptions_, true);
      std::vector<std::uint8_t> pixels(std::size_t(width) * height * 4);
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          std::uint8_t* p = &pixels[(std::size_t(y) * width + x) * 4];
          p[0] = std::uint8_t(x * 7 + y);  // a dim, textured low-light picture
          p[1] = std::uint8_t((x ^ y) & 0x3F);
          p[2] = std::uint8_t(y * 3);
          p[3] = 255;
        }
      }
      frame_->uploadPixels(pixels.data(), std::size_t(width) * 4,
                           umbrix::render::PixelLayout::BGRA);
    });
  }
  ~StillSource() override {
    runSynchronouslyOnVideoProcessingQueue([&] { frame_->unlock(); });
  }

  // One frame through the graph (processing queue).
  void deliver(const platform::MediaTime& time) {
    outputFramebuffer_ = frame_;
    forEachTargetExceptIgnored([&](const VizelInputPtr& target, int index) {
      target->setInputRotation(kVizelNoRotation, index);
      target->setInputSize(size_, index);
      setInputFramebufferForTarget(target, index);
    });
    outputFramebuffer_.reset();
    forEachTargetExceptIgnored(
        [&](const VizelInputPtr& target, int index) { target->newFrameReadyAtTime(time, index); });
  }

 private:
  platform::Size size_;
  VizelFramebufferPtr frame_;  // kept locked for the whole run
};

// The end of the chain: takes each frame and lets it go again, like a display that is done.
class Sink : public VizelInput {
 public:
  void newFrameReadyAtTime(const platform::MediaTime&, int) override {
    if (framebuffer_) framebuffer_->unlock();
    framebuffer_.reset();
  }
  void setInputFramebuffer(const VizelFramebufferPtr& framebuffer, int) override {
    if (framebuffer) framebuffer->lock();
    if (framebuffer_) framebuffer_->unlock();
    framebuffer_ = framebuffer;
  }
  void setInputSize(platform::Size, int) override {}
  void setInputRotation(VizelRotationMode, int) override {}
  void endProcessing() override {}

 private:
  VizelFramebufferPtr framebuffer_;
};

double processCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void runChain(benchmark::State& state, bool active) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));

  auto saturation = std::make_shared<VizelSaturationFilter>();
  auto monochrome = std::make_shared<VizelMonochromeFilter>();
  auto gamma = std::make_shared<VizelGammaFilter>();
  auto transform = std::make_shared<VizelTransformFilter>();
  auto exposure = std::make_shared<VizelExposureFilter>();
  monochrome->setColor({0, 1, 0, 1});
  if (active) {
    saturation->setSaturation(0.5);
    monochrome->setIntensity(1.0);
    gamma->setGamma(0.7);
    transform->setAffineTransform(platform::AffineTransform::makeScale(1.5, 1.5));
    exposure->setExposure(1.0);
  } else {
    saturation->setSaturation(1.0);
    monochrome->setIntensity(0.0);
    gamma->setGamma(1.0);
    transform->setAffineTransform(platform::AffineTransform::makeScale(1, 1));
    exposure->setExposure(0.0);
  }
  monochrome->addTarget(gamma);
  transform->addTarget(exposure);
  gamma->addTarget(transform);
  saturation->addTarget(monochrome);
  auto group = std::make_shared<VizelFilterGroup>();
  group->setInitialFilters({saturation});
  group->setTerminalFilter(exposure);
  auto source = std::make_shared<StillSource>(width, height);
  auto sink = std::make_shared<Sink>();
  source->addTarget(group);
  group->addTarget(sink);

  auto& cache = VizelContext::sharedImageProcessingContext().framebufferCache();
  long long frame = 0;
  auto deliver = [&] { source->deliver(platform::MediaTime::make(frame++, 30)); };
  // Warm up: the first frames fill the cache.
  for (int i = 0; i < 3; ++i) runSynchronouslyOnVideoProcessingQueue(deliver);

  const std::size_t createdBefore = cache.createdFramebufferCount();
  long long allocations = 0;
  const double cpuBefore = processCpuSeconds();
  for (auto _ : state) {
    runSynchronouslyOnVideoProcessingQueue([&] {
      const long long before = benchsupport::allocationCount();
      deliver();
      allocations += benchsupport::allocationCount() - before;
    });
  }
  const double cpuSeconds = processCpuSeconds() - cpuBefore;
  const auto frames = static_cast<double>(state.iterations());
  // Processor time of all threads per frame: steadier than wall time on a busy machine.
  state.counters["cpu_ms_per_frame"] = cpuSeconds * 1000.0 / frames;
  state.counters["fps"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
  state.counters["allocs_per_frame"] = static_cast<double>(allocations) / frames;
  state.counters["new_framebuffers"] =
      static_cast<double>(cache.createdFramebufferCount() - createdBefore);

  source->removeAllTargets();
  group->removeAllTargets();
  runSynchronouslyOnVideoProcessingQueue([&] { cache.purgeAllUnassignedFramebuffers(); });
}

void BM_LowLightChainActive(benchmark::State& state) {
  runChain(state, true);
}
void BM_LowLightChainNeutral(benchmark::State& state) {
  runChain(state, false);
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Args({1280, 720})->Args({1920, 1080})->Args({3840, 2160});
  b->ArgNames({"w", "h"})->UseRealTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_LowLightChainActive)->Apply(sizes);
BENCHMARK(BM_LowLightChainNeutral)->Apply(sizes);
