// The live path before the filter chain, per camera frame: the simulated sensor rendering a
// bi-planar frame, and the camera's conversion of it into upright RGBA (a phone held upright:
// a quarter turn), at the sensor's size and at the iPhone 8 view's pixel size (750 x 1334).
// At 30 frames per second a frame has 33 ms; the summary says what share of it each step takes
// (wall time; the sensor and the conversion of a large frame run in row bands on the shared
// queue's threads, so the CPU column, the whole process's, says what they cost the machine).
// The sensor's scene, built once per frame size and pose, is timed on its own.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "camera/frame_conversion.h"
#include "platform/av/capture/capture_device.h"
#include "platform/av/capture/simulated_sensor.h"

using namespace umbrix;

namespace {

std::map<std::string, double>& results() {
  static std::map<std::string, double> r;
  return r;
}

std::string label(const char* what, int w, int h) {
  return std::string(what) + " " + std::to_string(w) + "x" + std::to_string(h);
}

void BM_SensorFrame(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1));
  platform::SimulatedSensor sensor(
      platform::SimulatedCamera::defaultSensorTraits(platform::CaptureDevicePosition::Back), 1,
      1.0);
  auto frame =
      platform::MediaPixelBuffer::make(w, h, platform::PixelFormatType::BiPlanar420FullRange);
  platform::SensorExposure exposure = sensor.autoExposureTarget(false);
  std::uint64_t index = 0;
  sensor.render(*frame, 0, exposure, index++, platform::SensorUp::Left);  // builds the scene
  const auto before = std::chrono::steady_clock::now();
  for (auto _ : state) {
    sensor.render(*frame, double(index) / 30, exposure, index, platform::SensorUp::Left);
    ++index;
    benchmark::DoNotOptimize(frame->baseAddressOfPlane(0));
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before).count();
  results()[label("sensor frame", w, h)] = ms / double(state.iterations());
}

void BM_SensorScene(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1));
  auto frame =
      platform::MediaPixelBuffer::make(w, h, platform::PixelFormatType::BiPlanar420FullRange);
  double ms = 0;
  for (auto _ : state) {
    // A new sensor each time: the first render builds the scene.
    platform::SimulatedSensor sensor(
        platform::SimulatedCamera::defaultSensorTraits(platform::CaptureDevicePosition::Back), 1,
        1.0);
    const auto before = std::chrono::steady_clock::now();
    sensor.render(*frame, 0, sensor.autoExposureTarget(false), 0, platform::SensorUp::Left);
    ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before)
              .count();
  }
  results()[label("sensor scene and first frame", w, h)] = ms / double(state.iterations());
}

void BM_ConvertFrame(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1));
  const int outW = int(state.range(2)), outH = int(state.range(3));
  auto frame =
      platform::MediaPixelBuffer::make(w, h, platform::PixelFormatType::BiPlanar420FullRange);
  for (int p = 0; p < 2; ++p) {
    for (int y = 0; y < frame->heightOfPlane(p); ++y) {
      for (std::size_t x = 0; x < frame->bytesPerRowOfPlane(p); ++x) {
        frame->baseAddressOfPlane(p)[y * frame->bytesPerRowOfPlane(p) + x] =
            std::uint8_t(x * 7 + y * 3);
      }
    }
  }
  std::vector<std::uint8_t> out(std::size_t(outW) * outH * 4);
  const auto before = std::chrono::steady_clock::now();
  for (auto _ : state) {
    VizelConvertToRGBA(*frame, kVizelColorConversion601FullRange, true, kVizelRotateRight, outW,
                       outH, out.data(), std::size_t(outW) * 4);
    benchmark::DoNotOptimize(out.data());
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before).count();
  results()[label("conversion", w, h) + " to " + std::to_string(outW) + "x" +
            std::to_string(outH)] = ms / double(state.iterations());
}

}  // namespace

BENCHMARK(BM_SensorFrame)
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->ArgNames({"w", "h"})
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SensorScene)
    ->Args({3840, 2160})
    ->ArgNames({"w", "h"})
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertFrame)
    ->Args({1920, 1080, 1080, 1920})
    ->Args({1920, 1080, 750, 1334})
    ->Args({3840, 2160, 2160, 3840})
    ->Args({3840, 2160, 750, 1334})
    ->ArgNames({"w", "h", "ow", "oh"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& [name, ms] : results()) {
    std::printf("live path, %s: %.2f ms per frame, %.0f%% of a frame's time at 30 fps\n",
                name.c_str(), ms, ms / (1000.0 / 30) * 100);
  }
  return 0;
}
