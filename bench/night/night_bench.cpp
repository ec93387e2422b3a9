// Night mode against the scene itself: a burst of 8 frames of the simulated sensor (about 64
// electrons at white a frame, the hand shaking 2 px, the moving object crossing), merged, and
// every result compared with the noiseless render of the same frame: PSNR of the sRGB-encoded
// picture, SSIM of its luma (FFmpeg's ssim: 8 x 8 windows every 4 pixels), PSNR inside the
// region the object crossed, time per stage, the merge's peak memory, and each goal met or not.
// Peers: FFmpeg's nlmeans on the reference frame and OpenCV's fastNlMeansDenoisingColoredMulti
// on the burst, each on two threads like ours.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "night/burst_merger.h"
#include "night/denoise.h"
#include "platform/av/capture/capture_device.h"
#include "platform/av/capture/simulated_sensor.h"
#include "platform/image/image.h"
#include "platform/image/image_codec.h"

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

#ifdef UMBRIX_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/photo.hpp>
#endif

// The bytes the process holds on the heap now and at most since the last reset.
namespace {
// liveBytes follows the heap bytes held through the replaced operators below. peakBytes only ever
// rises to a higher liveBytes, and run() sets it back to a baseline just before the merge, so the
// peak reflects what the merge adds.
std::atomic<long long> liveBytes{0}, peakBytes{0};
// Adds delta to the live count, then raises the peak. If another thread stores a higher peak
// first, compare_exchange_weak reloads peak and the loop ends once now no longer exceeds it.
// Spurious failures just retry.
void counted(long long delta) {
  const long long now = liveBytes.fetch_add(delta) + delta;
  long long peak = peakBytes.load();
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
}
}  // namespace

// Each block gets a 16-byte header in front, holding the requested size, so delete can subtract
// exactly what was added. An offset of 16 keeps the returned pointer at malloc's alignment, up to
// 16 bytes.
void* operator new(std::size_t size) {
  void* p = std::malloc(size + 16);
  if (!p) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = size;
  counted(static_cast<long long>(size));
  return static_cast<char*>(p) + 16;
}
// Steps back to the header written by operator new, subtracts the size stored there and frees the
// malloc'd base. Null must be a no-op, as the language requires.
void operator delete(void* p) noexcept {
  if (!p) return;
  char* base = static_cast<char*>(p) - 16;
  counted(-static_cast<long long>(*reinterpret_cast<std::size_t*>(base)));
  std::free(base);
}
// Ignores the size argument and relies on the header, so sized and unsized deletes subtract the
// same amount.
void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}

using namespace platform;
using namespace umbrix::night;

namespace {

// The burst length: frames rendered, merged, and handed to OpenCV's multi-frame denoiser.
constexpr int kFrames = 8;
// Each frame's exposure time and also the spacing between frame times (15 a second). Together with
// the sensor's photon flux it sets the light level.
constexpr double kFrameSeconds = 1.0 / 15;
constexpr float kISO = 1600;
constexpr double kElectronsAtWhite = 64;
constexpr double kStart = 1.5;  // the moving object is then inside the picture
constexpr unsigned kThreads = 2;

// Monotonic seconds as a double. Only differences are ever used, so the clock's epoch does not
// matter.
double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// An 8-bit RGB picture (three bytes a pixel).
struct Rgb8 {
  int width = 0, height = 0;
  std::vector<std::uint8_t> pixels;
};

// Drops alpha and swaps bytes 0 and 2, so a BGRA pixel (10, 20, 30, 255) becomes RGB (30, 20, 10).
// Rows are found through bytesPerRow, so any row padding is skipped.
Rgb8 fromBGRA(const MediaPixelBuffer& b) {
  Rgb8 out{b.width(), b.height(),
           std::vector<std::uint8_t>(std::size_t(b.width()) * b.height() * 3)};
  for (int y = 0; y < b.height(); ++y) {
    const std::uint8_t* row = b.baseAddress() + std::size_t(y) * b.bytesPerRow();
    for (int x = 0; x < b.width(); ++x) {
      std::uint8_t* o = &out.pixels[(std::size_t(y) * b.width() + x) * 3];
      o[0] = row[4 * x + 2], o[1] = row[4 * x + 1], o[2] = row[4 * x];
    }
  }
  return out;
}

// Every picture compared below goes through this same encodeFrame path, so the encoding itself
// adds no difference between contenders.
Rgb8 encoded(const MergedImage& image) {
  return fromBGRA(*encodeFrame(image, PixelFormatType::BGRA32, 1.f, kThreads));
}

// A half-open box, x0 <= x < x1 and y0 <= y < y1, as psnr walks it.
struct Region {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// Averages the squared error over all three channels of the region, which defaults to the whole
// picture; both pictures must share one width. Example: an MSE of 65.025 gives 10 log10(65025 /
// 65.025) = 30 dB. Identical pixels give the 99 dB cap. An empty region leaves n at 0, and max(1,
// n) then also yields 99.
double psnr(const Rgb8& a, const Rgb8& b, std::optional<Region> region = std::nullopt) {
  const Region r = region.value_or(Region{0, 0, a.width, a.height});
  double sum = 0;
  long n = 0;
  for (int y = r.y0; y < r.y1; ++y) {
    for (int x = r.x0; x < r.x1; ++x) {
      for (int c = 0; c < 3; ++c) {
        const std::size_t i = (std::size_t(y) * a.width + x) * 3 + c;
        const double d = double(a.pixels[i]) - b.pixels[i];
        sum += d * d;
        ++n;
      }
    }
  }
  const double mse = sum / std::max(1L, n);
  return mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99;
}

// Weights 0.299, 0.587 and 0.114, kept unrounded as doubles.
std::vector<double> lumaOf(const Rgb8& a) {
  std::vector<double> l(std::size_t(a.width) * a.height);
  for (std::size_t i = 0; i < l.size(); ++i)
    l[i] = 0.299 * a.pixels[3 * i] + 0.587 * a.pixels[3 * i + 1] + 0.114 * a.pixels[3 * i + 2];
  return l;
}

// SSIM as FFmpeg's ssim filter computes it: sums over 4 x 4 blocks, each 8 x 8 window of
// four blocks every 4 pixels.
double ssim(const Rgb8& a, const Rgb8& b) {
  // bw and bh truncate, so columns or rows past the last full 4-pixel block are ignored. At 1920 x
  // 1080 that is 480 x 270 blocks.
  const std::vector<double> la = lumaOf(a), lb = lumaOf(b);
  const int bw = a.width / 4, bh = a.height / 4;
  struct Sums {
    double s1 = 0, s2 = 0, ss = 0, s12 = 0;
  };
  std::vector<Sums> blocks(std::size_t(bw) * bh);
  for (int by = 0; by < bh; ++by) {
    for (int bx = 0; bx < bw; ++bx) {
      Sums s;
      for (int y = 4 * by; y < 4 * by + 4; ++y) {
        for (int x = 4 * bx; x < 4 * bx + 4; ++x) {
          const double p = la[std::size_t(y) * a.width + x], q = lb[std::size_t(y) * a.width + x];
          s.s1 += p, s.s2 += q, s.ss += p * p + q * q, s.s12 += p * q;
        }
      }
      blocks[std::size_t(by) * bw + bx] = s;
    }
  }
  // The sums are not divided by the window's 64 pixels. So vars is 64 squared times the sum of
  // both variances, covar is 64 squared times the covariance, and c1 and c2 carry the 0.01 and
  // 0.03 terms scaled to match.
  const double c1 = 0.01 * 0.01 * 255 * 255 * 64, c2 = 0.03 * 0.03 * 255 * 255 * 64 * 63;
  double total = 0;
  long n = 0;
  // Windows start at every block and span 2 x 2 blocks, giving (bw - 1)(bh - 1) windows: 479 x 269
  // at 1920 x 1080. A picture under 8 pixels on a side has no windows, and max(1, n) then returns
  // 0.
  for (int by = 0; by + 1 < bh; ++by) {
    for (int bx = 0; bx + 1 < bw; ++bx) {
      Sums s;
      for (int j = 0; j < 2; ++j) {
        for (int i = 0; i < 2; ++i) {
          const Sums& b2 = blocks[std::size_t(by + j) * bw + bx + i];
          s.s1 += b2.s1, s.s2 += b2.s2, s.ss += b2.ss, s.s12 += b2.s12;
        }
      }
      const double fs1 = s.s1, fs2 = s.s2, vars = s.ss * 64 - fs1 * fs1 - fs2 * fs2,
                   covar = s.s12 * 64 - fs1 * fs2;
      total +=
          (2 * fs1 * fs2 + c1) * (2 * covar + c2) / ((fs1 * fs1 + fs2 * fs2 + c1) * (vars + c2));
      ++n;
    }
  }
  return total / std::max(1L, n);
}

// FFmpeg's nlmeans on one picture; the seconds it took in `seconds`.
std::optional<Rgb8> ffmpegNlmeans(const Rgb8& in, double& seconds) {
  // Builds buffer -> nlmeans -> format=gbrp -> buffersink for planar GBR at the picture's size.
  // nb_threads is set before the graph is configured. Any failing step leaves the result empty.
  AVFilterGraph* graph = avfilter_graph_alloc();
  graph->nb_threads = int(kThreads);
  AVFilterContext *source = nullptr, *sink = nullptr;
  char args[256];
  // The pixel format is passed as its enum's integer value.
  std::snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=1/30:pixel_aspect=1/1",
                in.width, in.height, int(AV_PIX_FMT_GBRP));
  bool ok = avfilter_graph_create_filter(&source, avfilter_get_by_name("buffer"), "in", args,
                                         nullptr, graph) >= 0 &&
            avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "out", nullptr,
                                         nullptr, graph) >= 0;
  // outputs names the source's open pad "in" and inputs names the sink's pad "out", so parse_ptr
  // links the parsed chain between them. Both lists are freed after parsing, whether or not it
  // succeeded.
  AVFilterInOut* outputs = avfilter_inout_alloc();
  AVFilterInOut* inputs = avfilter_inout_alloc();
  outputs->name = av_strdup("in");
  outputs->filter_ctx = source;
  inputs->name = av_strdup("out");
  inputs->filter_ctx = sink;
  ok = ok &&
       avfilter_graph_parse_ptr(graph, "nlmeans=s=15:p=7:r=15,format=gbrp", &inputs, &outputs,
                                nullptr) >= 0 &&
       avfilter_graph_config(graph, nullptr) >= 0;
  avfilter_inout_free(&inputs);
  avfilter_inout_free(&outputs);
  std::optional<Rgb8> result;
  if (ok) {
    AVFrame* frame = av_frame_alloc();
    AVFrame* out = av_frame_alloc();
    frame->format = AV_PIX_FMT_GBRP;
    frame->width = in.width;
    frame->height = in.height;
    // Planes may be padded, so every row is addressed through linesize rather than the width.
    av_frame_get_buffer(frame, 0);
    // GBRP: planes green, blue, red.
    const int planeOf[3] = {2, 0, 1};
    for (int y = 0; y < in.height; ++y) {
      for (int x = 0; x < in.width; ++x) {
        for (int c = 0; c < 3; ++c)
          frame->data[planeOf[c]][std::size_t(y) * frame->linesize[planeOf[c]] + x] =
              in.pixels[(std::size_t(y) * in.width + x) * 3 + c];
      }
    }
    frame->pts = 0;
    // The timing covers only pushing, flushing and fetching the frame, not the copies in and out.
    const double start = now();
    // The null frame marks end of stream, so the graph flushes before the sink is read.
    if (av_buffersrc_add_frame(source, frame) >= 0 &&
        av_buffersrc_add_frame(source, nullptr) >= 0 && av_buffersink_get_frame(sink, out) >= 0) {
      seconds = now() - start;
      Rgb8 r{in.width, in.height, std::vector<std::uint8_t>(in.pixels.size())};
      for (int y = 0; y < in.height; ++y) {
        for (int x = 0; x < in.width; ++x) {
          for (int c = 0; c < 3; ++c)
            r.pixels[(std::size_t(y) * in.width + x) * 3 + c] =
                out->data[planeOf[c]][std::size_t(y) * out->linesize[planeOf[c]] + x];
        }
      }
      result = std::move(r);
    }
    av_frame_free(&frame);
    av_frame_free(&out);
  }
  avfilter_graph_free(&graph);
  return result;
}

#ifdef UMBRIX_BENCH_OPENCV
// fastNlMeansDenoisingColoredMulti denoises frame index using a temporal window of 5 frames
// centred on it, with h and hColor 25. Each Mat is freshly allocated, hence continuous, so one
// memcpy fills it.
std::optional<Rgb8> opencvMulti(const std::vector<Rgb8>& burst, int index, double& seconds) {
  cv::setNumThreads(int(kThreads));
  std::vector<cv::Mat> frames;
  for (const Rgb8& f : burst) {
    cv::Mat m(f.height, f.width, CV_8UC3);
    std::memcpy(m.data, f.pixels.data(), f.pixels.size());
    frames.push_back(m);
  }
  cv::Mat out;
  const double start = now();
  cv::fastNlMeansDenoisingColoredMulti(frames, out, index, 5, 25, 25);
  seconds = now() - start;
  Rgb8 r{burst[0].width, burst[0].height, std::vector<std::uint8_t>(burst[0].pixels.size())};
  std::memcpy(r.pixels.data(), out.data, r.pixels.size());
  return r;
}
#endif

void goal(const char* what, bool met) {
  std::printf("  goal %-62s %s\n", what, met ? "MET" : "NOT MET");
}

// Renders a noisy burst and a noiseless twin of it, merges and denoises with our pipeline, runs
// the peers, then prints the metrics and goals. Peak memory is read from the counting operators
// above.
void run(int width, int height) {
  std::printf(
      "\nNight mode, %d frames at %dx%d, about %.0f electrons at white a frame, shake 2 px, "
      "the moving object on, %u threads\n",
      kFrames, width, height, kElectronsAtWhite, kThreads);
  // The quiet copy differs only in noise, so the clean sensor renders the same scene, shake and
  // object positions as the noisy one.
  SimulationOptions options;
  options.pan = false;
  options.shakePixels = 2;
  options.movingObject = true;
  SimulationOptions quiet = options;
  quiet.noise = false;
  const SensorTraits traits = SimulatedCamera::defaultSensorTraits(CaptureDevicePosition::Back);
  // Chosen so that photonFlux x light x kFrameSeconds comes to 64 electrons at white.
  const double light = kElectronsAtWhite / (traits.photonFlux * kFrameSeconds);
  const SimulatedSensor noisy(traits, 9, light, options), clean(traits, 9, light, quiet);
  const SensorExposure exposure{kFrameSeconds, kISO, false};
  const NoiseModel model = noisy.noiseModel(exposure);

  std::vector<BurstFrame> frames;
  for (int i = 0; i < kFrames; ++i) {
    BurstFrame f;
    f.pixels = MediaPixelBuffer::make(width, height, PixelFormatType::LinearRGB16);
    // Frame i is rendered at kStart + i / 15 s with seed i + 1. truthOf uses the same time and
    // seed, so frame i's truth matches it.
    noisy.render(*f.pixels, kStart + i * kFrameSeconds, exposure, std::uint64_t(i) + 1);
    f.exposure = exposure, f.noise = model, f.index = i, f.time = i * kFrameSeconds;
    frames.push_back(std::move(f));
  }
  const auto truthOf = [&](int i) {
    auto b = MediaPixelBuffer::make(width, height, PixelFormatType::LinearRGB16);
    clean.render(*b, kStart + i * kFrameSeconds, exposure, std::uint64_t(i) + 1);
    return encoded(*linearImage(*b, model));
  };
  // Starts inverted (x0 = width, x1 = 0), so the first box replaces every bound. If no frame shows
  // the object, the region stays empty and its PSNR is 99.
  Region crossed{width, height, 0, 0};
  for (int i = 0; i < kFrames; ++i) {
    if (const auto box = clean.movingObjectBox(width, height, SensorUp::Top,
                                               kStart + i * kFrameSeconds, std::uint64_t(i) + 1)) {
      crossed.x0 = std::min(crossed.x0, int(box->minX()));
      crossed.y0 = std::min(crossed.y0, int(box->minY()));
      crossed.x1 = std::max(crossed.x1, int(box->maxX()));
      crossed.y1 = std::max(crossed.y1, int(box->maxY()));
    }
  }
  const std::size_t frameBytes = frames[0].pixels->bytesPerRow() * std::size_t(height);

  // Ours, frame by frame as they would come; the last frame's merge counts towards the wait.
  MergeOptions mergeOptions;
  mergeOptions.threads = kThreads;
  BurstMerger merger(mergeOptions);
  // From here on, peakBytes counts only what the merge allocates above this baseline.
  const long long baseline = liveBytes.load();
  peakBytes = baseline;
  double perFrame = 0, lastFrame = 0;
  for (int i = 0; i < kFrames; ++i) {
    const double start = now();
    // Each add is timed separately. The sum feeds the per-frame stage time, and the last add
    // counts toward the wait for the JPEG.
    if (!merger.add(frames[std::size_t(i)])) std::abort();
    const double took = now() - start;
    perFrame += took;
    if (i == kFrames - 1) lastFrame = took;
  }
  double t = now();
  auto merged = merger.finish();
  const double finishSeconds = now() - t;
  // The frames the merger holds at once while choosing the reference (three, and the one
  // arriving) belong to the source in this program: counted here as well.
  const double peakMB =
      double(peakBytes.load() - baseline + 4 * (long long)frameBytes) / (1024.0 * 1024.0);
  // The merger's chosen reference frame: its clean render is the truth for every result except
  // OpenCV's.
  const int ref = merged->reference;
  const Rgb8 truth = truthOf(ref);
  // Captured before denoise, which the code below relies on to change merged->image in place.
  const Rgb8 mergeOnly = encoded(merged->image);
  t = now();
  DenoiseOptions denoiseOptions;
  denoiseOptions.threads = kThreads;
  denoise(merged->image, denoiseOptions);
  const double denoiseSeconds = now() - t;
  t = now();
  auto bgra = encodeFrame(merged->image, PixelFormatType::BGRA32, 1.f, kThreads);
  const double encodeSeconds = now() - t;
  const Rgb8 ours = fromBGRA(*bgra);
  // Repacks the result as opaque RGBA for Image::make, then encodes a JPEG at quality 0.8.
  std::vector<std::uint8_t> rgba(std::size_t(width) * height * 4);
  for (std::size_t i = 0; i < rgba.size() / 4; ++i) {
    rgba[4 * i] = ours.pixels[3 * i], rgba[4 * i + 1] = ours.pixels[3 * i + 1];
    rgba[4 * i + 2] = ours.pixels[3 * i + 2], rgba[4 * i + 3] = 255;
  }
  t = now();
  const std::string jpeg = encodeJPEG(*Image::make(width, height, std::move(rgba)), 0.8, kThreads);
  const double jpegSeconds = now() - t;
  // wait runs from the last frame's add through the JPEG. oursSeconds counts every add but leaves
  // out the JPEG, since the peers only produce pixels.
  const double wait = lastFrame + finishSeconds + denoiseSeconds + encodeSeconds + jpegSeconds;
  const double oursSeconds = perFrame + finishSeconds + denoiseSeconds + encodeSeconds;

  // The plain mean of the aligned frames: the same merge, nothing left out.
  MergeOptions plainOptions = mergeOptions;
  // Per the comment above, a zHigh of 1e30 keeps every frame in the mean.
  plainOptions.zHigh = 1e30f;
  BurstMerger plain(plainOptions);
  for (const auto& f : frames) {
    if (!plain.add(f)) std::abort();
  }
  const Rgb8 mean = encoded(plain.finish()->image);

  // The noisy reference and burst go through the same linearImage and encoded path as the truth.
  const Rgb8 reference = encoded(*linearImage(*frames[std::size_t(ref)].pixels, model));
  std::vector<Rgb8> burst;
  for (const auto& f : frames) burst.push_back(encoded(*linearImage(*f.pixels, model)));

  double nlmeansSeconds = 0;
  const auto nlmeans = ffmpegNlmeans(reference, nlmeansSeconds);
  std::optional<Rgb8> multi;
  double multiSeconds = 0;
  // The 5-frame window must fit inside the burst, so the index is kept between 2 and kFrames - 3.
  // A ref of 0 becomes 2, and a ref of 7 becomes 5.
  int multiIndex = std::clamp(ref, 2, kFrames - 3);
  // OpenCV denoises multiIndex, which may differ from ref, so its truth is that frame's clean
  // render.
  std::optional<Rgb8> multiTruth;
#ifdef UMBRIX_BENCH_OPENCV
  multi = opencvMulti(burst, multiIndex, multiSeconds);
  multiTruth = truthOf(multiIndex);
#endif

  std::printf(
      "  reference frame: %d (the sharpest of the first three); frames merged %d, left out %zu\n",
      ref, merged->merged, merged->rejected.size());
  std::printf("  %-44s %9s %8s %12s %10s\n", "", "PSNR dB", "SSIM", "ghost PSNR", "seconds");
  // Prints whole-picture PSNR, luma SSIM and PSNR inside the crossed region against the given
  // truth.
  const auto line = [&](const char* name, const Rgb8& picture, const Rgb8& against,
                        double seconds) {
    std::printf("  %-44s %9.2f %8.4f %12.2f %10.3f\n", name, psnr(picture, against),
                ssim(picture, against), psnr(picture, against, crossed), seconds);
  };
  line("reference frame alone", reference, truth, 0);
  line("plain mean of the aligned frames", mean, truth, 0);
  line("our merge", mergeOnly, truth, perFrame + finishSeconds);
  line("our merge + denoise", ours, truth, oursSeconds);
  if (nlmeans)
    line("FFmpeg nlmeans s=15:p=7:r=15 (reference frame)", *nlmeans, truth, nlmeansSeconds);
  else
    std::printf("  FFmpeg nlmeans: the filter graph failed\n");
  if (multi) {
    char name[96];
    std::snprintf(name, sizeof name, "OpenCV NlMeansColoredMulti w=5 h=25 (frame %d)", multiIndex);
    line(name, *multi, *multiTruth, multiSeconds);
  } else {
    std::printf("  OpenCV fastNlMeansDenoisingColoredMulti: not built (libopencv-dev missing)\n");
  }
  std::printf(
      "  stages: align + merge %.3f s a frame, finish %.3f s, denoise %.3f s, encode %.3f s, "
      "JPEG %.3f s (%zu bytes)\n",
      perFrame / kFrames, finishSeconds, denoiseSeconds, encodeSeconds, jpegSeconds, jpeg.size());
  std::printf("  from the last frame to the JPEG: %.3f s; peak memory of the merge: %.0f MB\n",
              wait, peakMB);

  const double gain = psnr(ours, truth) - psnr(reference, truth);
  // A failed nlmeans starts at -1e9, so any OpenCV result replaces it. Each peer is scored against
  // its own frame's truth.
  double bestPeer = nlmeans ? psnr(*nlmeans, truth) : -1e9, bestPeerSeconds = nlmeansSeconds;
  if (multi && psnr(*multi, *multiTruth) > bestPeer)
    bestPeer = psnr(*multi, *multiTruth), bestPeerSeconds = multiSeconds;
  char text[128];
  std::snprintf(text, sizeof text, "gain over the reference frame >= +9 dB (%+.2f dB)", gain);
  goal(text, gain >= 9);
  std::snprintf(text, sizeof text, ">= +2.5 dB over the best peer (%+.2f dB)",
                psnr(ours, truth) - bestPeer);
  goal(text, psnr(ours, truth) - bestPeer >= 2.5);
  // max(1e-9, ...) keeps the ratio finite if our time rounds to zero.
  std::snprintf(text, sizeof text, ">= 10x faster than the best peer (%.1fx)",
                bestPeerSeconds / std::max(1e-9, oursSeconds));
  goal(text, bestPeerSeconds >= 10 * oursSeconds);
  // The same region PSNR for both pictures, so a positive value means less ghosting than the
  // single reference frame.
  const double ghost = psnr(ours, truth, crossed) - psnr(reference, truth, crossed);
  std::snprintf(text, sizeof text, "ghost region >= reference + 3 dB (%+.2f dB)", ghost);
  goal(text, ghost >= 3);
  // 4032 x 3024 = 12,192,768 pixels takes the 3 s limit and the memory goal. 1920 x 1080 =
  // 2,073,600 gets 0.5 s and no memory goal.
  const bool big = width * height > 4000000;
  std::snprintf(text, sizeof text, "last frame to JPEG <= %.1f s (%.3f s)", big ? 3.0 : 0.5, wait);
  goal(text, wait <= (big ? 3.0 : 0.5));
  if (big) {
    std::snprintf(text, sizeof text, "peak memory of the merge <= 600 MB (%.0f MB)", peakMB);
    goal(text, peakMB <= 600);
  }
}

}  // namespace

// The filter's value is used as a case-insensitive regex. "--benchmark_filter=Night" runs, while
// "NONE" returns at once.
int main(int argc, char** argv) {
  // scripts/bench passes Google Benchmark's options on: a filter that does not match "night"
  // (--benchmark_filter=NONE builds the programs without timing them) skips the run.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i], key = "--benchmark_filter=";
    if (arg.rfind(key, 0) == 0 &&
        !std::regex_search("night", std::regex(arg.substr(key.size()), std::regex::icase)))
      return 0;
  }
  run(1920, 1080);
  // Setting the variable skips the 4032 x 3024 run.
  if (!std::getenv("UMBRIX_BENCH_NIGHT_SMALL")) run(4032, 3024);
  return 0;
}
