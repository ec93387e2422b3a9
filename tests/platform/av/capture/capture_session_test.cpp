/*
 * Drives capture sessions built on the simulated camera and microphone. It covers presets checked
 * against the chosen camera, which inputs and outputs a session admits, configuration batched
 * until commit, a bounded buffer pool, still captures, the frame clock function, real-time pacing
 * on a background thread, and focus following a point of interest. Most tests pull frames
 * synchronously with deliverVideoFrames or deliverAudioBuffers, and each sample reaches a delegate
 * on a serial queue. A Rig wires one camera input and one video data output to a Collector. The
 * Collector records each sample's time, size, format and luma, and may also keep the sample
 * buffers, which holds them out of the pool.
 */
#include "platform/av/capture/capture_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "capture_test_support.h"
#include "platform/base/clock.h"

using namespace platform;

namespace {

// One row per delivered sample: the presentation time always, plus size, pixel format and mean
// luma for video only; audio rows leave those at zero.
struct Record {
  double time = 0;
  int width = 0, height = 0;
  PixelFormatType format{};
  double meanLuma = 0;
};

class Collector : public SampleBufferDelegate {
 public:
  void captureOutputDidOutputSampleBuffer(CaptureOutput&, const SampleBufferPtr& s) override {
    Record r{s->presentationTimeStamp().seconds()};
    if (s->isVideo()) {
      r.width = s->imageBuffer()->width();
      r.height = s->imageBuffer()->height();
      r.format = s->imageBuffer()->format();
      r.meanLuma = capturetest::lumaStats(*s->imageBuffer()).mean;
    }
    std::lock_guard lock(mutex);
    records.push_back(r);
    // A kept sample stays referenced by this vector, so a pool buffer is not returned while keep
    // is true.
    if (keep) samples.push_back(s);
  }
  std::vector<Record> records;
  bool keep = true;
  // Returns a copy of the kept buffers taken under the mutex, so a test can poll while the queue
  // is still delivering.
  std::vector<SampleBufferPtr> take() {
    std::lock_guard lock(mutex);
    return samples;
  }
  std::mutex mutex;
  std::vector<SampleBufferPtr> samples;
};

struct Rig {
  CaptureSessionPtr session = CaptureSession::make();
  std::shared_ptr<CaptureVideoDataOutput> video = CaptureVideoDataOutput::make();
  std::shared_ptr<Collector> collector = std::make_shared<Collector>();
  std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>("test.video");
  CaptureDevicePtr device;

  // Takes the last video device at the position, then adds its input and the video output, with
  // the collector as delegate on the queue named test.video.
  explicit Rig(CaptureDevicePosition position = CaptureDevicePosition::Back) {
    for (auto& d : CaptureDevice::devicesWithMediaType(MediaType::Video)) {
      if (d->position() == position) device = d;
    }
    session->addInput(CaptureDeviceInput::make(device).valueOr(nullptr));
    session->addOutput(video);
    video->setSampleBufferDelegate(collector, queue);
  }
};

class CaptureSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { capturetest::configureOnDemand(); }
};

// The back camera accepts both large presets, while the front refuses 1080p and 4K but accepts 640
// x 480 and 720p. An unknown name is refused, and a refused set leaves the earlier preset in
// place.
TEST_F(CaptureSessionTest, PresetsAreCheckedAgainstTheCamera) {
  Rig back;
  EXPECT_TRUE(back.session->canSetSessionPreset(kCaptureSessionPreset1920x1080));
  EXPECT_TRUE(back.session->canSetSessionPreset(kCaptureSessionPreset3840x2160));
  EXPECT_FALSE(back.session->canSetSessionPreset("nonsense"));
  EXPECT_TRUE(back.session->setSessionPreset(kCaptureSessionPreset640x480));
  EXPECT_FALSE(back.session->setSessionPreset("nonsense"));
  EXPECT_EQ(back.session->sessionPreset(), kCaptureSessionPreset640x480);
  Rig front(CaptureDevicePosition::Front);
  EXPECT_FALSE(front.session->canSetSessionPreset(kCaptureSessionPreset1920x1080));
  EXPECT_TRUE(front.session->setSessionPreset(kCaptureSessionPreset640x480));
  EXPECT_FALSE(front.session->setSessionPreset(kCaptureSessionPreset3840x2160));
  EXPECT_EQ(front.session->sessionPreset(), kCaptureSessionPreset640x480);
  EXPECT_TRUE(front.session->canSetSessionPreset(kCaptureSessionPreset1280x720));
}

// A second camera input is refused, and an output already in a session cannot be added again there
// or to a new session. An input made from null fails with the device-not-connected code.
TEST_F(CaptureSessionTest, InputsAndOutputsAreCheckedAndConfigurationIsBatched) {
  Rig rig;
  // One camera input at a time; an output belongs to one session.
  auto front = CaptureDevice::devicesWithMediaType(MediaType::Video).back();
  auto frontInput = CaptureDeviceInput::make(front).valueOr(nullptr);
  EXPECT_FALSE(rig.session->canAddInput(frontInput));
  EXPECT_FALSE(rig.session->canAddOutput(rig.video));
  EXPECT_FALSE(CaptureSession::make()->canAddOutput(rig.video));
  const auto none = CaptureDeviceInput::make(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, kMediaErrorDeviceNotConnected);

  // Inside the begin/commit pair the input swap and the preset change are accepted at once, but
  // the device's active preset changes only on commit.
  rig.session->beginConfiguration();
  rig.session->removeInput(rig.session->inputs().front());
  EXPECT_TRUE(rig.session->addInput(frontInput));
  EXPECT_TRUE(rig.session->setSessionPreset(kCaptureSessionPreset640x480));
  EXPECT_NE(front->activePreset(), kCaptureSessionPreset640x480);  // not before the commit
  rig.session->commitConfiguration();
  EXPECT_EQ(front->activePreset(), kCaptureSessionPreset640x480);
  EXPECT_EQ(rig.session->videoDevice(), front);
}

TEST_F(CaptureSessionTest, FramesComeAtThePresetSizeAndFormatSpacedByTheExposure) {
  Rig rig;
  // Only the records are needed here, so buffers go straight back to the pool instead of running
  // it dry over seven frames.
  rig.collector->keep = false;  // the pool lends only a few buffers
  rig.session->setSessionPreset(kCaptureSessionPreset640x480);
  rig.video->setVideoPixelFormat(PixelFormatType::BiPlanar420VideoRange);
  EXPECT_EQ(rig.session->deliverVideoFrames(1), 0);  // not running
  rig.session->startRunning();
  EXPECT_EQ(rig.session->deliverVideoFrames(3), 3);
  ASSERT_TRUE(rig.device->lockForConfiguration());
  rig.device->setExposureModeCustom(MediaTime::make(1, 2), 1600);
  rig.device->unlockForConfiguration();
  EXPECT_EQ(rig.session->deliverVideoFrames(4), 4);
  rig.session->stopRunning();

  auto& samples = rig.collector->records;
  ASSERT_EQ(samples.size(), 7u);
  for (auto& s : samples) {
    EXPECT_EQ(s.width, 640);
    EXPECT_EQ(s.height, 480);
    EXPECT_EQ(s.format, PixelFormatType::BiPlanar420VideoRange);
  }
  // gap(0) falls in the automatic run and gap(5) in the custom run; the gap across the switch,
  // between frames 2 and 3, is not checked.
  auto gap = [&](int i) { return samples[i + 1].time - samples[i].time; };
  EXPECT_NEAR(gap(0), 1.0 / 30, 1e-6);  // automatic exposure: video rate
  EXPECT_NEAR(gap(5), 0.5, 1e-6);       // half-second exposures: two frames a second
  // The half-second exposure at ISO 1600 must brighten the picture by more than 30 in mean luma
  // over the first automatic frame.
  EXPECT_GT(samples[6].meanLuma, samples[0].meanLuma + 30);
}

// The collector keeps every buffer, so after five or six frames the pool is empty. The remaining
// frames of the ten are dropped instead of being given newly allocated buffers.
TEST_F(CaptureSessionTest, AFullPoolDropsFramesInsteadOfGrowing) {
  Rig rig;
  rig.session->setSessionPreset(kCaptureSessionPreset640x480);
  rig.session->startRunning();
  rig.session->deliverVideoFrames(10);
  auto held = rig.collector->take();  // the delegate keeps every buffer
  EXPECT_LE(held.size(), 6u);
  EXPECT_GE(held.size(), 5u);
  rig.session->stopRunning();
}

// Three buffers of 1024 frames at 44100 Hz. Their timestamps differ by exactly the rational
// 1024/44100 s, compared as MediaTime and not as doubles.
TEST_F(CaptureSessionTest, MicrophoneDeliversContinuousPcm) {
  auto session = CaptureSession::make();
  auto audio = CaptureAudioDataOutput::make();
  auto collector = std::make_shared<Collector>();
  auto queue = std::make_shared<SerialQueue>("test.audio");
  ASSERT_TRUE(session->addInput(
      CaptureDeviceInput::make(CaptureDevice::defaultDeviceWithMediaType(MediaType::Audio))
          .valueOr(nullptr)));
  ASSERT_TRUE(session->addOutput(audio));
  audio->setSampleBufferDelegate(collector, queue);
  session->startRunning();
  EXPECT_EQ(session->deliverAudioBuffers(3), 3);
  session->stopRunning();
  auto samples = collector->take();
  ASSERT_EQ(samples.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(samples[i]->isAudio());
    EXPECT_EQ(samples[i]->audio()->sampleRate, 44100);
    EXPECT_EQ(samples[i]->audio()->frameCount(), 1024);
    if (i) {
      EXPECT_EQ(
          subtract(samples[i]->presentationTimeStamp(), samples[i - 1]->presentationTimeStamp()),
          MediaTime::make(1024, 44100));
    }
  }
  int loud = 0;
  // The peak magnitude over the first buffer's samples; the cast to int keeps std::abs from
  // overflowing on the lowest 16-bit value.
  for (auto v : samples[0]->audio()->samples) loud = std::max(loud, std::abs(int(v)));
  EXPECT_GT(loud, 200);
  EXPECT_LT(loud, 4000);  // soft
}

TEST_F(CaptureSessionTest, StillImagesCarryMetadataAndRefuseOverlapsAndStoppedSessions) {
  Rig rig;
  rig.session->setSessionPreset(kCaptureSessionPreset640x480);
  auto still = CaptureStillImageOutput::make();
  ASSERT_TRUE(rig.session->addOutput(still));

  struct Result {
    SampleBufferPtr sample;
    std::optional<CaptureError> error;
  };
  // Starts a capture, runs inside from within the completion handler when given, and returns after
  // the handler has signalled and the output is idle again. The result lives in a shared_ptr
  // because the handler fills it in.
  auto capture = [&](std::function<void()> inside = nullptr) {
    auto result = std::make_shared<Result>();
    Semaphore done;
    still->captureStillImageAsynchronously(
        [&, result, inside](const SampleBufferPtr& s, const std::optional<CaptureError>& e) {
          result->sample = s;
          result->error = e;
          if (inside) inside();
          done.signal();
        });
    EXPECT_TRUE(done.waitFor(10));
    // The output is busy until the handler has returned.
    while (still->isCapturingStillImage()) std::this_thread::yield();
    return result;
  };

  // A capture on a stopped session still calls the handler, with the session-not-running error,
  // and leaves the output idle.
  auto stopped = capture();
  ASSERT_TRUE(stopped->error);
  EXPECT_EQ(stopped->error->code, kMediaErrorSessionNotRunning);
  EXPECT_FALSE(still->isCapturingStillImage());

  rig.session->startRunning();
  std::shared_ptr<Result> nested;
  auto photo = capture([&] {
    EXPECT_TRUE(still->isCapturingStillImage());
    // A request while the first is still being handed over: refused, reported on the queue.
    still->captureStillImageAsynchronously(
        [&](const SampleBufferPtr& s, const std::optional<CaptureError>& e) {
          nested = std::make_shared<Result>(Result{s, e});
        });
  });
  ASSERT_FALSE(photo->error);
  ASSERT_TRUE(photo->sample);
  EXPECT_EQ(photo->sample->imageBuffer()->width(), 640);
  // The photo sample carries exactly one ISOSpeedRatings and one ExposureTime attachment.
  EXPECT_EQ(photo->sample->attachments().count("ISOSpeedRatings"), 1u);
  EXPECT_EQ(photo->sample->attachments().count("ExposureTime"), 1u);
  auto after = capture();  // runs after the nested refusal on the same queue
  ASSERT_TRUE(nested);
  ASSERT_TRUE(nested->error);
  // The nested refusal is checked against the raw code value.
  EXPECT_EQ(nested->error->code, -11830);
  EXPECT_FALSE(after->error);
  rig.session->stopRunning();
}

// nextFrameTime takes the previous due time, the frame period and the finish time. It returns the
// next due time on the grid and how many grid times were skipped. From the rows: a frame finished
// at 0.070 s has passed the slot at 0.033 s, and the slot at 0.067 s has begun, so 0.067 s is due
// at once and one slot counts as missed. At 0.040 s the 0.033 s slot has begun but not ended, so
// it is due at once and nothing is missed.
TEST(CaptureSessionFrameClock, FramesStayOnTheirGridAndOnlyWhollyPassedTimesAreMissed) {
  constexpr double kFrame = 1.0 / 30;
  struct Row {
    double now;  // when the frame due at 0 was finished
    double due;
    int missed;
  };
  for (const Row& row : {Row{0.010, kFrame, 0},         // on time: wait for the next
                         Row{0.040, kFrame, 0},         // late: the next at once
                         Row{0.070, 2 * kFrame, 1},     // one frame time wholly passed
                         Row{0.110, 3 * kFrame, 2}}) {  // two
    SCOPED_TRACE(row.now);
    const NextFrameTime next = nextFrameTime(0, kFrame, row.now);
    EXPECT_NEAR(next.due, row.due, 1e-9);
    EXPECT_EQ(next.missed, row.missed);
  }

  // Ten seconds in which every tenth frame takes 40 ms (longer than a frame time) and the rest
  // 10 ms: every frame is made, the slow ones late.
  double due = 0, now = 0;
  int made = 0, missed = 0;
  while (due < 10 - 1e-9) {
    // Work starts at the later of the due time and the last finish. A 40 ms frame due at 0.300 s
    // ends at 0.340 s, inside the slot beginning at 0.333 s, so that slot is due at once and the
    // grid catches up.
    now = std::max(now, due) + (made % 10 == 9 ? 0.040 : 0.010);
    ++made;
    const NextFrameTime next = nextFrameTime(due, kFrame, now);
    missed += next.missed;
    due = next.due;
  }
  EXPECT_EQ(made, 300);
  EXPECT_EQ(missed, 0);
  // Frames that always take 50 ms: the sensor makes 20 a second and counts the other 10 missed.
  due = 0, now = 0, made = 0, missed = 0;
  while (due < 3 - 1e-9) {
    // Traced: the frame at 0 ends at 0.05 s, so 0.033 s is due with nothing missed. That frame
    // ends at 0.10 s, so 0.10 s is due and 0.067 s is missed. The pattern of two frames made and
    // one missed repeats every 0.1 s.
    now = std::max(now, due) + 0.050;
    ++made;
    const NextFrameTime next = nextFrameTime(due, kFrame, now);
    missed += next.missed;
    due = next.due;
  }
  EXPECT_NEAR(made, 60, 1);
  // The frames made plus the frames missed cover every grid slot from 0 up to, but not including,
  // the final due time.
  EXPECT_EQ(made + missed, std::lround(due / kFrame));  // every frame time made or missed
}

// With RealTime pacing the session makes frames on its own thread, so the test polls the collector
// for up to 20 s until three frames arrive. After stop, a sync on the queue flushes frames already
// handed over. A second sync 100 ms later must find the same count.
TEST(CaptureSessionRealTime, DeliversFramesOnItsOwnThreadAndStopsCleanly) {
  SimulatedCameraSettings s;
  s.seed = 3;
  s.pacing = FramePacing::RealTime;
  SimulatedCamera::configure(s);
  Rig rig;
  rig.session->setSessionPreset(kCaptureSessionPreset640x480);
  auto audio = CaptureAudioDataOutput::make();
  auto audioCollector = std::make_shared<Collector>();
  rig.session->addInput(
      CaptureDeviceInput::make(CaptureDevice::defaultDeviceWithMediaType(MediaType::Audio))
          .valueOr(nullptr));
  rig.session->addOutput(audio);
  audio->setSampleBufferDelegate(audioCollector, rig.queue);
  rig.session->startRunning();
  EXPECT_TRUE(rig.session->isRunning());
  const auto start = std::chrono::steady_clock::now();
  while (rig.collector->take().size() < 3 &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // waiting on another thread
  }
  rig.session->stopRunning();
  EXPECT_FALSE(rig.session->isRunning());
  rig.queue->sync([] {});  // frames handed over before the stop
  const auto count = rig.collector->take().size();
  EXPECT_GE(count, 3u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  rig.queue->sync([] {});
  EXPECT_EQ(rig.collector->take().size(), count);  // nothing after the stop
  EXPECT_FALSE(audioCollector->take().empty());
  // The delegate going away is harmless.
  rig.session->startRunning();
  // Only the rig's reference to the collector is dropped while running; the test checks only that
  // running and stopping afterwards go through.
  rig.collector.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  rig.session->stopRunning();
}

}  // namespace

// Compares the sensor's focus, in dioptres, with scene depths from the simulated sensor at chosen
// picture points and times. The frame gaps must stay at 1/30 s throughout.
TEST_F(CaptureSessionTest, FramesFocusOnTheCentreUntilAPointIsSetThenMoveThereKeepingTheirTimes) {
  Rig rig;
  rig.collector->keep = false;
  rig.session->setSessionPreset(kCaptureSessionPreset640x480);
  rig.session->startRunning();
  ASSERT_EQ(rig.session->deliverVideoFrames(1), 1);
  const SimulatedSensor& sensor = capturetest::simulatedSensor(rig.device);
  const CaptureDeviceFormat format = rig.device->activeFormat();
  const SensorUp up = rig.device->sensorUp();
  auto depthAt = [&](Point p, double time) {
    // Depth is sampled through the active format size and the sensor's orientation, at a given
    // time, since the result depends on the time.
    return sensor.depthAt(format.width, format.height, up, time, p);
  };
  // No point set: the lens focuses on what the middle of the picture shows.
  const double centre = depthAt({0.5, 0.5}, 0);
  EXPECT_EQ(sensor.focusDioptres(), centre);

  // A point on something at another depth, as a tap would give.
  Point point{0.5, 0.5};
  // Scans the centres of a 10 x 10 grid, from 0.05 to 0.95 in steps of 0.1, keeping the first
  // point whose depth differs most from the centre's. Starting from the centre guarantees a
  // result, which must then differ by more than 0.2.
  for (double y = 0.05; y < 1; y += 0.1) {
    for (double x = 0.05; x < 1; x += 0.1) {
      if (std::fabs(depthAt({x, y}, 0) - centre) > std::fabs(depthAt(point, 0) - centre))
        point = {x, y};
    }
  }
  ASSERT_GT(std::fabs(depthAt(point, 0) - centre), 0.2);
  ASSERT_TRUE(rig.device->lockForConfiguration());
  ASSERT_TRUE(rig.device->setFocusPointOfInterest(point));
  rig.device->unlockForConfiguration();
  ASSERT_EQ(rig.session->deliverVideoFrames(1), 1);
  EXPECT_NE(sensor.focusDioptres(), depthAt(point, 1 / 30.0)) << "a lens takes a few frames";
  ASSERT_EQ(rig.session->deliverVideoFrames(14), 14);
  // Sixteen frames have been delivered, so the depth is sampled at 15/30 s, counting the first
  // frame at time 0 as the centre check above does.
  EXPECT_EQ(sensor.focusDioptres(), depthAt(point, 15 / 30.0));
  rig.session->stopRunning();

  // The frames kept the automatic exposure's video rate throughout.
  const auto& records = rig.collector->records;
  ASSERT_EQ(records.size(), 16u);
  for (std::size_t i = 1; i < records.size(); ++i)
    EXPECT_NEAR(records[i].time - records[i - 1].time, 1.0 / 30, 1e-6) << "frame " << i;
}
