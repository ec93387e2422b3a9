// The camera source: conversion and rotation, frames from the simulated sensor into the graph,
// the exposure state machine, front/back, focus, audio and still photos.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "camera/vizel_still_camera.h"
#include "camera/vizel_video_camera.h"
#include "camera_test_support.h"
#include "pipeline/filters/vizel_exposure_filter.h"
#include "platform/base/log.h"
#include "platform/image/image_codec.h"

using namespace umbrix;

using cameratest::CameraTestBase;
using cameratest::FrameSink;
using cameratest::serveMainUntil;
using cameratest::settle;
using platform::CaptureDevicePosition;

namespace {

// A 2x2 bi-planar buffer of one colour.
platform::MediaPixelBufferPtr solid(platform::PixelFormatType format, int y, int cb, int cr) {
  // Writes both luma bytes of each of the two rows, stepping by the plane's bytes per row, since a
  // row may be padded past its two pixels.
  auto b = platform::MediaPixelBuffer::make(2, 2, format);
  for (int row = 0; row < 2; ++row) {
    b->baseAddressOfPlane(0)[row * b->bytesPerRowOfPlane(0)] = std::uint8_t(y);
    b->baseAddressOfPlane(0)[row * b->bytesPerRowOfPlane(0) + 1] = std::uint8_t(y);
  }
  // Plane 1 holds one interleaved Cb, Cr pair, which in a 4:2:0 bi-planar layout covers the whole
  // 2x2 block.
  b->baseAddressOfPlane(1)[0] = std::uint8_t(cb);
  b->baseAddressOfPlane(1)[1] = std::uint8_t(cr);
  return b;
}

// One Y, Cb, Cr triple under one matrix and range, with the red, green and blue it must turn into;
// only the first output pixel is compared.
struct ConversionCase {
  const char* name;
  const VizelColorMatrix* matrix;
  bool fullRange;
  int y, cb, cr;
  int r, g, b;  // expected, +-1
};

// Counts exposure updates and sample buffers handed out. onMainThread is AND-ed on every update,
// so one update off the main thread keeps it false for the rest of the test. The fields are atomic
// so the test thread can read them without a lock.
class RecordingDelegate : public VizelVideoCameraDelegate {
 public:
  void cameraUpdatedExposure(VizelVideoCamera*) override {
    onMainThread = onMainThread && platform::RunLoop::main().isMainThread();
    ++updates;
  }
  void willOutputSampleBuffer(const platform::SampleBufferPtr&) override { ++samples; }
  std::atomic<int> updates{0};
  std::atomic<int> samples{0};
  std::atomic<bool> onMainThread{true};
};

// Reports whether the camera gave it an audio track and counts only audio samples; a null or video
// sample passed to processAudioBuffer is ignored.
class FakeWriter : public VizelAudioEncodingTarget {
 public:
  bool hasAudioTrack() const override { return audioTrack; }
  void setHasAudioTrack(bool value) override { audioTrack = value; }
  void processAudioBuffer(const platform::SampleBufferPtr& sample) {
    if (sample && sample->isAudio()) ++buffers;
  }
  std::atomic<bool> audioTrack{false};
  std::atomic<int> buffers{0};
};

class VizelCameraTest : public CameraTestBase {
 protected:
  // Defaults to position 1 at 640x480. A failed create is reported with EXPECT, and whatever
  // create returned is still handed back.
  std::shared_ptr<VizelVideoCamera> makeVideo(const char* preset = "AVCaptureSessionPreset640x480",
                                              std::int64_t position = 1) {
    auto camera = VizelVideoCamera::create(preset, position);
    EXPECT_TRUE(camera);
    return camera;
  }
  // One frame at a time: a frame that comes while the last one is in processing is dropped.
  static void deliver(const std::shared_ptr<VizelVideoCamera>& camera, int frames) {
    for (int i = 0; i < frames; ++i) {
      camera->captureSession()->deliverVideoFrames(1);
      settle();
    }
  }
  // Collects log output for the checks on messages such as the ISO, time and lock-failure lines.
  platform::LogCapture log_;
};

}  // namespace

// Each buffer is converted without rotation into a 2x2 RGBA output whose rows are 8 bytes (two
// pixels of four bytes each).
TEST(VizelCameraConversion, KnownLumaChromaUnderEachMatrix) {
  // The "601 full, no offset" row shows full range keeping Y=16 near 16 (17, 15, 17) where video
  // range maps it to black. "709 full" passes the 709 matrix with fullRange true, and red clips at
  // 255.
  const ConversionCase cases[] = {
      {"601 video", &kVizelColorConversion601, false, 120, 90, 200, 237, 77, 45},
      {"601 video", &kVizelColorConversion601, false, 60, 200, 70, 0, 70, 197},
      {"601 video black", &kVizelColorConversion601, false, 16, 128, 128, 1, 0, 1},
      {"601 full", &kVizelColorConversion601FullRange, true, 120, 90, 200, 222, 81, 54},
      {"601 full", &kVizelColorConversion601FullRange, true, 60, 200, 70, 0, 76, 188},
      {"601 full, no offset", &kVizelColorConversion601FullRange, true, 16, 128, 128, 17, 15, 17},
      {"709 video", &kVizelColorConversion709, false, 120, 90, 200, 251, 90, 42},
      {"709 video", &kVizelColorConversion709, false, 60, 200, 70, 0, 66, 204},
      {"709 full", &kVizelColorConversion709, true, 120, 90, 200, 255, 109, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto format = c.fullRange ? platform::PixelFormatType::BiPlanar420FullRange
                              : platform::PixelFormatType::BiPlanar420VideoRange;
    auto buffer = solid(format, c.y, c.cb, c.cr);
    std::uint8_t out[2 * 2 * 4] = {};
    VizelConvertToRGBA(*buffer, *c.matrix, c.fullRange, kVizelNoRotation, 2, 2, out, 8);
    EXPECT_NEAR(out[0], c.r, 1);
    EXPECT_NEAR(out[1], c.g, 1);
    EXPECT_NEAR(out[2], c.b, 1);
    // Alpha comes out opaque whatever the input.
    EXPECT_EQ(out[3], 255);
  }
}

// Maps interface orientation (1 to 4), the front flag and the mirror flag to one rotation mode.
// Mirroring applies to the back camera too (1, back, mirrored gives a right turn with a vertical
// flip), and orientations 0 and 5, outside the four, fall back to no rotation.
TEST(VizelCameraConversion, RotationTable) {
  struct Row {
    std::int64_t orientation;
    bool front, mirrored;
    VizelRotationMode expected;
  };
  const Row rows[] = {
      {1, false, false, kVizelRotateRight},
      {2, false, false, kVizelRotateLeft},
      {3, false, false, kVizelNoRotation},
      {4, false, false, kVizelRotate180},
      {1, false, true, kVizelRotateRightFlipVertical},
      {4, false, true, kVizelFlipHorizonal},
      {3, true, false, kVizelRotate180},
      {4, true, false, kVizelNoRotation},
      {1, true, true, kVizelRotateRightFlipVertical},
      {2, true, true, kVizelRotateRightFlipHorizontal},
      {0, false, false, kVizelNoRotation},
      {5, true, true, kVizelNoRotation},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(VizelCameraRotation(r.orientation, r.front, r.mirrored), r.expected)
        << "orientation " << r.orientation << " front " << r.front << " mirrored " << r.mirrored;
  }
}

// Luma is 40*x + 10*y, so pixel (3,1) holds 130; with neutral chroma under full range the green
// channel follows luma closely.
TEST(VizelCameraConversion, RotationTurnsPixelsAndSwapsTheSize) {
  // A 4x2 luma ramp: a quarter turn gives a 2x4 frame whose rows carry the old columns.
  auto b = platform::MediaPixelBuffer::make(4, 2, platform::PixelFormatType::BiPlanar420FullRange);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x)
      b->baseAddressOfPlane(0)[y * b->bytesPerRowOfPlane(0) + x] = std::uint8_t(40 * x + 10 * y);
  // A 4x2 frame has 2x1 chroma pairs, that is four bytes, all set to the neutral 128.
  for (int i = 0; i < 4; ++i) b->baseAddressOfPlane(1)[i] = 128;
  // Both outputs hold eight RGBA pixels: 4x2 with 16-byte rows and 2x4 with 8-byte rows.
  std::uint8_t none[4 * 2 * 4], turned[2 * 4 * 4];
  VizelConvertToRGBA(*b, kVizelColorConversion601FullRange, true, kVizelNoRotation, 4, 2, none, 16);
  VizelConvertToRGBA(*b, kVizelColorConversion601FullRange, true, kVizelRotateRight, 2, 4, turned,
                     8);
  // Green is byte 1 of each RGBA pixel; the unturned top row reads 0, 40, 80, 120.
  for (int x = 0; x < 4; ++x) EXPECT_NEAR(none[x * 4 + 1], 40 * x, 2);
  // Every source pixel appears exactly once in the turned frame.
  std::multiset<int> a, t;
  for (int i = 0; i < 8; ++i) {
    a.insert(none[i * 4 + 1]);
    t.insert(turned[i * 4 + 1]);
  }
  EXPECT_EQ(a, t);
  // Along an output row the values change by the source's row step (10), down a column by 40.
  EXPECT_NEAR(std::abs(int(turned[4 + 1]) - int(turned[1])), 10, 1);
  EXPECT_NEAR(std::abs(int(turned[8 + 1]) - int(turned[1])), 40, 1);
}

TEST_F(VizelCameraTest, CreationPicksTheLastDeviceAtThePositionAndFailsWithoutOne) {
  auto back = makeVideo();
  EXPECT_EQ(back->cameraPosition(), 1);
  EXPECT_TRUE(back->captureAsYUV());
  EXPECT_TRUE(back->isFullYUVRange());
  EXPECT_EQ(back->videoOutput()->videoPixelFormat(),
            platform::PixelFormatType::BiPlanar420FullRange);
  EXPECT_FALSE(back->videoOutput()->alwaysDiscardsLateVideoFrames());
  // Before any frame the camera prefers the 709 matrix; the frames test below shows it switching
  // to full-range 601 once the sensor's tag is seen.
  EXPECT_EQ(back->preferredConversion(), kVizelColorConversion709);
  EXPECT_EQ(back->captureSessionPreset(), "AVCaptureSessionPreset640x480");
  EXPECT_FALSE(back->isRunning());

  auto front = makeVideo("AVCaptureSessionPreset640x480", 2);
  EXPECT_EQ(front->cameraPosition(), 2);

  // Taking the front camera away makes position 2 fail, and position 7, matching no device, fails
  // as well.
  cameratest::configureCamera(1.0, /*front=*/false);
  EXPECT_EQ(VizelVideoCamera::create("AVCaptureSessionPreset640x480", 2), nullptr);
  EXPECT_EQ(VizelVideoCamera::create("AVCaptureSessionPreset640x480", 7), nullptr);
  // Created without arguments, a still camera uses the photo preset with a JPEG quality of 0.8.
  auto still = VizelStillCamera::create();
  ASSERT_TRUE(still);
  EXPECT_EQ(still->captureSessionPreset(), "AVCaptureSessionPresetPhoto");
  EXPECT_DOUBLE_EQ(still->jpegCompressionQuality(), 0.8);
}

TEST_F(VizelCameraTest, FramesFlowFromTheSensorThroughAFilter) {
  auto camera = makeVideo();
  auto delegate = std::make_shared<RecordingDelegate>();
  camera->setDelegate(delegate);
  auto exposure = std::make_shared<VizelExposureFilter>();
  auto plain = std::make_shared<FrameSink>();
  auto brightened = std::make_shared<FrameSink>();
  camera->addTarget(plain);
  camera->addTarget(exposure);
  exposure->addTarget(brightened);

  // Frames offered before startCameraCapture are not delivered.
  deliver(camera, 2);
  EXPECT_EQ(plain->count(), 0u) << "a session that is not running delivers nothing";

  camera->startCameraCapture();
  exposure->setExposure(1.0);
  deliver(camera, 3);
  ASSERT_EQ(plain->count(), 3u);
  ASSERT_EQ(brightened->count(), 3u);
  EXPECT_EQ(delegate->samples, 3);
  const auto frame = plain->last();
  EXPECT_EQ(frame.width, 640);
  EXPECT_EQ(frame.height, 480);
  // The simulated room at the default exposure: dim but not black, and the gain doubles it.
  EXPECT_GT(frame.meanLuma(), 2.0);
  // A factor of 1.6 rather than 2 leaves slack below an exact doubling.
  EXPECT_GT(brightened->last().meanLuma(), 1.6 * frame.meanLuma());
  // The sensor's BT.601 tag chooses the full-range BT.601 matrix.
  EXPECT_EQ(camera->preferredConversion(), kVizelColorConversion601FullRange);
  const auto times = plain->times();
  // Each frame carries a later timestamp than the one before.
  EXPECT_TRUE(times[0] < times[1] && times[1] < times[2]);

  // Pausing drops frames without stopping the session; resuming lets the next frame through.
  camera->pauseCameraCapture();
  deliver(camera, 2);
  EXPECT_EQ(plain->count(), 3u) << "paused frames are dropped";
  camera->resumeCameraCapture();
  deliver(camera, 1);
  EXPECT_EQ(plain->count(), 4u);

  // After stopping, a delivered frame reaches no target.
  camera->stopCameraCapture();
  EXPECT_FALSE(camera->isRunning());
  deliver(camera, 1);
  EXPECT_EQ(plain->count(), 4u);
}

TEST_F(VizelCameraTest, AFrameWaitsForTheOneInProcessingAndLaterOnesAreDropped) {
  auto camera = makeVideo();
  auto sink = std::make_shared<FrameSink>();
  camera->addTarget(sink);
  camera->startCameraCapture();

  // Hold the processing queue, as a slow filter chain would.
  platform::Semaphore release, holding;
  // Blocks the processing queue until release is signalled; waiting on holding makes sure the
  // block is running before the frames arrive.
  runAsynchronouslyOnVideoProcessingQueue([&] {
    holding.signal();
    release.wait();
  });
  holding.wait();
  // All five frames arrive while the queue is held: kMaxFramesInFlight of them are taken and wait,
  // and the rest are counted as dropped.
  camera->captureSession()->deliverVideoFrames(5);
  release.signal();
  settle();
  // The first two frames go through, in order; the three behind them are late.
  ASSERT_EQ(sink->count(), std::size_t(VizelVideoCamera::kMaxFramesInFlight));
  EXPECT_TRUE(sink->times()[0] < sink->times()[1]);
  // Dropped plus processed add up to the five delivered.
  EXPECT_EQ(camera->droppedFrameCount(), 5 - VizelVideoCamera::kMaxFramesInFlight);
  EXPECT_EQ(camera->processedFrameCount(), VizelVideoCamera::kMaxFramesInFlight);
  // Nothing is left waiting: the next frames go through, one at a time.
  deliver(camera, 2);
  EXPECT_EQ(sink->count(), std::size_t(VizelVideoCamera::kMaxFramesInFlight + 2));
  EXPECT_EQ(camera->droppedFrameCount(), 5 - VizelVideoCamera::kMaxFramesInFlight);
}

// Turning a frame by the combined mode gives the very pixels that turning it twice gives, for
// every pair of modes; and a quarter turn brings each edge where it was asked to go.
TEST(VizelCameraConversion, CombinedAndEdgeToEdgeTurnsMatchTurningStepByStep) {
  // A 3x2 frame with a different colour in every pixel.
  auto turned = [](const platform::MediaPixelBuffer& source, VizelRotationMode mode) {
    // Converts with the mode into a tightly packed RGBA array, then repacks it as BGRA32 so the
    // result can be turned again as a source.
    const platform::Size size =
        VizelRotatedSize({double(source.width()), double(source.height())}, mode);
    auto out = platform::MediaPixelBuffer::make(int(size.width), int(size.height),
                                                platform::PixelFormatType::BGRA32);
    std::vector<std::uint8_t> rgba(std::size_t(out->width()) * out->height() * 4);
    VizelConvertToRGBA(source, kVizelColorConversion601FullRange, true, mode, out->width(),
                       out->height(), rgba.data(), std::size_t(out->width()) * 4);
    for (int y = 0; y < out->height(); ++y) {
      for (int x = 0; x < out->width(); ++x) {
        const std::uint8_t* p = &rgba[(std::size_t(y) * out->width() + x) * 4];
        std::uint8_t* o = out->baseAddress() + y * out->bytesPerRow() + 4 * x;
        // RGBA to BGRA: red and blue change places and alpha is forced opaque.
        o[0] = p[2], o[1] = p[1], o[2] = p[0], o[3] = 255;
      }
    }
    return out;
  };
  // Compares only width*4 bytes of each row, so row padding cannot make two equal frames differ.
  auto same = [](const platform::MediaPixelBuffer& a, const platform::MediaPixelBuffer& b) {
    if (a.width() != b.width() || a.height() != b.height()) return false;
    for (int y = 0; y < a.height(); ++y) {
      if (std::memcmp(a.baseAddress() + y * a.bytesPerRow(), b.baseAddress() + y * b.bytesPerRow(),
                      std::size_t(a.width()) * 4) != 0)
        return false;
    }
    return true;
  };
  // Blue is 40*x, green 100*y and red a constant 7, so all six pixels differ and column 0 is the
  // only one with blue 0.
  auto frame = platform::MediaPixelBuffer::make(3, 2, platform::PixelFormatType::BGRA32);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      std::uint8_t* p = frame->baseAddress() + y * frame->bytesPerRow() + 4 * x;
      p[0] = std::uint8_t(40 * x), p[1] = std::uint8_t(100 * y), p[2] = 7, p[3] = 255;
    }
  }
  // All 64 ordered pairs of the eight modes: two turns in a row must match one turn by
  // VizelRotationThen(a, b), pixel for pixel.
  for (int first = 0; first < 8; ++first) {
    for (int second = 0; second < 8; ++second) {
      const auto a = VizelRotationMode(first), b = VizelRotationMode(second);
      EXPECT_TRUE(same(*turned(*turned(*frame, a), b), *turned(*frame, VizelRotationThen(a, b))))
          << "first " << first << ", then " << second;
    }
  }
  // Where a frame's left edge (its pixel column 0) goes: seen by the column's colour.
  using platform::SensorUp;
  // A quarter turn makes the 3x2 frame 2x3, so (1,0) is on the top row and (1,2) on the bottom; a
  // half turn keeps it 3x2, and x=2 is its right column; no turn leaves column 0 on the left.
  const struct {
    SensorUp to;
    int x, y;  // a pixel of the turned frame on that edge
  } edges[] = {{SensorUp::Top, 1, 0},
               {SensorUp::Right, 2, 1},
               {SensorUp::Bottom, 1, 2},
               {SensorUp::Left, 0, 1}};
  for (const auto& e : edges) {
    const auto out = turned(*frame, VizelTurnBetween(SensorUp::Left, e.to));
    const std::uint8_t* p = out->baseAddress() + e.y * out->bytesPerRow() + 4 * e.x;
    // Blue 0 marks a pixel that came from the source's column 0.
    EXPECT_EQ(p[0], 0) << "the left edge goes to edge " << int(e.to);
  }
}

TEST_F(VizelCameraTest, OrientationTurnsTheFrameWhileConverting) {
  auto camera = makeVideo();
  auto sink = std::make_shared<FrameSink>();
  camera->addTarget(sink);
  // The turn happens inside the conversion, so the camera's output rotation and the sink's stay at
  // none, and a 640x480 sensor frame comes out 480x640.
  camera->setOutputImageOrientation(1);
  EXPECT_EQ(camera->internalRotation(), kVizelRotateRight);
  EXPECT_EQ(camera->outputRotation(), kVizelNoRotation);
  EXPECT_EQ(sink->rotation(), kVizelNoRotation);
  camera->startCameraCapture();
  deliver(camera, 1);
  EXPECT_EQ(sink->last().width, 480);
  EXPECT_EQ(sink->last().height, 640);

  auto front = makeVideo("AVCaptureSessionPreset640x480", 2);
  front->setOutputImageOrientation(1);
  front->setHorizontallyMirrorFrontFacingCamera(true);
  // For the front camera held in portrait, mirroring adds a vertical flip to the right turn.
  EXPECT_EQ(front->internalRotation(), kVizelRotateRightFlipVertical);
  // The rear flag does not apply to the front camera.
  front->setHorizontallyMirrorRearFacingCamera(false);
  EXPECT_EQ(front->internalRotation(), kVizelRotateRightFlipVertical);
}

// The sensor is fixed in the device: however the device is held, with the interface turned
// the same way the picture shows the room upright, for either camera, mirrored or not.
TEST_F(VizelCameraTest, ThePictureStandsUprightHoweverTheDeviceIsHeld) {
  struct Case {
    std::int64_t position;
    bool mirrored;
  };
  // Each case makes a fresh camera after the device orientation is set, then reads the room's pose
  // from a single frame.
  cameratest::configureCamera(3.0);  // bright enough that the room shows without much noise
  for (std::int64_t orientation : {1, 2, 3, 4}) {
    for (const Case c : {Case{1, false}, Case{2, false}, Case{2, true}}) {
      SCOPED_TRACE(testing::Message() << "orientation " << orientation << " position " << c.position
                                      << (c.mirrored ? " mirrored" : ""));
      platform::Device::setOrientation(platform::DeviceOrientation(orientation));
      auto camera = makeVideo("AVCaptureSessionPreset640x480", c.position);
      ASSERT_TRUE(camera);
      camera->setHorizontallyMirrorFrontFacingCamera(c.mirrored);
      camera->setOutputImageOrientation(orientation);
      auto sink = std::make_shared<FrameSink>();
      camera->addTarget(sink);
      camera->startCameraCapture();
      deliver(camera, 1);
      camera->stopCameraCapture();
      ASSERT_EQ(sink->count(), 1u);
      const auto frame = sink->last();
      // Orientations 1 and 2 give a portrait frame 480 wide; 3 and 4 give a landscape one 640
      // wide.
      EXPECT_EQ(frame.width, orientation <= 2 ? 480 : 640);
      const auto pose = cameratest::roomPose(frame);
      EXPECT_TRUE(pose.upright()) << pose;
    }
  }
  // Puts the device back in portrait for the tests that follow.
  platform::Device::setOrientation(platform::DeviceOrientation::Portrait);
}

TEST_F(VizelCameraTest, CommitSendsDirtyValuesOnceAndReportsOnTheMainThread) {
  auto camera = makeVideo();
  auto delegate = std::make_shared<RecordingDelegate>();
  camera->setDelegate(delegate);
  auto device = camera->inputCamera();

  camera->commitExposure();
  EXPECT_EQ(device->customExposureRequestCount(), 0) << "nothing is dirty after creation";

  camera->startCameraCapture();
  // Each setter logs its value and marks the exposure dirty; nothing reaches the device before the
  // commit.
  camera->setIso(400);
  camera->setTime({1, 12});
  EXPECT_TRUE(log_.contains("Set ISO 400.00"));
  EXPECT_TRUE(log_.contains("Set time 1/12 sec"));
  camera->commitExposure();
  EXPECT_TRUE(log_.contains("Commit exposure"));
  // The camera stays busy while a request has not yet been completed.
  EXPECT_TRUE(camera->busy());
  EXPECT_EQ(device->customExposureRequestCount(), 1);
  // The completion has not come yet: the values are still dirty and a second commit asks again.
  camera->commitExposure();
  EXPECT_EQ(device->customExposureRequestCount(), 2);

  deliver(camera, 3);  // the sensor applies the exposure a few frames later
  // Two requests went out, and the test waits on the main loop for two delegate updates.
  ASSERT_TRUE(serveMainUntil([&] { return delegate->updates >= 2; }));
  EXPECT_TRUE(delegate->onMainThread);
  EXPECT_FALSE(camera->exposureDirty());
  EXPECT_FALSE(camera->busy());
  EXPECT_FLOAT_EQ(device->iso(), 400);
  EXPECT_NEAR(device->exposureDuration().seconds(), 1.0 / 12, 1e-6);
  EXPECT_EQ(device->exposureMode(), platform::ExposureMode::Custom);

  // Once a completion has cleared the dirty flag, a commit sends nothing.
  camera->commitExposure();
  EXPECT_EQ(device->customExposureRequestCount(), 2) << "clean values are not sent again";

  camera->autoExposure();
  EXPECT_EQ(device->exposureMode(), platform::ExposureMode::ContinuousAutoExposure);
  // The main loop is drained first so that any update already queued would be counted before the
  // check.
  platform::RunLoop::main().drain();
  EXPECT_EQ(delegate->updates, 2) << "automatic exposure sends no delegate message";
}

TEST_F(VizelCameraTest, LockFailureLeavesTheExposureDirtyAndTheDeviceAsItWas) {
  auto camera = makeVideo();
  auto device = camera->inputCamera();
  // With locking failing, a commit leaves the values dirty and sends nothing, so the camera is not
  // busy either.
  device->setLockFailsForTesting(true);
  camera->setIso(800);
  camera->commitExposure();
  EXPECT_TRUE(log_.contains("Unable to lock device for exposure"));
  EXPECT_TRUE(camera->exposureDirty());
  EXPECT_FALSE(camera->busy());
  EXPECT_EQ(device->customExposureRequestCount(), 0);
  EXPECT_EQ(device->exposureMode(), platform::ExposureMode::ContinuousAutoExposure);

  camera->autoExposure();  // quietly does nothing
  bool focused = true;
  // The focus completion runs at once with false when the lock cannot be taken.
  camera->setFocusPointOfInterest({0.2, 0.3}, [&](bool ok) { focused = ok; });
  EXPECT_FALSE(focused);
  EXPECT_TRUE(log_.contains("Unable to lock device for focus"));

  device->setLockFailsForTesting(false);
  camera->commitExposure();
  // The ISO set earlier is still dirty, so the first commit after locking works again sends it.
  EXPECT_EQ(device->customExposureRequestCount(), 1) << "the dirty values go at the next commit";
}

TEST_F(VizelCameraTest, ValuesOutsideTheActiveFormatAreKeptInsideIt) {
  auto camera = makeVideo();
  // Out-of-range values are clamped: ISO 5000 goes to 1600 and 1/1 s to 1/2; ISO 3 goes to 25 and
  // 1/100000 s to 1/8000; a NaN ISO lands on 25 and a zero-denominator time on 1/8000; 300 and
  // 1/64 are inside and pass unchanged.
  auto device = camera->inputCamera();  // ISO 25..1600, 1/8000..1/2 s
  struct Case {
    float iso;
    VizelExposureTime time;
    float deviceIso;
    double deviceSeconds;
  };
  const Case cases[] = {
      {5000, {1, 1}, 1600, 0.5},
      {3, {1, 100000}, 25, 1.0 / 8000},
      {NAN, {1, 0}, 25, 1.0 / 8000},
      {300, {1, 64}, 300, 1.0 / 64},
  };
  for (const auto& c : cases) {
    // With the session stopped, the request applies at once, and the completion clears the dirty
    // flag through the main loop.
    camera->commitExposureIsoAndTime(c.iso, c.time);  // stopped session: applies at once
    ASSERT_TRUE(serveMainUntil([&] { return !camera->exposureDirty(); }));
    EXPECT_FLOAT_EQ(device->iso(), c.deviceIso);
    EXPECT_NEAR(device->exposureDuration().seconds(), c.deviceSeconds, 1e-6);
  }
  // One request per commit, four in all.
  EXPECT_EQ(device->customExposureRequestCount(), 4);
}

TEST_F(VizelCameraTest, RotateCameraSwitchesSidesAndLowersThePresetOnAPhone) {
  auto camera = makeVideo("AVCaptureSessionPreset1920x1080");
  auto sink = std::make_shared<FrameSink>();
  camera->addTarget(sink);
  camera->setOutputImageOrientation(1);
  camera->setHorizontallyMirrorFrontFacingCamera(true);
  camera->startCameraCapture();

  // On a phone, going to the front camera lowers 1920x1080 to 1280x720, whose portrait-turned
  // frames are 720x1280; the front device's ISO range tops out at 1000.
  EXPECT_EQ(camera->rotateCamera(), 2);
  EXPECT_EQ(camera->cameraPosition(), 2);
  EXPECT_EQ(camera->inputCamera()->position(), CaptureDevicePosition::Front);
  EXPECT_EQ(camera->captureSessionPreset(), "AVCaptureSessionPreset1280x720");
  EXPECT_EQ(camera->internalRotation(), kVizelRotateRightFlipVertical);
  EXPECT_FLOAT_EQ(camera->isoRange().high, 1000);
  deliver(camera, 1);
  EXPECT_EQ(sink->last().width, 720);
  EXPECT_EQ(sink->last().height, 1280);

  EXPECT_EQ(camera->rotateCamera(), 1);
  // Going back to the rear camera keeps 1280x720 and brings back the 1600 ISO ceiling; the 640x480
  // preset set afterwards gives 480x640 frames.
  EXPECT_EQ(camera->captureSessionPreset(), "AVCaptureSessionPreset1280x720")
      << "going back applies no preset; the caller restores its own";
  EXPECT_EQ(camera->internalRotation(), kVizelRotateRight);
  EXPECT_FLOAT_EQ(camera->isoRange().high, 1600);
  camera->changeSessionPreset("AVCaptureSessionPreset640x480");
  deliver(camera, 1);
  EXPECT_EQ(sink->last().width, 480);
  EXPECT_EQ(sink->last().height, 640);

  // Configured as a tablet, the switch to the front camera keeps the current preset.
  platform::Device::configure("ipad");
  EXPECT_EQ(camera->rotateCamera(), 2);
  EXPECT_EQ(camera->captureSessionPreset(), "AVCaptureSessionPreset640x480")
      << "only a phone lowers the preset";
}

TEST_F(VizelCameraTest, RotateCameraWithoutAFrontCameraDoesNothing) {
  cameratest::configureCamera(1.0, /*front=*/false);
  auto camera = makeVideo("AVCaptureSessionPreset1920x1080");
  // With no front camera, rotateCamera returns 0 and changes neither the position nor the preset.
  EXPECT_EQ(camera->rotateCamera(), 0);
  EXPECT_EQ(camera->cameraPosition(), 1);
  EXPECT_EQ(camera->captureSessionPreset(), "AVCaptureSessionPreset1920x1080");
}

TEST_F(VizelCameraTest, FocusPointOnlyWhereTheDeviceSupportsIt) {
  auto back = makeVideo();
  std::optional<bool> result;
  // The back device takes the point as given; the front device does not support a focus point, and
  // its completion gets false.
  back->setFocusPointOfInterest({0.25, 0.75}, [&](bool ok) { result = ok; });
  ASSERT_TRUE(result.has_value()) << "the completion runs on the caller's thread, at once";
  EXPECT_TRUE(*result);
  EXPECT_DOUBLE_EQ(back->inputCamera()->focusPointOfInterest().x, 0.25);
  EXPECT_DOUBLE_EQ(back->inputCamera()->focusPointOfInterest().y, 0.75);

  auto front = makeVideo("AVCaptureSessionPreset640x480", 2);
  result.reset();
  front->setFocusPointOfInterest({0.5, 0.5}, [&](bool ok) { result = ok; });
  EXPECT_EQ(result, std::optional<bool>(false));
}

TEST_F(VizelCameraTest, AudioEncodingTargetAddsAndRemovesTheMicrophone) {
  auto camera = makeVideo();
  auto writer = std::make_shared<FakeWriter>();
  // Setting a writer adds a microphone input next to the camera and an audio output, and tells the
  // writer it has an audio track.
  camera->setAudioEncodingTarget(writer);
  EXPECT_TRUE(camera->addedAudioInputsDueToEncodingTarget());
  EXPECT_TRUE(camera->audioOutput());
  EXPECT_TRUE(camera->microphone());
  EXPECT_TRUE(writer->audioTrack);
  EXPECT_EQ(camera->captureSession()->inputs().size(), 2u);

  camera->startCameraCapture();
  // Once capture has started, each delivered audio buffer reaches the writer.
  camera->captureSession()->deliverAudioBuffers(3);
  EXPECT_EQ(writer->buffers, 3);

  // A second writer reuses the output that is there.
  auto second = std::make_shared<FakeWriter>();
  // The second writer replaces the first: the output count stays at two, and new buffers reach
  // only the second writer.
  camera->setAudioEncodingTarget(second);
  EXPECT_EQ(camera->captureSession()->outputs().size(), 2u);
  camera->captureSession()->deliverAudioBuffers(1);
  EXPECT_EQ(second->buffers, 1);
  EXPECT_EQ(writer->buffers, 3);

  // Clearing the target removes the microphone input and the audio output, so a delivery reaches
  // nothing and returns 0.
  camera->setAudioEncodingTarget(nullptr);
  EXPECT_FALSE(camera->addedAudioInputsDueToEncodingTarget());
  EXPECT_FALSE(camera->audioOutput());
  EXPECT_EQ(camera->captureSession()->inputs().size(), 1u);
  EXPECT_EQ(camera->captureSession()->deliverAudioBuffers(1), 0);
}

// ---- still photos

class VizelStillCameraTest : public VizelCameraTest {
 protected:
  // Each photo test starts with a running 640x480 rear still camera whose chain ends at an
  // exposure filter.
  void SetUp() override {
    camera_ = VizelStillCamera::create("AVCaptureSessionPreset640x480", 1);
    ASSERT_TRUE(camera_);
    filter_ = std::make_shared<VizelExposureFilter>();
    camera_->addTarget(filter_);
    camera_->startCameraCapture();
  }
  // Waits for the JPEG handler.
  struct Result {
    std::string jpeg;
    std::optional<platform::CaptureError> error;
    platform::Attachments metadata;
  };
  // Waits up to 30 s for the JPEG handler. Metadata is read inside the handler, because afterwards
  // currentCaptureMetadata is empty, as the first photo test checks.
  Result capture(platform::ImageOrientation orientation = platform::ImageOrientation::Up) {
    Result result;
    platform::Semaphore done;
    camera_->capturePhotoAsJPEGProcessedUpToFilter(
        filter_, orientation,
        [&](const std::string& jpeg, const std::optional<platform::CaptureError>& error) {
          result.jpeg = jpeg;
          result.error = error;
          result.metadata = camera_->currentCaptureMetadata();
          done.signal();
        });
    EXPECT_TRUE(done.waitFor(30));
    // The delivery ends once the handler has returned.
    EXPECT_TRUE(serveMainUntil([&] { return !camera_->photoOutput()->isCapturingStillImage(); }));
    return result;
  }
  std::shared_ptr<VizelStillCamera> camera_;
  std::shared_ptr<VizelExposureFilter> filter_;
};

TEST_F(VizelStillCameraTest, PhotoGoesThroughTheChainAndComesBackAsJPEG) {
  auto view = std::make_shared<FrameSink>();
  filter_->addTarget(view);
  const auto r = capture();
  ASSERT_FALSE(r.error) << r.error->description();
  auto image = platform::decodeJPEG(r.jpeg);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->pixelWidth(), 640);
  EXPECT_EQ(image->pixelHeight(), 480);
  // A photo goes through the whole chain, so a view behind the filter sees it as a frame.
  EXPECT_EQ(view->count(), 1u) << "the photo frame reaches the view as well";
  EXPECT_EQ(r.metadata.count("ISOSpeedRatings"), 1u);
  EXPECT_TRUE(camera_->currentCaptureMetadata().empty());

  // The gain of the chain shows in the photo.
  filter_->setExposure(2.0);
  const auto brighter = capture();
  ASSERT_FALSE(brighter.error);
  auto lit = platform::decodeJPEG(brighter.jpeg);
  ASSERT_TRUE(lit);
  // Mean green (byte 1 of each RGBA pixel) over the whole decoded image.
  auto mean = [](const platform::Image& img) {
    double s = 0;
    for (int y = 0; y < img.pixelHeight(); ++y)
      for (int x = 0; x < img.pixelWidth(); ++x) s += img.row(y)[x * 4 + 1];
    return s / (img.pixelWidth() * img.pixelHeight());
  };
  // An exposure of 2.0 is expected to raise the mean well past 2.5 times the plain photo's.
  EXPECT_GT(mean(*lit), 2.5 * mean(*image));

  // The live stream carries on afterwards: the token was given back.
  deliver(camera_, 1);
  // Two photos and one live frame have reached the view.
  EXPECT_EQ(view->count(), 3u);
}

// A photo takes the token from the moment it is asked for: a live frame already waiting on the
// processing queue then finds it gone and is dropped, rather than going through the chain while
// the photo is on its way; and frames flow again once the photo is over.
TEST_F(VizelStillCameraTest, ALiveFrameWaitingWhenAPhotoIsAskedForIsDropped) {
  // Live frames at a quarter of the photo's size tell the two apart.
  camera_->setLiveFrameSizeLimit({320, 240});
  auto sink = std::make_shared<FrameSink>();
  filter_->addTarget(sink);
  platform::Semaphore release, holding;
  runAsynchronouslyOnVideoProcessingQueue([&] {
    holding.signal();
    release.wait();
  });
  holding.wait();
  // The live frame is now queued behind the blocked queue, before the photo is asked for.
  camera_->captureSession()->deliverVideoFrames(1);  // waits behind the held queue
  // The queue goes on once the photo has the token (or, where the photo waits for the frame
  // instead, after a while rather than never).
  std::thread releaser([&] {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!camera_->photoOutput()->isCapturingStillImage() &&
           std::chrono::steady_clock::now() < giveUp)
      std::this_thread::yield();
    release.signal();
  });
  const auto r = capture();
  releaser.join();
  ASSERT_FALSE(r.error) << r.error->description();
  auto image = platform::decodeJPEG(r.jpeg);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->pixelWidth(), 640);
  settle();
  ASSERT_EQ(sink->count(), 1u) << "only the photo went through the chain";
  EXPECT_EQ(sink->last().width, 640);
  // The queued live frame found the token taken and is the one frame dropped.
  EXPECT_EQ(camera_->droppedFrameCount(), 1);
  // After the photo, three live frames pass at the live size and none are dropped.
  deliver(camera_, 3);
  EXPECT_EQ(sink->count(), 4u);
  EXPECT_EQ(sink->last().width, 320);
  EXPECT_EQ(camera_->droppedFrameCount(), 1);
}

TEST_F(VizelStillCameraTest, ASecondCaptureWhileOneIsInProgressIsRefused) {
  std::optional<platform::CaptureError> second;
  bool firstOk = false;
  platform::Semaphore done;
  // This capture form leaves giving the token back to the handler, which is why each handler calls
  // releaseFrameRenderingToken itself.
  camera_->capturePhotoProcessedUpToFilter(
      filter_, [&](const std::optional<platform::CaptureError>& e) {
        firstOk = !e;
        camera_->releaseFrameRenderingToken();
        // Still inside the first delivery: the photo output is busy.
        camera_->capturePhotoProcessedUpToFilter(
            filter_, [&](const std::optional<platform::CaptureError>& e2) {
              second = e2;
              camera_->releaseFrameRenderingToken();
            });
        done.signal();
      });
  ASSERT_TRUE(done.waitFor(30));
  ASSERT_TRUE(serveMainUntil([&] { return !camera_->photoOutput()->isCapturingStillImage(); }));
  EXPECT_TRUE(firstOk);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->code, -11830);
  EXPECT_EQ(second->domain, platform::kMediaErrorDomain);
  // Both tokens came back: a third capture works.
  const auto r = capture();
  EXPECT_FALSE(r.error) << r.error->description();
}

TEST_F(VizelStillCameraTest, PhotoLargerThanTheBackEndTakesIsScaled) {
  // With a 400-pixel maximum texture, the 640x480 photo comes back scaled to 400x300, keeping its
  // shape.
  camera_->setMaximumTextureSizeForTesting(400);
  const auto r = capture();
  ASSERT_FALSE(r.error) << r.error->description();
  auto image = platform::decodeJPEG(r.jpeg);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->pixelWidth(), 400);
  EXPECT_EQ(image->pixelHeight(), 300);
}

TEST_F(VizelStillCameraTest, PhotoWithTheSessionStoppedIsAnError) {
  // With the session stopped, the handler gets an error and an empty JPEG, and the token is still
  // returned, since a capture after restarting succeeds.
  camera_->stopCameraCapture();
  const auto r = capture();
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.jpeg.empty());
  camera_->startCameraCapture();
  const auto again = capture();
  EXPECT_FALSE(again.error) << "the token came back after the error: "
                            << again.error->description();
}

TEST_F(VizelStillCameraTest, PausedLiveFramesDoNotSwallowThePhoto) {
  // The photo is delivered while live frames are paused, and capture stays paused afterwards.
  camera_->pauseCameraCapture();
  const auto r = capture();
  ASSERT_FALSE(r.error) << r.error->description();
  EXPECT_TRUE(camera_->capturePaused());
}

TEST_F(VizelStillCameraTest, LiveFramesComeAtTheViewsSizeAndPhotosAtTheSensorsSize) {
  // The limit covers a view in either orientation, keeps the frame's shape and never enlarges.
  struct Case {
    platform::Size limit;
    double width, height;
  };
  // The frame's long side is brought down to the limit's longer side, keeping 4:3: a 300x100 limit
  // gives 300 wide and 226 tall, and 100x400 gives 400x300. A zero limit or a larger one
  // (1280x960) leaves 640x480 as it is, and 240x320 gives the same as 320x240.
  const Case cases[] = {
      {{0, 0}, 640, 480},     {{1280, 960}, 640, 480}, {{320, 240}, 320, 240},
      {{240, 320}, 320, 240}, {{300, 100}, 300, 226},  {{100, 400}, 400, 300},
  };
  auto frame =
      platform::MediaPixelBuffer::make(640, 480, platform::PixelFormatType::BiPlanar420FullRange);
  for (const auto& c : cases) {
    camera_->setLiveFrameSizeLimit(c.limit);
    const auto size = camera_->liveFrameSize(*frame);
    EXPECT_EQ(size.width, c.width) << c.limit.width << "x" << c.limit.height;
    EXPECT_EQ(size.height, c.height) << c.limit.width << "x" << c.limit.height;
  }

  auto view = std::make_shared<FrameSink>();
  filter_->addTarget(view);
  // A portrait-shaped limit still yields 320x240 live frames, while the photo comes at the
  // sensor's full 640x480 and live frames keep their smaller size afterwards.
  camera_->setLiveFrameSizeLimit({240, 320});
  deliver(camera_, 1);
  ASSERT_EQ(view->count(), 1u);
  EXPECT_EQ(view->last().width, 320);
  EXPECT_EQ(view->last().height, 240);
  const auto r = capture();
  ASSERT_FALSE(r.error) << r.error->description();
  auto image = platform::decodeJPEG(r.jpeg);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->pixelWidth(), 640);
  EXPECT_EQ(image->pixelHeight(), 480);
  deliver(camera_, 1);
  EXPECT_EQ(view->last().width, 320) << "live frames go on at the view's size";
}
