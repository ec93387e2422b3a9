// Pictures from real GStreamer sources through the camera source: however the device is held and
// whichever way the interface stands, a live picture lies as the simulated sensor's does, and the
// front camera mirrors both alike. The live frames come from a movie written here with FFmpeg,
// whose picture has a known top and a known left.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "camera/vizel_video_camera.h"
#include "camera_test_support.h"
#include "platform/av/capture/gst_capture.h"
#include "test_support.h"

using namespace umbrix;

using cameratest::Edge;
using cameratest::FrameSink;
using cameratest::Pose;
using platform::DeviceOrientation;

namespace {

// One second of four coloured quarters (see quartersPoseOf) at 10 frames a second.
std::string writeQuartersMovie(const testsupport::TempDir& dir) {
  const std::string movie = dir.file("quarters.mov");
  const std::string command =
      "ffmpeg -v error -y -f lavfi -i "
      "color=c=red:s=320x240:r=10:d=1,"
      "drawbox=x=160:y=0:w=160:h=120:c=lime:t=fill,"
      "drawbox=x=160:y=120:w=160:h=120:c=white:t=fill,"
      "drawbox=x=0:y=120:w=160:h=120:c=blue:t=fill "
      "-c:v libx264 -pix_fmt yuv420p '" +
      movie + "'";
  return std::system(command.c_str()) == 0 ? movie : std::string();
}

// The first frame a live source hands over, as it handed it.
platform::MediaPixelBufferPtr firstLiveFrame(const platform::VideoSourcePtr& source) {
  std::mutex mutex;
  platform::MediaPixelBufferPtr first;
  platform::VideoSource::Handlers handlers;
  handlers.onFrame = [&](const platform::VideoFrame& frame) {
    std::lock_guard lock(mutex);
    if (!first) first = frame.pixels;
  };
  handlers.onEnd = [](const platform::CaptureError&) {};
  const platform::Result<void> started = source->start(640, 480, std::move(handlers));
  EXPECT_TRUE(started) << started.error().message;
  // The pipeline runs in real time on its own threads.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (first || !started || std::chrono::steady_clock::now() > end) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  source->stop();
  std::lock_guard lock(mutex);
  return first;
}

// A camera source on the simulated camera of a position that also takes frames handed to it,
// as a live camera at that position delivers them.
class FedCamera : public VizelVideoCamera {
 public:
  static std::shared_ptr<FedCamera> make(std::int64_t position) {
    std::shared_ptr<FedCamera> camera(new FedCamera());
    if (!camera->setup("AVCaptureSessionPreset640x480", position)) return nullptr;
    return camera;
  }
  void feed(const platform::MediaPixelBufferPtr& pixels) {
    auto sample = platform::SampleBuffer::makeVideo(pixels, platform::MediaTime::make(1, 30),
                                                    platform::MediaTime::make(1, 30));
    runSynchronouslyOnVideoProcessingQueue([&] { processVideoSampleBuffer(sample); });
  }
};

class LiveOrientationTest : public cameratest::CameraTestBase {
 protected:
  LiveOrientationTest() {
    cameratest::configureCamera(3.0);  // bright enough that the room shows without much noise
  }
  ~LiveOrientationTest() override { platform::Device::setOrientation(DeviceOrientation::Portrait); }
};

TEST_F(LiveOrientationTest, ALivePictureLiesAsTheSimulatedSensorsDoes) {
  testsupport::TempDir dir;
  const std::string movie = writeQuartersMovie(dir);
  ASSERT_FALSE(movie.empty());
  const auto ready = platform::gst::initialize();
  ASSERT_TRUE(ready) << ready.error().message;
  auto made = platform::gst::makeFileVideoSource(movie);
  ASSERT_TRUE(made) << made.error().message;
  const platform::VideoSourcePtr source = *made;
  const platform::MediaPixelBufferPtr live = firstLiveFrame(source);
  ASSERT_TRUE(live);

  struct Camera {
    std::int64_t position;
    bool mirrored;
  };
  for (const auto device :
       {DeviceOrientation::Portrait, DeviceOrientation::LandscapeLeft,
        DeviceOrientation::PortraitUpsideDown, DeviceOrientation::LandscapeRight}) {
    // A phone's interface stays in portrait; a tablet's turns with the device (the interface
    // orientation that goes with a device orientation has the same number).
    for (const bool interfaceTurns : {false, true}) {
      for (const Camera c : {Camera{1, false}, Camera{2, false}, Camera{2, true}}) {
        SCOPED_TRACE(testing::Message()
                     << "device orientation " << int(device)
                     << (interfaceTurns ? ", interface turned with it" : ", interface upright")
                     << ", position " << c.position << (c.mirrored ? " mirrored" : ""));
        platform::Device::setOrientation(device);
        auto camera = FedCamera::make(c.position);
        ASSERT_TRUE(camera);
        camera->setHorizontallyMirrorFrontFacingCamera(c.mirrored);
        camera->setOutputImageOrientation(interfaceTurns ? std::int64_t(device) : 1);
        auto sink = std::make_shared<FrameSink>();
        camera->addTarget(sink);

        camera->startCameraCapture();
        camera->captureSession()->deliverVideoFrames(1);
        cameratest::settle();
        camera->stopCameraCapture();
        ASSERT_EQ(sink->count(), 1u);
        const auto simulated = cameratest::roomPoseOf(sink->last());
        ASSERT_TRUE(simulated) << "the simulated room is seen";

        camera->feed(live);
        ASSERT_EQ(sink->count(), 2u);
        const cameratest::Frame frame = sink->last();
        const auto seen = cameratest::quartersPoseOf(frame);
        ASSERT_TRUE(seen) << "the movie's quarters are seen";

        EXPECT_EQ(*seen, *simulated);
        EXPECT_EQ(seen->mirrored, c.mirrored);
        if (interfaceTurns || device == DeviceOrientation::Portrait) {
          EXPECT_EQ(seen->up, Edge::Top);
          EXPECT_GT(frame.width, frame.height) << "the movie is wide";
        }
      }
    }
  }
}

}  // namespace
