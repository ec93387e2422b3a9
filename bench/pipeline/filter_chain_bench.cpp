// The five low-light filters as the camera controller chains them (saturation -> monochrome
// tint -> gamma -> zoom -> exposure, wrapped in a group), fed frame after frame on the
// processing queue. Reports frames per second, the heap allocations made while a frame runs
// through the chain and the framebuffers the cache had to make after warming up; steady
// playback should show zero for both.

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include "allocation_counter.h"
#include "pipeline/filters/vizel_exposure_filter.h"
#include "pipeline/filters/vizel_gamma_filter.h"
#include "pipeline/filters/vizel_monochrome_filter.h"
#include "pipeline/filters/vizel_saturation_filter.h"
#include "pipeline/filters/vizel_transform_filter.h"
#include "pipeline/vizel_context.h"
#include "pipeline/vizel_filter_group.h"
#include "pipeline/vizel_framebuffer_cache.h"
#include "platform/base/dispatch.h"

using namespace umbrix;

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

// Wall milliseconds per frame of each kind of work at each size, for the ratios printed at the
// end of the run.
std::map<std::pair<std::string, long>, double>& results() {
  static std::map<std::pair<std::string, long>, double> table;
  return table;
}
double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The dim, textured test picture shared by every contender.
std::vector<std::uint8_t> testPicture(int width, int height) {
  std::vector<std::uint8_t> pixels(std::size_t(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = &pixels[(std::size_t(y) * width + x) * 4];
      p[0] = std::uint8_t(x * 7 + y);
      p[1] = std::uint8_t((x ^ y) & 0x3F);
      p[2] = std::uint8_t(y * 3);
      p[3] = 255;
    }
  }
  return pixels;
}

void runChain(benchmark::State& state, bool active, bool onePass = true) {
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
  if (onePass) {
    source->addTarget(group);
    group->addTarget(sink);
  } else {
    // The same filters without the group: one draw per filter.
    source->addTarget(saturation);
    exposure->addTarget(sink);
  }

  auto& cache = VizelContext::sharedImageProcessingContext().framebufferCache();
  long long frame = 0;
  auto deliver = [&] { source->deliver(platform::MediaTime::make(frame++, 30)); };
  // Warm up: the first frames fill the cache.
  for (int i = 0; i < 3; ++i) runSynchronouslyOnVideoProcessingQueue(deliver);

  const std::size_t createdBefore = cache.createdFramebufferCount();
  long long allocations = 0;
  const double cpuBefore = processCpuSeconds();
  const double wallBefore = wallSeconds();
  for (auto _ : state) {
    runSynchronouslyOnVideoProcessingQueue([&] {
      const long long before = benchsupport::allocationCount();
      deliver();
      allocations += benchsupport::allocationCount() - before;
    });
  }
  const double cpuSeconds = processCpuSeconds() - cpuBefore;
  const auto frames = static_cast<double>(state.iterations());
  if (active) {
    results()[{onePass ? "one pass" : "filter by filter", width}] =
        (wallSeconds() - wallBefore) * 1000.0 / frames;
  }
  // Processor time of all threads per frame: steadier than wall time on a busy machine.
  state.counters["cpu_ms_per_frame"] = cpuSeconds * 1000.0 / frames;
  state.counters["fps"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
  state.counters["allocs_per_frame"] = static_cast<double>(allocations) / frames;
  state.counters["new_framebuffers"] =
      static_cast<double>(cache.createdFramebufferCount() - createdBefore);

  source->removeAllTargets();
  group->removeAllTargets();
  exposure->removeAllTargets();
  runSynchronouslyOnVideoProcessingQueue([&] { cache.purgeAllUnassignedFramebuffers(); });
}

void BM_LowLightChainActive(benchmark::State& state) {
  runChain(state, true);
}
void BM_LowLightChainNeutral(benchmark::State& state) {
  runChain(state, false);
}

void BM_LowLightChainFilterByFilter(benchmark::State& state) {
  runChain(state, true, false);
}

// The threads the processor back end draws with: UMBRIX_THREADS, else every core.
unsigned chainThreads() {
  return platform::threadLimitFromEnvironment();
}

struct BandCopy {
  const std::uint8_t* in;
  std::uint8_t* out;
  std::size_t bytesPerBand, bytes;
  static void run(void* context, int band) {
    auto* c = static_cast<BandCopy*>(context);
    const std::size_t begin = c->bytesPerBand * static_cast<std::size_t>(band);
    if (begin < c->bytes)
      std::memcpy(c->out + begin, c->in + begin, std::min(c->bytesPerBand, c->bytes - begin));
  }
};

// One read and one write of the whole frame: the least any pass over it costs. Copied in bands
// on the same threads, and in as many bands, as the chain draws with (the shared concurrent
// queue); range(2) = 1 copies on the calling thread alone.
void BM_FrameReadWrite(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const unsigned threads = state.range(2) == 1 ? 1u : chainThreads();
  std::vector<std::uint8_t> in = testPicture(width, height), out(in.size());
  const int bands = threads == 1 ? 1 : static_cast<int>(std::min<long>(threads * 4, height));
  BandCopy copy{in.data(), out.data(), (in.size() + bands - 1) / bands, in.size()};
  const double before = wallSeconds();
  for (auto _ : state) {
    platform::ConcurrentQueue::shared().apply(bands, threads, &BandCopy::run, &copy);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  results()[{threads == 1 ? "read+write, one thread" : "read+write", width}] =
      (wallSeconds() - before) * 1000.0 / static_cast<double>(state.iterations());
  state.SetLabel(std::to_string(threads) + (threads == 1 ? " thread" : " threads"));
}

// FFmpeg's filter graph doing the same five operations on the same frames: saturation and
// gamma (eq), the green tint (colorchannelmixer), the 1.5x zoom about the centre (bilinear
// scale, then crop) and the exposure gain (lutrgb), on every thread.
void BM_FFmpegFilterGraph(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  std::vector<std::uint8_t> pixels = testPicture(width, height);
  AVFilterGraph* graph = avfilter_graph_alloc();
  AVFilterContext* source = nullptr;
  AVFilterContext* sink = nullptr;
  char args[256];
  std::snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=1/30:pixel_aspect=1/1",
                width, height, int(AV_PIX_FMT_RGBA));
  bool ok = avfilter_graph_create_filter(&source, avfilter_get_by_name("buffer"), "in", args,
                                         nullptr, graph) >= 0 &&
            avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "out", nullptr,
                                         nullptr, graph) >= 0;
  char description[512];
  std::snprintf(description, sizeof description,
                "eq=saturation=0.5:gamma=0.7,"
                "colorchannelmixer=rr=0.5:rg=0.5:gg=1:bb=0.5:bg=0.5,"
                "scale=w=%d:h=%d:flags=bilinear,crop=%d:%d,"
                "lutrgb=r='clipval*2':g='clipval*2':b='clipval*2',format=rgba",
                width * 3 / 2, height * 3 / 2, width, height);
  AVFilterInOut* outputs = avfilter_inout_alloc();
  AVFilterInOut* inputs = avfilter_inout_alloc();
  outputs->name = av_strdup("in");
  outputs->filter_ctx = source;
  inputs->name = av_strdup("out");
  inputs->filter_ctx = sink;
  ok = ok && avfilter_graph_parse_ptr(graph, description, &inputs, &outputs, nullptr) >= 0 &&
       avfilter_graph_config(graph, nullptr) >= 0;
  avfilter_inout_free(&inputs);
  avfilter_inout_free(&outputs);
  if (!ok) {
    state.SkipWithError("the FFmpeg filter graph could not be built");
    avfilter_graph_free(&graph);
    return;
  }
  AVFrame* in = av_frame_alloc();
  AVFrame* out = av_frame_alloc();
  long long frame = 0;
  const double before = wallSeconds();
  for (auto _ : state) {
    in->format = AV_PIX_FMT_RGBA;
    in->width = width;
    in->height = height;
    av_frame_get_buffer(in, 0);
    for (int y = 0; y < height; ++y) {
      std::memcpy(in->data[0] + std::size_t(y) * in->linesize[0],
                  &pixels[std::size_t(y) * width * 4], std::size_t(width) * 4);
    }
    in->pts = frame++;
    if (av_buffersrc_add_frame(source, in) < 0 || av_buffersink_get_frame(sink, out) < 0) {
      state.SkipWithError("the FFmpeg filter graph failed on a frame");
      break;
    }
    av_frame_unref(out);
  }
  results()[{"FFmpeg", width}] =
      (wallSeconds() - before) * 1000.0 / static_cast<double>(std::max<long long>(1, frame));
  av_frame_free(&in);
  av_frame_free(&out);
  avfilter_graph_free(&graph);
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Args({1280, 720})->Args({1920, 1080})->Args({3840, 2160});
  b->ArgNames({"w", "h"})->UseRealTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_LowLightChainActive)->Apply(sizes);
BENCHMARK(BM_LowLightChainNeutral)->Apply(sizes);
BENCHMARK(BM_LowLightChainFilterByFilter)->Apply(sizes);
BENCHMARK(BM_FrameReadWrite)->Apply([](benchmark::internal::Benchmark* b) {
  for (long threads : {0L, 1L}) {
    for (auto [w, h] : {std::pair{1280L, 720L}, {1920L, 1080L}, {3840L, 2160L}})
      b->Args({w, h, threads});
  }
  b->ArgNames({"w", "h", "one_thread"})->UseRealTime()->Unit(benchmark::kMillisecond);
});
BENCHMARK(BM_FFmpegFilterGraph)->Apply(sizes);

// Runs the benchmarks, then prints the ratios between contenders measured in this same run.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& r = results();
  for (long width : {1280L, 1920L, 3840L}) {
    auto find = [&](const char* name) {
      auto it = r.find({name, width});
      return it == r.end() ? 0.0 : it->second;
    };
    const double fused = find("one pass"), byFilter = find("filter by filter"),
                 copy = find("read+write"), copyOne = find("read+write, one thread"),
                 ffmpeg = find("FFmpeg");
    if (fused <= 0) continue;
    std::printf("width %ld, all five filters active: one pass %.2f ms/frame", width, fused);
    if (ffmpeg > 0)
      std::printf(", %.1fx the FFmpeg filter graph (%.2f ms)", ffmpeg / fused, ffmpeg);
    if (copy > 0) {
      std::printf(", %.1fx one read+write of the frame on the chain's %u threads (%.2f ms)",
                  fused / copy, chainThreads(), copy);
    }
    if (copyOne > 0) std::printf(", %.1fx on one thread (%.2f ms)", fused / copyOne, copyOne);
    if (byFilter > 0) std::printf(", %.1fx filter by filter (%.2f ms)", byFilter / fused, byFilter);
    std::printf("\n");
  }
  return 0;
}
