// Real GStreamer pipelines through the same appsink code that real cameras and microphones use:
// test sources, a movie written here with FFmpeg, pipelines that end. Tests that need a camera
// device run only where one exists.
#include "platform/av/capture/gst_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "capture_test_support.h"
#include "platform/av/capture/capture_device.h"
#include "platform/av/capture/capture_session.h"
#include "platform/base/log.h"
#include "platform/base/notification_center.h"
#include "platform/base/run_loop.h"
#include "test_support.h"

using namespace platform;

namespace {

struct Rgb {
  double r, g, b;
};

// The colour of a bi-planar frame at (x, y) (even), through the BT.601 or BT.709 matrix it
// carries.
Rgb colourAt(const MediaPixelBuffer& b, int x, int y) {
  const bool bt709 = b.attachment(kYCbCrMatrixKey) == std::string(kYCbCrMatrixITU_R_709_2);
  const double Y = b.baseAddressOfPlane(0)[y * b.bytesPerRowOfPlane(0) + x];
  const std::uint8_t* c = b.baseAddressOfPlane(1) + (y / 2) * b.bytesPerRowOfPlane(1) + x;
  double yy = Y, u = c[0] - 128.0, v = c[1] - 128.0;
  if (!b.isFullRange()) yy = (Y - 16) * 255 / 219, u *= 255.0 / 224, v *= 255.0 / 224;
  const double rv = bt709 ? 1.575 : 1.402, gu = bt709 ? 0.187 : 0.344, gv = bt709 ? 0.468 : 0.714,
               bu = bt709 ? 1.856 : 1.772;
  return {yy + rv * v, yy - gu * u - gv * v, yy + bu * u};
}

Rgb centreColour(const MediaPixelBuffer& b) {
  return colourAt(b, b.width() / 2 & ~1, b.height() / 2 & ~1);
}

// What a data output handed over. Frames are measured and let go at once, as the camera does:
// a source lends only a few buffers.
struct Received {
  double time = 0;
  int width = 0, height = 0;
  Rgb centre{};
  Rgb corner{};  // the top left
  SampleBufferPtr audio;
};

class Collector : public SampleBufferDelegate {
 public:
  void captureOutputDidOutputSampleBuffer(CaptureOutput&, const SampleBufferPtr& s) override {
    Received r;
    r.time = s->presentationTimeStamp().seconds();
    if (s->isVideo()) {
      r.width = s->imageBuffer()->width();
      r.height = s->imageBuffer()->height();
      r.centre = centreColour(*s->imageBuffer());
      r.corner = colourAt(*s->imageBuffer(), 2, 2);
    } else {
      r.audio = s;
    }
    std::lock_guard lock(mutex_);
    received_.push_back(r);
  }
  std::vector<Received> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // Waits (the pipeline runs on its own threads, in real time) for `count` samples.
  bool waitFor(std::size_t count, double seconds = 20) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (received().size() < count) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Received> received_;
};

// A session with one device's input and a data output of its kind.
struct LiveRig {
  CaptureSessionPtr session = CaptureSession::make();
  std::shared_ptr<Collector> collector = std::make_shared<Collector>();
  std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>("test.live");
  std::shared_ptr<CaptureDataOutput> output;

  explicit LiveRig(const CaptureDevicePtr& device,
                   const char* preset = kCaptureSessionPreset640x480) {
    if (device->mediaType() == MediaType::Video) {
      auto video = CaptureVideoDataOutput::make();
      video->setAlwaysDiscardsLateVideoFrames(false);
      output = video;
    } else {
      output = CaptureAudioDataOutput::make();
    }
    EXPECT_TRUE(session->addInput(CaptureDeviceInput::make(device).valueOr(nullptr)));
    EXPECT_TRUE(session->addOutput(output));
    session->setSessionPreset(preset);
    output->setSampleBufferDelegate(collector, queue);
  }
  ~LiveRig() {
    session->stopRunning();
    queue->sync([] {});
  }
};

CaptureDevicePtr selectedCamera(const std::string& camera, const std::string& microphone = "none") {
  const auto selected = CaptureDevice::selectDevices({camera, microphone});
  EXPECT_TRUE(selected) << selected.error().message;
  return CaptureDevice::defaultDeviceWithMediaType(MediaType::Video);
}

class GstCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override { capturetest::configureOnDemand(); }
  void TearDown() override { ASSERT_TRUE(CaptureDevice::selectDevices({})); }
};

TEST_F(GstCaptureTest, ASolidColourComesOutAsThatColourAtTheAskedSizeWithRisingTimes) {
  // Each format the copy takes, in each of the two matrices the camera source reads.
  const struct {
    const char* caps;
    const char* preset;
    int width, height;
  } rows[] = {
      {"video/x-raw,format=NV12", kCaptureSessionPreset640x480, 640, 480},
      {"video/x-raw,format=YUY2", kCaptureSessionPreset640x480, 640, 480},
      {"video/x-raw,format=NV12,width=1280,height=720,colorimetry=bt709",
       kCaptureSessionPreset1280x720, 1280, 720},
      // Cameras of another shape fill the frame, cropped evenly as the preview crops, with no
      // black bands.
      {"video/x-raw,format=I420,width=320,height=240", kCaptureSessionPreset1280x720, 1280, 720},
      {"video/x-raw,format=I420,width=7,height=3", kCaptureSessionPreset640x480, 640, 480},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.caps);
    auto camera = selectedCamera(
        std::string("pipeline:videotestsrc pattern=solid-color foreground-color=0xff00ff00 ! ") +
        row.caps);
    ASSERT_TRUE(camera);
    EXPECT_EQ(camera->position(), CaptureDevicePosition::Back);
    LiveRig rig(camera, row.preset);
    rig.session->startRunning();
    ASSERT_TRUE(rig.collector->waitFor(5));
    // Read before stopping: how long the pipeline takes to stop says nothing about the stamps.
    const double seen = platform::clock().now();
    rig.session->stopRunning();
    rig.queue->sync([] {});
    double last = -1;
    for (const Received& r : rig.collector->received()) {
      EXPECT_EQ(r.width, row.width);
      EXPECT_EQ(r.height, row.height);
      EXPECT_GT(r.time, last);
      last = r.time;
      for (const Rgb& c : {r.centre, r.corner}) {
        EXPECT_LT(c.r, 20);
        EXPECT_GT(c.g, 235);
        EXPECT_LT(c.b, 20);
      }
    }
    // Frames are stamped on the process clock as they are captured.
    EXPECT_NEAR(last, seen, 2.0);
  }
}

TEST_F(GstCaptureTest, TheNewestFrameIsTheStillPhoto) {
  auto camera =
      selectedCamera("pipeline:videotestsrc pattern=solid-color foreground-color=0xffff0000");
  ASSERT_TRUE(camera);
  LiveRig rig(camera);
  auto still = CaptureStillImageOutput::make();
  ASSERT_TRUE(rig.session->addOutput(still));
  rig.session->startRunning();
  ASSERT_TRUE(rig.collector->waitFor(2));
  Semaphore done;
  SampleBufferPtr photo;
  still->captureStillImageAsynchronously(
      [&](const SampleBufferPtr& s, const std::optional<CaptureError>& e) {
        EXPECT_FALSE(e);
        photo = s;
        done.signal();
      });
  ASSERT_TRUE(done.waitFor(10));
  ASSERT_TRUE(photo && photo->imageBuffer());
  EXPECT_EQ(photo->imageBuffer()->width(), 640);
  EXPECT_GT(centreColour(*photo->imageBuffer()).r, 235);
  EXPECT_EQ(photo->attachments().at("LensModel"), camera->localizedName());
}

TEST_F(GstCaptureTest, A440HzToneComesAsJoinedPcmOnTheProcessClock) {
  ASSERT_TRUE(CaptureDevice::selectDevices({"simulated", "pipeline:audiotestsrc freq=440"}));
  auto microphone = CaptureDevice::defaultDeviceWithMediaType(MediaType::Audio);
  ASSERT_TRUE(microphone);
  LiveRig rig(microphone);
  rig.session->startRunning();
  ASSERT_TRUE(rig.collector->waitFor(20));
  rig.session->stopRunning();
  rig.queue->sync([] {});
  std::vector<SampleBufferPtr> samples;
  for (const Received& r : rig.collector->received()) samples.push_back(r.audio);
  std::vector<std::int16_t> pcm;
  std::int64_t skipped = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    ASSERT_TRUE(samples[i]);
    const AudioSamples* a = samples[i]->audio();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->sampleRate, 44100);
    EXPECT_EQ(a->channels, 1);
    if (i) {
      // Joined exactly, but where the output dropped buffers for a delegate running late (a
      // busy machine): then the gap is those whole buffers, still on the sound's own clock.
      const int frames = samples[i - 1]->audio()->frameCount();
      const MediaTime step =
          subtract(samples[i]->presentationTimeStamp(), samples[i - 1]->presentationTimeStamp());
      const std::int64_t gap = std::llround(step.seconds() * 44100);
      EXPECT_EQ(step, MediaTime::make(gap, 44100));
      ASSERT_GT(frames, 0);
      EXPECT_EQ(gap % frames, 0) << "buffer " << i;
      skipped += gap / frames - 1;
    }
    pcm.insert(pcm.end(), a->samples.begin(), a->samples.end());
  }
  EXPECT_LE(skipped, rig.output->droppedSampleCount());
  int crossings = 0;
  for (std::size_t i = 1; i < pcm.size(); ++i) crossings += (pcm[i - 1] < 0) != (pcm[i] < 0);
  EXPECT_NEAR(crossings / 2.0 / (pcm.size() / 44100.0), 440, 5);
  EXPECT_NEAR(samples.back()->presentationTimeStamp().seconds(), platform::clock().now(), 2.0);
}

TEST_F(GstCaptureTest, AnUnusableChoiceIsAnErrorNamingItAndChangesNothing) {
  const struct {
    CaptureDeviceSelection selection;
    const char* named;
  } rows[] = {
      {{"pipeline:nosuchelement", "none"}, "pipeline:nosuchelement"},
      {{"pipeline:audiotestsrc", "none"}, "pipeline:audiotestsrc"},  // no picture
      {{"pipeline:videotestsrc ! video/x-raw,width=0", "none"}, "width=0"},
      {{"file:/nonexistent/clip.mov", "none"}, "/nonexistent/clip.mov"},
      {{"no-such-camera", "none"}, "no-such-camera"},
      {{"simulated", "pipeline:videotestsrc"}, "pipeline:videotestsrc"},  // no sound
      {{"simulated", "no-such-microphone"}, "no-such-microphone"},
  };
  for (const auto& row : rows) {
    LogCapture logs;
    const auto selected = CaptureDevice::selectDevices(row.selection);
    ASSERT_FALSE(selected) << row.named;
    const std::string& message = selected.error().message;
    EXPECT_NE(message.find(row.named), std::string::npos) << message;
    // Still the simulated devices.
    EXPECT_EQ(CaptureDevice::defaultDeviceWithMediaType(MediaType::Video)->uniqueID(),
              "com.umbrix.simulated.camera.back");
    EXPECT_EQ(CaptureDevice::devicesWithMediaType(MediaType::Audio).size(), 1u);
  }
}

TEST_F(GstCaptureTest, AMovieLoopsAtItsOwnRateWithItsSoundAsTheMicrophone) {
  testsupport::TempDir dir;
  const std::string movie = dir.file("clip.mov");
  // One second of blue at 10 frames a second with a 440 Hz tone, written by FFmpeg.
  const std::string command =
      "ffmpeg -v error -y -f lavfi -i color=c=blue:s=320x240:r=10:d=1 -f lavfi -i "
      "sine=frequency=440:duration=1 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest '" +
      movie + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  ASSERT_TRUE(CaptureDevice::selectDevices({"file:" + movie, "auto"}));
  auto camera = CaptureDevice::defaultDeviceWithMediaType(MediaType::Video);
  auto microphone = CaptureDevice::defaultDeviceWithMediaType(MediaType::Audio);
  ASSERT_TRUE(camera && microphone);
  EXPECT_EQ(camera->uniqueID(), "file:" + movie);

  LiveRig rig(camera);
  auto audio = CaptureAudioDataOutput::make();
  auto heard = std::make_shared<Collector>();
  ASSERT_TRUE(rig.session->addInput(CaptureDeviceInput::make(microphone).valueOr(nullptr)));
  ASSERT_TRUE(rig.session->addOutput(audio));
  audio->setSampleBufferDelegate(heard, rig.queue);
  rig.session->startRunning();
  // 15 frames of a 10-frame movie: it started over, and no time went backwards.
  ASSERT_TRUE(rig.collector->waitFor(15, 30));
  rig.session->stopRunning();
  rig.queue->sync([] {});
  EXPECT_TRUE(rig.session->interruptedDevices().empty());
  const auto frames = rig.collector->received();
  for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_GT(frames[i].time, frames[i - 1].time);
  // At the movie's own rate: frames 0.1 s apart, but where the movie starts over (the seek
  // takes what the machine needs: over a second on a busy one under ThreadSanitizer) or a late
  // frame was dropped. The start-over is not a stall.
  std::vector<double> intervals;
  for (std::size_t i = 1; i < frames.size(); ++i)
    intervals.push_back(frames[i].time - frames[i - 1].time);
  std::sort(intervals.begin(), intervals.end());
  EXPECT_NEAR(intervals[intervals.size() / 2], 0.1, 0.02);
  EXPECT_LT(intervals.back(), 5.0);
  EXPECT_GT(frames.back().centre.b, 200);
  EXPECT_LT(frames.back().centre.r, 40);
  EXPECT_FALSE(heard->received().empty());
}

TEST_F(GstCaptureTest, ACameraThatStopsInterruptsTheSessionUntilItComesBack) {
  RunLoop::main().adoptCurrentThread();  // notifications posted here are delivered at once
  auto camera = selectedCamera("pipeline:videotestsrc num-buffers=5");
  ASSERT_TRUE(camera);
  LiveRig rig(camera);
  LogCapture logs;
  std::vector<std::map<std::string, std::string>> reported;
  const auto observer = NotificationCenter::defaultCenter().addObserver(
      kCaptureSessionRuntimeErrorNotification,
      [&](const Notification& n) { reported.push_back(n.userInfo); });
  auto waitForReports = [&](std::size_t count) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (rig.session->interruptedDevices().empty() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    RunLoop::main().runUntil([&] { return reported.size() >= count; }, 10);
  };
  rig.session->startRunning();
  waitForReports(1);
  ASSERT_EQ(rig.session->interruptedDevices().size(), 1u);
  EXPECT_EQ(rig.session->interruptedDevices().front(), camera);
  EXPECT_TRUE(rig.session->isRunning());  // the session itself goes on
  EXPECT_FALSE(logs.contains("stream ended")) << "told by the observer, not twice";
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0]["device"], camera->uniqueID());
  EXPECT_EQ(reported[0]["mediaType"], "video");
  EXPECT_EQ(reported[0]["error"], "the stream ended");

  // The device comes back: the session starts it again, and it runs from the start.
  const auto before = rig.collector->received().size();
  NotificationCenter::defaultCenter().post(
      Notification{kCaptureDeviceWasConnectedNotification, {}, {{"device", camera->uniqueID()}}});
  EXPECT_TRUE(rig.collector->waitFor(before + 3));
  waitForReports(2);
  EXPECT_EQ(reported.size(), 2u);  // and ends again, reported again
  // Stopped on purpose, nothing is interrupted any more.
  rig.session->stopRunning();
  EXPECT_TRUE(rig.session->interruptedDevices().empty());
  NotificationCenter::defaultCenter().removeObserver(observer);
}

TEST(GstClock, BufferTimesMapOntoTheProcessClock) {
  const struct {
    double hostNow;
    std::uint64_t clockNow, bufferTime;
    double expected;
  } rows[] = {
      {100.0, 5'000'000'000, 5'000'000'000, 100.0},    // captured just now
      {100.0, 5'000'000'000, 4'960'000'000, 99.96},    // 40 ms ago
      {100.0, 5'000'000'000, 5'010'000'000, 100.01},   // due shortly (ahead of the clock)
      {0.5, 1'000'000'000'000, 999'900'000'000, 0.4},  // clocks of very different origins
  };
  for (const auto& row : rows)
    EXPECT_NEAR(gst::hostTimeOfBuffer(row.hostNow, row.clockNow, row.bufferTime), row.expected,
                1e-9);
}

TEST(GstClock, SoundBuffersJoinUnlessTheClocksJump) {
  gst::AudioTimeline timeline(0.1);
  // Jitter of a few milliseconds leaves the buffers joined sample by sample.
  EXPECT_EQ(timeline.next(10.000, 441, 44100), MediaTime::make(441000, 44100));
  EXPECT_EQ(timeline.next(10.013, 441, 44100), MediaTime::make(441441, 44100));
  EXPECT_EQ(timeline.next(10.017, 441, 44100), MediaTime::make(441882, 44100));
  // A jump (a stall, the movie starting over) starts the line again where the clocks say.
  EXPECT_EQ(timeline.next(12.0, 441, 44100), MediaTime::make(529200, 44100));
  EXPECT_EQ(timeline.next(12.01, 441, 44100), MediaTime::make(529641, 44100));
  // So does a change of rate.
  EXPECT_EQ(timeline.next(12.02, 480, 48000), MediaTime::make(576960, 48000));
}

// Only where the machine has a camera.
TEST(GstCameraDevice, TheFirstRealCameraDeliversFrames) {
  bool any = false;
  for (const auto& entry : std::filesystem::directory_iterator("/dev")) {
    any |= entry.path().filename().string().rfind("video", 0) == 0;
  }
  if (!any) GTEST_SKIP() << "no /dev/video* device on this machine";
  capturetest::configureOnDemand();
  ASSERT_TRUE(CaptureDevice::selectDevices({"auto", "none"}));
  auto camera = CaptureDevice::defaultDeviceWithMediaType(MediaType::Video);
  ASSERT_TRUE(camera);
  if (camera->uniqueID().rfind("com.umbrix.simulated", 0) == 0)
    GTEST_SKIP() << "/dev/video* exists but GStreamer finds no camera there";
  LiveRig rig(camera);
  rig.session->startRunning();
  EXPECT_TRUE(rig.collector->waitFor(3));
  ASSERT_TRUE(CaptureDevice::selectDevices({}));
}

}  // namespace
