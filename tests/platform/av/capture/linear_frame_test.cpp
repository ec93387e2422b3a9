// The high-precision frame a burst is merged from: linear RGB in 16 bits above a black level,
// from the same photons, noise and gain as the encoded frames.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <thread>
#include <vector>

#include "capture_test_support.h"
#include "platform/av/capture/capture_device.h"
#include "platform/av/capture/capture_session.h"
#include "platform/av/capture/simulated_sensor.h"
#include "platform/av/capture/simulated_source.h"

using namespace platform;

namespace {

SimulatedSensor sensorWith(bool noise, double sceneLight) {
  SimulationOptions options;
  options.noise = noise;
  options.pan = false;
  return SimulatedSensor(SimulatedCamera::defaultSensorTraits(CaptureDevicePosition::Back), 11,
                         sceneLight, options);
}

MediaPixelBufferPtr linearFrame(const SimulatedSensor& sensor, const SensorExposure& e,
                                std::uint64_t index, int w = 160, int h = 90) {
  auto b = MediaPixelBuffer::make(w, h, PixelFormatType::LinearRGB16);
  sensor.render(*b, 0.5, e, index);
  return b;
}

// Channel c of pixel (x, y) in units of full scale above black.
double valueAt(const MediaPixelBuffer& b, int x, int y, int c) {
  const auto* row = reinterpret_cast<const std::uint16_t*>(b.baseAddress() + y * b.bytesPerRow());
  return (double(row[3 * x + c]) - kLinearBlackLevel) / (kLinearWhiteLevel - kLinearBlackLevel);
}

}  // namespace

// In the dark many values lie within noise of black. An 8-bit frame clips them there, so their
// mean over frames sits above the truth; the pedestal keeps what lies below black, so the mean
// of many noisy linear frames is the noiseless level, pixel by pixel, and their spread is the
// noise model's.
TEST(LinearFrameTest, TheMeanOfManyNoisyFramesIsTheNoiselessLevel) {
  const SensorExposure e{1.0 / 30, 1600, false};
  const auto noisy = sensorWith(true, 0.03), clean = sensorWith(false, 0.03);
  const auto truth = linearFrame(clean, e, 0);
  EXPECT_EQ(truth->attachment(kBlackLevelKey), std::to_string(kLinearBlackLevel));
  constexpr int kFrames = 48, w = 160, h = 90;
  std::vector<double> sum(std::size_t(w) * h * 3), sum2(sum.size());
  for (int i = 0; i < kFrames; ++i) {
    const auto f = linearFrame(noisy, e, std::uint64_t(i) + 1);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        for (int c = 0; c < 3; ++c) {
          const double d = valueAt(*f, x, y, c) - valueAt(*truth, x, y, c);
          sum[std::size_t(y * w + x) * 3 + c] += d;
          sum2[std::size_t(y * w + x) * 3 + c] += d * d;
        }
      }
    }
  }
  const NoiseModel model = noisy.noiseModel(e);
  // Pixels near black (truth within two sigma of it) and all pixels: the bias of the mean, in
  // units of the mean's own standard error.
  double darkBias = 0, darkVar = 0, spreadRatio = 0;
  int dark = 0, all = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) {
        const std::size_t i = std::size_t(y * w + x) * 3 + c;
        const double t = valueAt(*truth, x, y, c);
        const double variance = model.linearVariance(t);
        spreadRatio += sum2[i] / kFrames / variance;
        ++all;
        if (t < 2 * std::sqrt(variance)) {
          darkBias += sum[i] / kFrames;
          darkVar += variance / kFrames;
          ++dark;
        }
      }
    }
  }
  ASSERT_GT(dark, 2000);  // the scene is dark enough for the test to mean something
  EXPECT_LT(std::fabs(darkBias / dark), 4 * std::sqrt(darkVar) / dark);
  EXPECT_NEAR(spreadRatio / all, 1.0, 0.05);
}

// The linear frame shows what the encoded frame shows: its luminance, encoded, is the encoded
// frame's luma (both without noise), and each pixel keeps its own detail.
TEST(LinearFrameTest, ItsLuminanceIsTheEncodedFramesLuma) {
  const SensorExposure e{1.0 / 30, 800, false};
  const auto clean = sensorWith(false, 1.0);
  const auto linear = linearFrame(clean, e, 3, 320, 180);
  auto encoded = MediaPixelBuffer::make(320, 180, PixelFormatType::BiPlanar420FullRange);
  clean.render(*encoded, 0.5, e, 3);
  double worst = 0;
  for (int y = 0; y < 180; ++y) {
    for (int x = 0; x < 320; ++x) {
      const double l = 0.299 * valueAt(*linear, x, y, 0) + 0.587 * valueAt(*linear, x, y, 1) +
                       0.114 * valueAt(*linear, x, y, 2);
      const double code = encoded->baseAddressOfPlane(0)[y * encoded->bytesPerRowOfPlane(0) + x];
      if (code >= 254) continue;  // clipped
      worst = std::max(worst, std::fabs(NoiseModel::encode(l) * 255 - code));
    }
  }
  EXPECT_LT(worst, 1.01);
}

// A burst from the simulated camera: linear frames, one after the other, each with its noise
// model; the receiver ends it when it has enough; the shake moves from frame to frame.
TEST(LinearFrameTest, TheSimulatedCamerasBurstGivesLinearFramesUntilTheReceiverStops) {
  SimulationOptions shaken;
  shaken.pan = false;
  shaken.shakePixels = 4;
  auto sensor = std::make_shared<SimulatedSensor>(
      SimulatedCamera::defaultSensorTraits(CaptureDevicePosition::Back), 5, 0.5, shaken);
  SimulatedVideoSource source(sensor, CaptureDevicePosition::Back,
                              std::make_shared<ManualFrameScheduler>());
  BurstRequest request;
  request.still.width = 160, request.still.height = 90;
  request.still.settings.exposure = {1.0 / 10, 800, false};
  request.count = 8;
  std::vector<BurstFrame> frames;
  auto taken = source.captureBurst(request, [&](const BurstFrame& f) {
    frames.push_back(f);
    return frames.size() < 5;
  });
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, 5);
  ASSERT_EQ(frames.size(), 5u);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].index, int(i));
    EXPECT_EQ(frames[i].pixels->format(), PixelFormatType::LinearRGB16);
    EXPECT_DOUBLE_EQ(frames[i].time, 0.1 * double(i));
    EXPECT_EQ(frames[i].noise.fullScaleElectrons,
              sensor->noiseModel(request.still.settings.exposure).fullScaleElectrons);
  }
  int moved = 0;
  for (std::size_t i = 1; i < frames.size(); ++i)
    moved += valueAt(*frames[i].pixels, 80, 45, 1) != valueAt(*frames[0].pixels, 80, 45, 1);
  EXPECT_GT(moved, 0);
}

// A camera without raw values gives its encoded frames made linear: the curve undone.
TEST(LinearFrameTest, AnEncodedFrameMadeLinearUndoesTheCurve) {
  auto grey = MediaPixelBuffer::make(4, 2, PixelFormatType::BGRA32);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 4; ++x) {
      std::uint8_t* p = grey->baseAddress() + y * grey->bytesPerRow() + 4 * x;
      p[0] = 20, p[1] = 128, p[2] = 255, p[3] = 255;  // blue, green, red
    }
  }
  auto linear = linearFromEncoded(*grey);
  ASSERT_TRUE(linear);
  EXPECT_NEAR(valueAt(*linear, 3, 1, 0), 1.0, 1e-4);
  EXPECT_NEAR(valueAt(*linear, 3, 1, 1), NoiseModel::decode(128 / 255.0), 1e-3);
  EXPECT_NEAR(valueAt(*linear, 3, 1, 2), NoiseModel::decode(20 / 255.0), 1e-3);
}

namespace {

// Makes the photo from the source's own still, adding a mark; or cancels the capture while
// composing, as leaving the screen during a burst does.
class MarkingComposer final : public StillComposer {
 public:
  std::function<void()> whileComposing;
  Result<Composed> compose(VideoSource& source, const StillRequest& request,
                           const std::atomic<bool>& cancelled) override {
    if (whileComposing) whileComposing();
    auto still = source.captureStill(request);
    if (!still) return still.error();
    sawCancel = cancelled;
    return Composed{*still, {{"NightFrameCount", "3"}}};
  }
  bool sawCancel = false;
};

}  // namespace

// A photo output with a composer takes its photos from it, metadata included; a photo cancelled
// while it is being composed is never delivered, whatever the composer returns.
TEST(LinearFrameTest, AComposedStillIsDeliveredAndACancelledOneIsNot) {
  capturetest::configureOnDemand();
  auto session = CaptureSession::make();
  CaptureDevicePtr device;
  for (auto& d : CaptureDevice::devicesWithMediaType(MediaType::Video))
    if (d->position() == CaptureDevicePosition::Back) device = d;
  ASSERT_TRUE(session->addInput(CaptureDeviceInput::make(device).valueOr(nullptr)));
  session->setSessionPreset(kCaptureSessionPreset640x480);
  auto still = CaptureStillImageOutput::make();
  ASSERT_TRUE(session->addOutput(still));
  auto composer = std::make_shared<MarkingComposer>();
  still->setStillComposer(composer);
  session->startRunning();
  const auto capture = [&] {
    std::pair<SampleBufferPtr, std::optional<CaptureError>> result;
    Semaphore done;
    still->captureStillImageAsynchronously(
        [&](const SampleBufferPtr& s, const std::optional<CaptureError>& e) {
          result = {s, e};
          done.signal();
        });
    EXPECT_TRUE(done.waitFor(10));
    while (still->isCapturingStillImage()) std::this_thread::yield();
    return result;
  };
  auto [photo, error] = capture();
  ASSERT_FALSE(error);
  ASSERT_TRUE(photo);
  EXPECT_EQ(photo->attachments().at("NightFrameCount"), "3");
  EXPECT_EQ(photo->imageBuffer()->width(), 640);

  composer->whileComposing = [&] { still->cancelStillCapture(); };
  auto [cancelledPhoto, cancelError] = capture();
  EXPECT_TRUE(composer->sawCancel);
  EXPECT_FALSE(cancelledPhoto);
  ASSERT_TRUE(cancelError);
  EXPECT_EQ(cancelError->code, kMediaErrorOperationInterrupted);

  // The next photo is not cancelled by the last one's cancel.
  composer->whileComposing = nullptr;
  auto [next, nextError] = capture();
  EXPECT_FALSE(nextError);
  EXPECT_TRUE(next);
  session->stopRunning();
}
