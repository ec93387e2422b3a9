#pragma once
// Shared helpers of the camera tests: a seeded, on-demand simulated camera, a sink that keeps
// the frames that reach it, and waiting for work handed to other queues.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <vector>

#include "pipeline/vizel_context.h"
#include "pipeline/vizel_input.h"
#include "platform/av/capture/capture_device.h"
#include "platform/base/device.h"
#include "platform/base/run_loop.h"
#include "test_support.h"

namespace cameratest {

using namespace umbrix;

inline void configureCamera(double sceneLight = 1.0, bool front = true,
                            platform::FramePacing pacing = platform::FramePacing::OnDemand) {
  platform::SimulatedCameraSettings s;
  s.seed = 11;
  s.sceneLight = sceneLight;
  s.hasFrontCamera = front;
  s.pacing = pacing;
  platform::SimulatedCamera::configure(s);
}

// The built-in sensors with the same presets at a fraction of the size: the controller picks
// the large presets, and the tests measure whole frames through the chain.
inline void configureSmallSensors(double sceneLight = 1.0,
                                  platform::FramePacing pacing = platform::FramePacing::OnDemand) {
  configureCamera(sceneLight, true, pacing);
  platform::SimulatedCameraSettings s = platform::SimulatedCamera::settings();
  for (auto position :
       {platform::CaptureDevicePosition::Back, platform::CaptureDevicePosition::Front}) {
    auto traits = platform::SimulatedCamera::defaultSensorTraits(position);
    for (auto& [preset, size] : traits.presetSizes) size = {size.first / 4, size.second / 4};
    (position == platform::CaptureDevicePosition::Back ? s.backSensor : s.frontSensor) = traits;
  }
  platform::SimulatedCamera::configure(s);
}

// Waits until the processing queue has run everything queued so far.
inline void settle() {
  runSynchronouslyOnVideoProcessingQueue([] {});
}

// Serves the main queue until `done` holds (work other threads post to the main thread).
inline bool serveMainUntil(const std::function<bool()>& done, double seconds = 20) {
  return platform::RunLoop::main().runUntil(done, seconds);
}

struct Frame {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
  double meanLuma() const {
    double sum = 0;
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
      sum += 0.299 * rgba[i] + 0.587 * rgba[i + 1] + 0.114 * rgba[i + 2];
    }
    return rgba.empty() ? 0 : sum / double(rgba.size() / 4);
  }
  const std::uint8_t* at(int x, int y) const { return &rgba[(std::size_t(y) * width + x) * 4]; }
};

// Keeps a copy of every frame that reaches it (called on the processing queue).
class FrameSink : public VizelInput {
 public:
  void newFrameReadyAtTime(const platform::MediaTime& time, int) override {
    if (!framebuffer_) return;
    Frame f;
    f.width = framebuffer_->texture().width();
    f.height = framebuffer_->texture().height();
    f.rgba.resize(std::size_t(f.width) * f.height * 4);
    framebuffer_->texture().readRGBA(f.rgba.data(), std::size_t(f.width) * 4);
    framebuffer_->unlock();
    framebuffer_.reset();
    std::lock_guard lock(mutex_);
    frames_.push_back(std::move(f));
    times_.push_back(time);
  }
  void setInputFramebuffer(const VizelFramebufferPtr& fb, int) override {
    if (fb) fb->lock();
    if (framebuffer_) framebuffer_->unlock();
    framebuffer_ = fb;
  }
  void setInputSize(platform::Size, int) override {}
  void setInputRotation(VizelRotationMode rotation, int) override { rotation_ = rotation; }
  void endProcessing() override {}

  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }
  Frame last() const {
    std::lock_guard lock(mutex_);
    return frames_.empty() ? Frame{} : frames_.back();
  }
  std::vector<platform::MediaTime> times() const {
    std::lock_guard lock(mutex_);
    return times_;
  }
  VizelRotationMode rotation() const { return rotation_; }

 private:
  mutable std::mutex mutex_;
  VizelFramebufferPtr framebuffer_;
  std::vector<Frame> frames_;
  std::vector<platform::MediaTime> times_;
  std::atomic<VizelRotationMode> rotation_{kVizelNoRotation};
};

// How a picture of the simulated room stands. The lamp is the brightest thing in the room and
// hangs high on the wall; the warm wooden floor runs along the bottom.
struct RoomPose {
  int brightestUpper = 0, brightestLower = 0;  // brightest 8x8 block (luma) of each half
  double warmthTop = 0, warmthBottom = 0;      // mean red minus blue of the top and bottom tenth
  bool upright() const {
    return brightestUpper > brightestLower + 20 && warmthBottom > warmthTop + 10;
  }
};

inline std::ostream& operator<<(std::ostream& out, const RoomPose& p) {
  return out << "brightest upper " << p.brightestUpper << " lower " << p.brightestLower
             << ", warmth top " << p.warmthTop << " bottom " << p.warmthBottom;
}

// `pixel(x, y)` gives the RGBA bytes of a pixel, rows from the top.
template <typename Pixel>
RoomPose roomPose(int width, int height, Pixel pixel) {
  RoomPose pose;
  constexpr int kCell = 8;
  for (int by = 0; by + kCell <= height; by += kCell) {
    for (int bx = 0; bx + kCell <= width; bx += kCell) {
      int sum = 0;
      for (int y = by; y < by + kCell; ++y) {
        for (int x = bx; x < bx + kCell; ++x) {
          const std::uint8_t* p = pixel(x, y);
          sum += (299 * p[0] + 587 * p[1] + 114 * p[2]) / 1000;
        }
      }
      int& brightest = by + kCell / 2 < height / 2 ? pose.brightestUpper : pose.brightestLower;
      brightest = std::max(brightest, sum / (kCell * kCell));
    }
  }
  const int band = std::max(1, height / 10);
  for (int y = 0; y < band; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::uint8_t* top = pixel(x, y);
      const std::uint8_t* bottom = pixel(x, height - 1 - y);
      pose.warmthTop += int(top[0]) - int(top[2]);
      pose.warmthBottom += int(bottom[0]) - int(bottom[2]);
    }
  }
  pose.warmthTop /= double(band) * width;
  pose.warmthBottom /= double(band) * width;
  return pose;
}

inline RoomPose roomPose(const Frame& f) {
  return roomPose(f.width, f.height, [&](int x, int y) { return f.at(x, y); });
}

// How a picture lies in a frame: the frame edge its top is at, and whether it is seen mirrored.
enum class Edge { Top, Right, Bottom, Left };
struct Pose {
  Edge up = Edge::Top;
  bool mirrored = false;
  bool operator==(const Pose&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Pose& p) {
  static const char* names[] = {"top", "right", "bottom", "left"};
  return out << "up at the " << names[int(p.up)] << (p.mirrored ? ", mirrored" : "");
}

// The frame turned a quarter clockwise.
inline Frame turnedClockwise(const Frame& f) {
  Frame t;
  t.width = f.height;
  t.height = f.width;
  t.rgba.resize(f.rgba.size());
  for (int y = 0; y < t.height; ++y) {
    for (int x = 0; x < t.width; ++x) {
      const std::uint8_t* p = f.at(y, f.height - 1 - x);
      std::copy(p, p + 4, &t.rgba[(std::size_t(y) * t.width + x) * 4]);
    }
  }
  return t;
}

// The simulated room's pose: the quarter turn that stands it upright, and, once upright, which
// side the warm lamp light is on (the lamp hangs left of the cool moonlit window).
inline std::optional<Pose> roomPoseOf(Frame f) {
  // After k clockwise quarter turns the edge that was up is at the top.
  static const Edge upBefore[] = {Edge::Top, Edge::Left, Edge::Bottom, Edge::Right};
  for (int k = 0; k < 4; ++k, f = turnedClockwise(f)) {
    if (!roomPose(f).upright()) continue;
    double warmth[2] = {0, 0};
    for (int y = 0; y < f.height / 2; ++y) {
      for (int x = 0; x < f.width; ++x) {
        const std::uint8_t* p = f.at(x, y);
        warmth[x < f.width / 2 ? 0 : 1] += int(p[0]) - int(p[2]);
      }
    }
    return Pose{upBefore[k], warmth[1] > warmth[0]};
  }
  return std::nullopt;
}

// A picture of four coloured quarters, red top left, green top right, white bottom right and
// blue bottom left: its pose from the colours found near the frame's corners.
inline std::optional<Pose> quartersPoseOf(const Frame& f) {
  enum Colour { Red, Green, White, Blue, Other };
  auto colourAt = [&](int x, int y) {
    const std::uint8_t* p = f.at(x, y);
    const int r = p[0], g = p[1], b = p[2];
    if (r > 180 && g > 180 && b > 180) return White;
    if (r > 150 && g < 100 && b < 100) return Red;
    if (g > 150 && r < 100 && b < 100) return Green;
    if (b > 150 && r < 100 && g < 100) return Blue;
    return Other;
  };
  // The frame's corners clockwise from the top left.
  const int xs[] = {f.width / 4, f.width * 3 / 4, f.width * 3 / 4, f.width / 4};
  const int ys[] = {f.height / 4, f.height / 4, f.height * 3 / 4, f.height * 3 / 4};
  int red = -1, green = -1;
  for (int corner = 0; corner < 4; ++corner) {
    const Colour c = colourAt(xs[corner], ys[corner]);
    if (c == Red) red = corner;
    if (c == Green) green = corner;
  }
  if (red < 0 || green < 0) return std::nullopt;
  // Unmirrored, green follows red clockwise along the top edge.
  const bool mirrored = (red + 1) % 4 != green;
  const int first = mirrored ? green : red;  // the top edge's corner that comes first clockwise
  static const Edge edgeFrom[] = {Edge::Top, Edge::Right, Edge::Bottom, Edge::Left};
  if ((first + 1) % 4 != (mirrored ? red : green)) return std::nullopt;  // not one edge
  return Pose{edgeFrom[first], mirrored};
}

// A phone by default; the simulated camera seeded and on demand.
class CameraTestBase : public testsupport::MainLoopTest {
 protected:
  CameraTestBase() {
    platform::Device::configure("iphone-8");
    configureCamera();
  }
  ~CameraTestBase() override {
    platform::Device::configure(platform::Device::defaultProfileName());
  }
};

}  // namespace cameratest
