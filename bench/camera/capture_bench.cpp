// The camera screen's work in this process, through the controller the application uses, on the
// simulated camera in real time (iPhone 8, portrait, its 750 x 1334 view):
// - a photo, from the request to the saved file (sensor frame, conversion, chain, one JPEG
//   encode, the file and its thumbnail written), at the sensor's 1920x1080 (a 1080x1920 photo);
// - the live preview with all five filters active, at a 1920x1080 and a 3840x2160 sensor:
//   processor time of the whole process per second of preview (in cores), frames shown by the
//   view of those the sensor delivered (a frame on its way at either end of the measurement
//   may count on one side only), and those delivered of the 30 a second asks for;
// - a recording: frames written into the movie (read back with ffprobe) of those delivered.
// The goals are printed at the end. The machine's load shows in every figure: give the load
// average with them.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "camera/camera_controller.h"
#include "platform/av/capture/capture_device.h"
#include "platform/av/capture/capture_session.h"
#include "platform/base/device.h"
#include "platform/base/paths.h"
#include "platform/base/run_loop.h"
#include "platform/base/user_defaults.h"
#include "platform/photos/photo_library.h"
#include "writer/vizel_movie_writer.h"

using namespace umbrix;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kLiveSeconds = 5;
// As long as `capture video --seconds 10`, whose goal (297 of 300 frames) the recordings share.
constexpr double kRecordingSeconds = 10;
constexpr double kPhotoGoalMs = 60;
constexpr double kLiveGoalCores = 1.0;

std::map<std::string, std::string>& summary() {
  static std::map<std::string, std::string> lines;
  return lines;
}

double processorSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A home, a media library and a photo library of their own, removed at the end.
struct Home {
  Home() {
    char pattern[] = "/tmp/umbrix-bench-capture-XXXXXX";
    const char* made = mkdtemp(pattern);
    path = made ? made : "/tmp/umbrix-bench-capture";
    platform::Paths::setHome(path);
    platform::UserDefaults::resetStandard();
    platform::PhotoLibrary::resetSharedLibrary(path + "/Pictures");
    // The copy into the user's photo library is no part of the figures.
    platform::PhotoLibrary::sharedPhotoLibrary().setAccessPrompt(
        platform::PhotoLibrary::fixedAccessAnswer(false));
  }
  ~Home() {
    platform::PhotoLibrary::resetSharedLibrary("");
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string path;
};

// The simulated camera in real time, its back sensor offering `width` x `height` as its
// largest video format, 3840 wide or less (the controller takes the largest a phone has).
void configureCamera(int width) {
  platform::SimulatedCameraSettings settings;
  settings.seed = 3;
  settings.pacing = platform::FramePacing::RealTime;
  auto traits =
      platform::SimulatedCamera::defaultSensorTraits(platform::CaptureDevicePosition::Back);
  if (width < 3840) traits.presetSizes.erase(platform::kCaptureSessionPreset3840x2160);
  settings.backSensor = traits;
  platform::SimulatedCamera::configure(settings);
  // The simulated devices are always there: nothing can be refused.
  (void)platform::CaptureDevice::selectDevices({"simulated", "simulated"});
}

// The controller and its view, as the camera screen sets them up, with every filter doing work.
struct CameraScreen {
  explicit CameraScreen(int sensorWidth) {
    platform::Device::configure("iphone-8");
    platform::Device::setOrientation(platform::DeviceOrientation::Portrait);
    configureCamera(sensorWidth);
    const platform::Size screen = platform::Device::mainScreenSize();
    view = std::make_shared<VizelView>(platform::Rect::make(0, 0, screen.width, screen.height));
    view->setPresentationHandler([this] { ++shown; });
    controller->initializeCamera(view);
    controller->greenModeFilters();
    controller->saturationFilter()->setSaturation(0.5);
    controller->gammaFilter()->setGamma(0.7);
    controller->transformFilter()->setAffineTransform(
        platform::AffineTransform::makeScale(1.5, 1.5));
    controller->exposureFilter()->setExposure(1.0);
    // The first frames build the simulated room: wait for the picture.
    platform::RunLoop::main().runUntil([&] { return shown > 2; }, 60);
  }
  ~CameraScreen() {
    if (const auto& camera = controller->videoCamera()) camera->stopCameraCaptureAndWait();
    view->setPresentationHandler(nullptr);
  }
  int delivered() const {
    const auto& camera = controller->videoCamera();
    return camera ? camera->captureSession()->deliveredVideoFrameCount() : 0;
  }

  std::shared_ptr<CameraController> controller = std::make_shared<CameraController>();
  std::shared_ptr<VizelView> view;
  std::atomic<int> shown{0};
};

void BM_Photo(benchmark::State& state) {
  Home home;
  CameraScreen screen(1920);
  std::vector<double> ms;
  for (auto _ : state) {
    std::optional<CameraController::CaptureResult> result;
    const auto start = Clock::now();
    screen.controller->captureImage(nullptr,
                                    [&](const CameraController::CaptureResult& r) { result = r; });
    platform::RunLoop::main().runUntil([&] { return result.has_value(); }, 60);
    const double seconds = secondsSince(start);
    state.SetIterationTime(seconds);
    if (!result || result->fileName.empty()) {
      state.SkipWithError("no photo was saved");
      return;
    }
    ms.push_back(seconds * 1000);
  }
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  char line[200];
  std::snprintf(line, sizeof line,
                "photo 1080x1920, request to saved file: median %.1f ms (best %.1f) of %zu; goal "
                "<= %.0f ms: %s",
                ms[ms.size() / 2], ms.front(), ms.size(), kPhotoGoalMs,
                ms[ms.size() / 2] <= kPhotoGoalMs ? "met" : "NOT met");
  summary()["1 photo"] = line;
}

std::string sizeName(int w, int h) {
  return std::to_string(w) + "x" + std::to_string(h);
}

void BM_LivePreview(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1));
  Home home;
  CameraScreen screen(w);
  for (auto _ : state) {
    const int shown0 = screen.shown, delivered0 = screen.delivered();
    const double cpu0 = processorSeconds();
    const auto start = Clock::now();
    platform::RunLoop::main().runUntil([] { return false; }, kLiveSeconds);
    const double wall = secondsSince(start), cpu = processorSeconds() - cpu0;
    const int shown = screen.shown - shown0, delivered = screen.delivered() - delivered0;
    state.SetIterationTime(wall);
    state.counters["cores"] = cpu / wall;
    state.counters["shown"] = shown;
    state.counters["delivered"] = delivered;
    // Every frame of a 1080p sensor on at most one core; a 4K sensor's at its 30 frames a
    // second, whatever it costs.
    const bool withinOneCore = w > 1920 || cpu / wall <= kLiveGoalCores;
    const bool everyFrame = shown + 2 >= delivered && delivered >= 0.99 * 30 * wall;
    char line[260];
    std::snprintf(line, sizeof line,
                  "live preview, %s sensor, all filters: %.2f cores; shown %d of %d delivered, "
                  "%d of %.0f at 30 fps; goal %s: %s",
                  sizeName(w, h).c_str(), cpu / wall, shown, delivered, delivered, 30 * wall,
                  w > 1920 ? "every frame shown at 30 fps" : "<= 1 core, every frame shown",
                  withinOneCore && everyFrame ? "met" : "NOT met");
    summary()["2 live " + sizeName(w, h)] = line;
  }
}

// Video frames in the movie, the picture repeated for FFmpeg's rate guess (one grid step of
// 1/120 s after another) not counted.
int framesInMovie(const std::string& path) {
  const std::string command =
      "ffprobe -v error -select_streams v -show_entries packet=pts_time "
      "-of csv=p=0 '" +
      path + "' 2>/dev/null";
  std::FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return -1;
  std::vector<double> times;
  char text[128];
  while (std::fgets(text, sizeof text, pipe)) times.push_back(std::atof(text));
  pclose(pipe);
  int count = 0;
  for (std::size_t i = 0; i < times.size(); ++i)
    if (i == 0 || std::abs(times[i] - times[i - 1] - 1.0 / 120) > 1e-4) ++count;
  return count;
}

void BM_Recording(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1));
  Home home;
  CameraScreen screen(w);
  for (auto _ : state) {
    const int delivered0 = screen.delivered();
    const double cpu0 = processorSeconds();
    const auto start = Clock::now();
    screen.controller->recordVideo(nullptr);
    platform::RunLoop::main().runUntil([] { return false; }, kRecordingSeconds);
    std::optional<CameraController::CaptureResult> result;
    screen.controller->recordVideo(nullptr,
                                   [&](const CameraController::CaptureResult& r) { result = r; });
    const int delivered = screen.delivered() - delivered0;
    const double wall = secondsSince(start), cpu = processorSeconds() - cpu0;
    platform::RunLoop::main().runUntil([&] { return result.has_value(); }, 120);
    state.SetIterationTime(wall);
    if (!result || result->fileName.empty()) {
      state.SkipWithError("no movie was saved");
      return;
    }
    const int written = framesInMovie(home.path + "/Documents/Library/" + result->fileName);
    const int dropped = screen.controller->movieWriter()->droppedVideoFrames();
    state.counters["written"] = written;
    state.counters["delivered"] = delivered;
    char line[260];
    std::snprintf(line, sizeof line,
                  "recording, %s sensor, all filters: %d frames written of %d delivered (%.0f at "
                  "30 fps; the writer dropped %d), %.2f cores; goal >= 99%% of 30 fps: %s",
                  sizeName(w, h).c_str(), written, delivered, 30 * wall, dropped, cpu / wall,
                  written >= 0.99 * 30 * wall ? "met" : "NOT met");
    summary()["3 recording " + sizeName(w, h)] = line;
  }
}

void sensorSizes(benchmark::internal::Benchmark* b) {
  b->Args({1920, 1080})->Args({3840, 2160})->ArgNames({"w", "h"});
  b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_Photo)->MinTime(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LivePreview)->Apply(sensorSizes);
BENCHMARK(BM_Recording)->Apply(sensorSizes);

int main(int argc, char** argv) {
  platform::RunLoop::main().adoptCurrentThread();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3)
    std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  for (const auto& [key, line] : summary()) std::printf("%s\n", line.c_str());
  return 0;
}
