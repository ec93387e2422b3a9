// The temporal denoiser on 60 frames of the simulated sensor's dark room at 1920x1080 (ISO 1600,
// about 64 electrons at white per frame, the slow pan and the moving box on), against FFmpeg's
// temporal filters atadenoise and hqdn3d (their defaults and one stronger setting each) on the
// same frames. For frames 10 to 60 it prints each filter's PSNR against the noise-free render
// of every frame (the whole picture, and inside the moving box, where a trail would show) and
// its time per frame, then whether the goals are met.
//
//   umbrix_bench_denoise [frames] [--benchmark_filter=REGEX]   (scripts/bench runs it)

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/frame.h>
}

#include "allocation_counter.h"
#include "denoise/temporal_denoiser.h"
#include "platform/av/capture/simulated_sensor.h"
#include "platform/base/dispatch.h"

using platform::MediaPixelBuffer;
using platform::MediaPixelBufferPtr;

namespace {

// Frames before index 10 still pass through every filter, so each one has history, but they are
// left out of the error and the timing. With the default 60 frames, frames 10 to 59 are measured:
// 50 frames.
constexpr int kWidth = 1920, kHeight = 1080, kFirstMeasured = 10;

// Wall time on the monotonic clock. It is used for the all-threads runs, because work done on
// other threads does not show in the calling thread's processor time.
double wallSeconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// On one thread the time is the calling thread's processor time, which other programs on a
// busy machine do not stretch; on all threads it is the wall clock's.
double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Planar 4:2:0 samples of one frame: Y, then Cb, then Cr.
struct Planes {
  // Each plane is tightly packed (row stride equals plane width), so sample (x, y) is at y * width
  // + x. Y is 1920x1080; Cb and Cr are 960x540 each.
  std::vector<std::uint8_t> y, cb, cr;
};

// Copies row by row because the buffer's bytesPerRow may be wider than the picture. The bi-planar
// chroma plane interleaves Cb (even bytes) and Cr (odd bytes); they are split here into the
// separate planes that FFmpeg's yuvj420p input and the error sums expect.
Planes planesOf(const MediaPixelBuffer& b) {
  Planes p;
  const int w = b.width(), h = b.height(), cw = b.widthOfPlane(1), ch = b.heightOfPlane(1);
  p.y.resize(std::size_t(w) * h);
  p.cb.resize(std::size_t(cw) * ch);
  p.cr.resize(std::size_t(cw) * ch);
  for (int y = 0; y < h; ++y) {
    std::memcpy(&p.y[std::size_t(y) * w], b.baseAddressOfPlane(0) + y * b.bytesPerRowOfPlane(0),
                std::size_t(w));
  }
  for (int y = 0; y < ch; ++y) {
    const std::uint8_t* row = b.baseAddressOfPlane(1) + y * b.bytesPerRowOfPlane(1);
    for (int x = 0; x < cw; ++x) {
      p.cb[std::size_t(y) * cw + x] = row[2 * x];
      p.cr[std::size_t(y) * cw + x] = row[2 * x + 1];
    }
  }
  return p;
}

// Half-open rectangle in luma pixels (x1 and y1 are exclusive). The default all-zero box holds no
// sample, so a frame without a moving object adds nothing inside.
struct Box {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// Squared error sums and sample counts, over the whole frame and inside the box.
struct Error {
  double whole = 0, inside = 0;
  double wholeCount = 0, insideCount = 0;
  // Expects both frames to be kWidth x kHeight. Every sample counts toward the whole-picture
  // figure; only samples inside the box count toward the inside figure.
  void add(const Planes& a, const Planes& truth, const Box& box) {
    auto plane = [&](const std::vector<std::uint8_t>& p, const std::vector<std::uint8_t>& q, int w,
                     int h, int scale) {
      for (int y = 0; y < h; ++y) {
        // The box is scaled to chroma with its start rounded down and its end rounded up, so a
        // chroma sample partly covered by the box counts. Example: x0 = 101, x1 = 203 gives chroma
        // columns 50 up to (203 + 1) / 2 = 102, exclusive.
        const bool rowIn = y >= box.y0 / scale && y < (box.y1 + scale - 1) / scale;
        for (int x = 0; x < w; ++x) {
          const double d = double(p[std::size_t(y) * w + x]) - q[std::size_t(y) * w + x];
          whole += d * d;
          if (rowIn && x >= box.x0 / scale && x < (box.x1 + scale - 1) / scale) {
            inside += d * d;
            insideCount += 1;
          }
        }
      }
      // Per frame this adds 1920 * 1080 + 2 * 960 * 540 = 3,110,400 samples to the whole count.
      wholeCount += double(w) * h;
    };
    plane(a.y, truth.y, kWidth, kHeight, 1);
    plane(a.cb, truth.cb, kWidth / 2, kHeight / 2, 2);
    plane(a.cr, truth.cr, kWidth / 2, kHeight / 2, 2);
  }
  // PSNR from the mean squared error: 10 log10(255² * count / sum). Example: a mean error of 25
  // gives 10 log10(2601) ≈ 34.15 dB. With no samples or zero error it returns 99.
  static double psnr(double sum, double count) {
    return count > 0 && sum > 0 ? 10 * std::log10(255.0 * 255.0 * count / sum) : 99;
  }
  double wholePsnr() const { return psnr(whole, wholeCount); }
  double insidePsnr() const { return psnr(inside, insideCount); }
};

// noisy feeds our denoiser; noisyPlanes feeds FFmpeg and the unfiltered baseline; truth holds the
// noise-free planes of the same frames; boxes holds one box per frame; noise is the model handed
// to the denoiser.
struct Clip {
  std::vector<MediaPixelBufferPtr> noisy;
  std::vector<Planes> noisyPlanes, truth;
  std::vector<Box> boxes;
  platform::NoiseModel noise;
};

// Two sensors share traits, seed 21 and light, and differ only in noise. For each time and frame
// index, the clean render is therefore the same picture without its noise.
Clip renderClip(int frames) {
  platform::SensorTraits traits;
  traits.maxISO = 1600;
  platform::SimulationOptions noisy, clean;
  noisy.movingObject = clean.movingObject = true;
  clean.noise = false;
  platform::SensorExposure exposure;
  exposure.duration = 1.0 / 30;
  exposure.iso = 1600;
  // Light is chosen so that light * photonFlux * duration = 64. With duration 1/30, light is 1920
  // / photonFlux.
  const double light = 64 / (traits.photonFlux * exposure.duration);
  platform::SimulatedSensor sensor(traits, 21, light, noisy), truth(traits, 21, light, clean);
  Clip clip;
  clip.noise = sensor.noiseModel(exposure);
  // One clean buffer is reused because its planes are copied out at once. Each noisy frame is a
  // new buffer because the clip keeps it.
  auto clear =
      MediaPixelBuffer::make(kWidth, kHeight, platform::PixelFormatType::BiPlanar420FullRange);
  for (int i = 0; i < frames; ++i) {
    const double t = i / 30.0;
    auto frame =
        MediaPixelBuffer::make(kWidth, kHeight, platform::PixelFormatType::BiPlanar420FullRange);
    sensor.render(*frame, t, exposure, std::uint64_t(i));
    truth.render(*clear, t, exposure, std::uint64_t(i));
    clip.noisy.push_back(frame);
    clip.noisyPlanes.push_back(planesOf(*frame));
    clip.truth.push_back(planesOf(*clear));
    Box box;
    // The box is taken upright (Top) at the frame size. Truncation of the minimum and ceil of the
    // maximum make it cover every partly covered pixel. Frames where no box is returned keep the
    // empty box.
    if (auto r =
            sensor.movingObjectBox(kWidth, kHeight, platform::SensorUp::Top, t, std::uint64_t(i))) {
      box = {int(r->minX()), int(r->minY()), int(std::ceil(r->maxX())), int(std::ceil(r->maxY()))};
    }
    clip.boxes.push_back(box);
  }
  return clip;
}

struct Result {
  std::string name;
  Error error;
  double msOneThread = 0, msAllThreads = 0;
  // -1 means not measured; print then leaves out the allocations column.
  long long allocations = -1;
};

// The noisy frames scored against the truth form the baseline for every dB difference. Its times
// are zero.
Result unfiltered(const Clip& clip) {
  Result r{"unfiltered", {}, 0, 0, 0};
  for (std::size_t i = kFirstMeasured; i < clip.noisy.size(); ++i) {
    r.error.add(clip.noisyPlanes[i], clip.truth[i], clip.boxes[i]);
  }
  return r;
}

Result ours(const Clip& clip, const umbrix::denoise::DenoiserSettings& settings,
            const std::string& name) {
  Result r{name, {}, 0, 0, 0};
  // Two passes, each with a new denoiser so no history carries over. The limit 1 pass is timed by
  // thread processor time; the limit 0 pass is timed by the wall clock. Only the one-thread pass
  // adds to the error, so each frame is scored once.
  for (unsigned threads : {1u, 0u}) {
    umbrix::denoise::TemporalDenoiser denoiser(settings);
    denoiser.setThreadLimit(threads);
    double seconds = 0;
    long long allocations = 0;
    auto now = threads == 1 ? threadSeconds : wallSeconds;
    for (std::size_t i = 0; i < clip.noisy.size(); ++i) {
      const long long a0 = benchsupport::allocationCount();
      const double t0 = now();
      const MediaPixelBuffer* out = denoiser.process(*clip.noisy[i], clip.noise);
      const double t1 = now();
      const long long a1 = benchsupport::allocationCount();
      if (i < std::size_t(kFirstMeasured)) continue;
      seconds += t1 - t0;
      allocations += a1 - a0;
      // A frame for which process returns null adds no error.
      if (threads == 1 && out) r.error.add(planesOf(*out), clip.truth[i], clip.boxes[i]);
    }
    // Divides by the measured frame count, e.g. 60 - 10 = 50.
    const double ms = seconds * 1000 / double(clip.noisy.size() - kFirstMeasured);
    (threads == 1 ? r.msOneThread : r.msAllThreads) = ms;
    r.allocations = std::max(r.allocations, allocations);
  }
  return r;
}

// One FFmpeg filter over the clip on `threads` threads (0: FFmpeg's own choice); the
// output frames are matched to their inputs by time stamp (atadenoise holds a few back).
std::optional<Result> ffmpeg(const Clip& clip, const std::string& description, int threads,
                             bool measure, Result r) {
  // Graph: buffer source "in" -> the described filter -> format=yuvj420p -> buffersink "out".
  AVFilterGraph* graph = avfilter_graph_alloc();
  graph->nb_threads = threads;
  AVFilterContext *source = nullptr, *sink = nullptr;
  char args[256];
  // The source takes full-range planar 4:2:0 with time base 1/30, so a frame's pts is simply its
  // index.
  std::snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=1/30:pixel_aspect=1/1",
                kWidth, kHeight, int(AV_PIX_FMT_YUVJ420P));
  bool ok = avfilter_graph_create_filter(&source, avfilter_get_by_name("buffer"), "in", args,
                                         nullptr, graph) >= 0 &&
            avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "out", nullptr,
                                         nullptr, graph) >= 0;
  // outputs names the source's open output and inputs names the sink's open input; parsing links
  // the chain between them. The lists are freed whether or not parsing succeeded.
  AVFilterInOut* outputs = avfilter_inout_alloc();
  AVFilterInOut* inputs = avfilter_inout_alloc();
  outputs->name = av_strdup("in");
  outputs->filter_ctx = source;
  inputs->name = av_strdup("out");
  inputs->filter_ctx = sink;
  // The appended format makes the sink return the three-plane layout that collect copies from.
  const std::string chain = description + ",format=yuvj420p";
  ok = ok && avfilter_graph_parse_ptr(graph, chain.c_str(), &inputs, &outputs, nullptr) >= 0 &&
       avfilter_graph_config(graph, nullptr) >= 0;
  avfilter_inout_free(&inputs);
  avfilter_inout_free(&outputs);
  if (!ok) {
    avfilter_graph_free(&graph);
    return std::nullopt;
  }
  AVFrame* in = av_frame_alloc();
  AVFrame* out = av_frame_alloc();
  double seconds = 0;
  auto now = threads == 1 ? threadSeconds : wallSeconds;
  // The filtering happens as frames are asked for, so the time counts both ways.
  bool timing = false;
  auto collect = [&] {
    for (;;) {
      const double t0 = now();
      // Drains every frame the sink has ready; a negative result (none ready, or end of stream)
      // stops the loop.
      const int got = av_buffersink_get_frame(sink, out);
      if (timing) seconds += now() - t0;
      if (got < 0) break;
      // Because pts = index, an output delayed by the filter is still scored against its own truth
      // and box.
      const std::size_t i = std::size_t(out->pts);
      // The all-threads run passes measure = false, so its frames add no error a second time.
      if (measure && i >= std::size_t(kFirstMeasured) && i < clip.noisy.size()) {
        Planes p;
        auto plane = [&](int index, int w, int h, std::vector<std::uint8_t>& to) {
          to.resize(std::size_t(w) * h);
          for (int y = 0; y < h; ++y) {
            std::memcpy(&to[std::size_t(y) * w],
                        out->data[index] + std::size_t(y) * out->linesize[index], std::size_t(w));
          }
        };
        plane(0, kWidth, kHeight, p.y);
        plane(1, kWidth / 2, kHeight / 2, p.cb);
        plane(2, kWidth / 2, kHeight / 2, p.cr);
        r.error.add(p, clip.truth[i], clip.boxes[i]);
      }
      av_frame_unref(out);
    }
  };
  for (std::size_t i = 0; i < clip.noisy.size(); ++i) {
    in->format = AV_PIX_FMT_YUVJ420P;
    in->width = kWidth;
    in->height = kHeight;
    // New buffers are allocated per frame after the unref. Their linesize can exceed the width,
    // hence the row copies.
    av_frame_get_buffer(in, 0);
    const Planes& p = clip.noisyPlanes[i];
    for (int y = 0; y < kHeight; ++y) {
      std::memcpy(in->data[0] + std::size_t(y) * in->linesize[0], &p.y[std::size_t(y) * kWidth],
                  kWidth);
    }
    for (int y = 0; y < kHeight / 2; ++y) {
      std::memcpy(in->data[1] + std::size_t(y) * in->linesize[1],
                  &p.cb[std::size_t(y) * kWidth / 2], kWidth / 2);
      std::memcpy(in->data[2] + std::size_t(y) * in->linesize[2],
                  &p.cr[std::size_t(y) * kWidth / 2], kWidth / 2);
    }
    in->pts = std::int64_t(i);
    // Set before sending, so frames drained after a measured send are timed too.
    timing = i >= std::size_t(kFirstMeasured);
    const double t0 = now();
    const int sent = av_buffersrc_add_frame(source, in);
    const double t1 = now();
    if (i >= std::size_t(kFirstMeasured)) seconds += t1 - t0;
    av_frame_unref(in);
    if (sent < 0) break;
    collect();
  }
  // Sending null ends the stream, so filters that hold frames back release them; that final drain
  // is timed.
  timing = true;
  if (av_buffersrc_add_frame(source, nullptr) >= 0) collect();
  av_frame_free(&in);
  av_frame_free(&out);
  avfilter_graph_free(&graph);
  const double ms = seconds * 1000 / double(clip.noisy.size() - kFirstMeasured);
  (threads == 1 ? r.msOneThread : r.msAllThreads) = ms;
  return r;
}

// The one-thread result, with its error, is passed into the all-threads run, which adds only its
// time. Allocations stay -1. If either graph fails, nothing is returned.
std::optional<Result> ffmpegBoth(const Clip& clip, const std::string& name,
                                 const std::string& description) {
  Result r{name, {}, 0, 0, -1};
  auto one = ffmpeg(clip, description, 1, true, r);
  if (!one) return std::nullopt;
  auto all = ffmpeg(clip, description, 0, false, *one);
  return all;
}

// Columns: whole PSNR and its difference from base, moving-box PSNR and its difference, ms on one
// thread, ms on all threads, then allocations if measured.
void print(const Result& r, const Result& base) {
  std::printf("%-34s %7.2f dB (%+6.2f)  %7.2f dB (%+6.2f)  %7.2f ms  %7.2f ms", r.name.c_str(),
              r.error.wholePsnr(), r.error.wholePsnr() - base.error.wholePsnr(),
              r.error.insidePsnr(), r.error.insidePsnr() - base.error.insidePsnr(), r.msOneThread,
              r.msAllThreads);
  if (r.allocations >= 0) std::printf("  %lld", r.allocations);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 60;
  // Of Google Benchmark's options (scripts/bench passes them to every program) only the filter
  // counts here: the measurement runs when it matches "TemporalDenoiser" (--benchmark_filter=NONE
  // builds without measuring).
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const std::string filter = "--benchmark_filter=";
    // A prefix test: rfind at position 0 matches only at the start.
    if (arg.rfind(filter, 0) == 0) {
      try {
        // A filter whose regex does not match "TemporalDenoiser" ends the program with 0 before
        // any rendering.
        if (!std::regex_search("TemporalDenoiser", std::regex(arg.substr(filter.size())))) {
          return 0;
        }
      } catch (const std::regex_error&) {
        std::fprintf(stderr, "umbrix_bench_denoise: bad filter %s\n", arg.c_str());
        return 1;
      }
    } else if (arg[0] != '-') {
      // Any argument not starting with '-' is the frame count, raised to at least 11 so at least
      // one frame is measured. Text that is not a number gives 0, so 11.
      frames = std::max(kFirstMeasured + 1, std::atoi(argv[i]));
    }
  }
  std::printf(
      "Temporal denoiser: %d frames of the simulated sensor at %dx%d, ISO 1600, about 64 "
      "electrons at white, pan and moving box on; frames %d-%d measured; %u threads\n",
      frames, kWidth, kHeight, kFirstMeasured, frames, platform::threadLimitFromEnvironment());
  // Rendered once and shared, so every filter sees identical frames.
  const Clip clip = renderClip(frames);
  const Result base = unfiltered(clip);
  std::vector<Result> results;
  umbrix::denoise::DenoiserSettings settings;
  results.push_back(ours(clip, settings, "temporal denoiser"));
  // The tuned settings are the best whole-picture PSNR among those tried on this clip
  // (atadenoise thresholds 0.05 to 0.3, hqdn3d strengths up to 48): atadenoise's leaves a trail
  // behind the box, hqdn3d's blurs the picture, which PSNR against a smooth dark room rewards.
  const std::pair<const char*, const char*> peers[] = {
      {"atadenoise (default)", "atadenoise"},
      {"atadenoise (a=0.3, b=0.6)", "atadenoise=0a=0.3:0b=0.6:1a=0.3:1b=0.6:2a=0.3:2b=0.6"},
      {"hqdn3d (default)", "hqdn3d"},
      {"hqdn3d (48:36:32:24)", "hqdn3d=48:36:32:24"},
  };
  for (const auto& [name, description] : peers) {
    if (auto r = ffmpegBoth(clip, name, description)) {
      results.push_back(*r);
    } else {
      std::printf("%s: the FFmpeg filter graph could not be built\n", name);
    }
  }
  std::printf("%-34s %-20s %-20s %-10s %-10s %s\n", "", "PSNR whole", "PSNR moving box", "1 thread",
              "all", "allocations");
  print(base, base);
  std::printf("(* processor time of the one thread; all threads: wall time)\n");
  for (const Result& r : results) print(r, base);

  // results.front() is ours (pushed first). best is the FFmpeg entry with the highest whole PSNR.
  // If every graph failed, best stays null and the comparison goals are skipped.
  const Result& us = results.front();
  const Result* best = nullptr;
  for (std::size_t i = 1; i < results.size(); ++i) {
    if (!best || results[i].error.wholePsnr() > best->error.wholePsnr()) best = &results[i];
  }
  auto goal = [](bool met, const char* text) {
    std::printf("  [%s] %s\n", met ? "met" : "NOT MET", text);
  };
  std::printf("Goals:\n");
  goal(us.error.wholePsnr() - base.error.wholePsnr() >= 6,
       ">= +6 dB over the unfiltered frames, whole picture");
  goal(us.error.insidePsnr() >= base.error.insidePsnr(),
       "inside the moving box, not below the unfiltered frames (no trail)");
  if (best) {
    std::printf("  (the better FFmpeg filter: %s)\n", best->name.c_str());
    goal(us.error.wholePsnr() - best->error.wholePsnr() >= 2,
         ">= +2 dB over the better FFmpeg filter");
    goal(us.msOneThread <= best->msOneThread && us.msAllThreads <= best->msAllThreads,
         "at least its speed, on one thread and on all");
  }
  goal(us.msOneThread <= 4, "<= 4 ms per 1080p frame on one core");
  // Allocations is the larger of the two passes' totals, so this needs zero allocations in every
  // measured frame of both passes.
  goal(us.allocations == 0, "no allocation per frame");
  return 0;
}
