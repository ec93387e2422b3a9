// Concurrency: frames go in on the processing queue, the writer encodes on its own queue and the
// asset writer on its thread; the tests wait for the completion handler.
#include "writer/vizel_movie_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "full_disk.h"
#include "movie_probe.h"
#include "pipeline/vizel_framebuffer_cache.h"
#include "platform/base/log.h"
#include "test_support.h"

using namespace umbrix;

namespace {

namespace fs = std::filesystem;
using platform::MediaTime;

constexpr int kRate = 44100;

VizelFramebufferPtr solidFrame(int width, int height, std::uint8_t r, std::uint8_t g,
                               std::uint8_t b) {
  VizelFramebufferPtr framebuffer;
  runSynchronouslyOnVideoProcessingQueue([&] {
    framebuffer =
        VizelContext::sharedImageProcessingContext().framebufferCache().fetchFramebufferForSize(
            {double(width), double(height)}, false);
    std::vector<std::uint8_t> rgba(std::size_t(width) * height * 4);
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
      rgba[i] = r;
      rgba[i + 1] = g;
      rgba[i + 2] = b;
      rgba[i + 3] = 255;
    }
    framebuffer->uploadPixels(rgba.data(), std::size_t(width) * 4,
                              umbrix::render::PixelLayout::RGBA);
  });
  return framebuffer;
}

// Waits until the writer could take another frame, as a camera delivering in real time would
// find it (the tests deliver faster than real time).
void settle(VizelMovieWriter& writer) {
  writer.movieWriterContext().runSynchronously([] {});
  auto* input = writer.assetWriterVideoInput().get();
  while (input && writer.assetWriter()->status() == platform::AssetWriterStatus::Writing &&
         !input->isReadyForMoreMediaData())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Hands one frame to the writer the way an output does, on the processing queue.
void sendFrame(VizelMovieWriter& writer, const VizelFramebufferPtr& framebuffer,
               const MediaTime& time, bool paced = true) {
  if (paced) settle(writer);
  runSynchronouslyOnVideoProcessingQueue([&] {
    writer.setInputFramebuffer(framebuffer, 0);
    writer.newFrameReadyAtTime(time, 0);
  });
}

platform::PcmAudioBuffer tone(std::int64_t firstSample, double offsetSeconds) {
  platform::PcmAudioBuffer buffer;
  buffer.sampleRate = kRate;
  buffer.channels = 1;
  buffer.presentationTime = platform::add(MediaTime::make(firstSample, kRate),
                                          MediaTime::makeWithSeconds(offsetSeconds, 600));
  for (int i = 0; i < 1024; ++i)
    buffer.samples.push_back(
        std::int16_t(6000 * std::sin(2 * M_PI * 440 * (firstSample + i) / kRate)));
  return buffer;
}

bool finish(VizelMovieWriter& writer) {
  // Shared with the handler: the waiter may return before signal() has let go of it.
  auto done = std::make_shared<platform::Semaphore>();
  writer.finishRecordingWithCompletionHandler([done] { done->signal(); });
  return done->waitFor(60);
}

// The middle pixel of the first decoded frame, as RGB.
std::array<int, 3> middlePixel(const std::string& path, int width, int height) {
  const std::string command = "ffmpeg -v error -noautorotate -i '" + path +
                              "' -frames:v 1 -f rawvideo -pix_fmt rgb24 - 2>/dev/null";
  std::FILE* pipe = popen(command.c_str(), "r");
  std::vector<unsigned char> bytes(std::size_t(width) * height * 3);
  const std::size_t got = pipe ? std::fread(bytes.data(), 1, bytes.size(), pipe) : 0;
  if (pipe) pclose(pipe);
  if (got != bytes.size()) return {-1, -1, -1};
  const std::size_t at = (std::size_t(height / 2) * width + width / 2) * 3;
  return {bytes[at], bytes[at + 1], bytes[at + 2]};
}

class VizelMovieWriterTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
  std::string path_ = dir_.file("Movie.m4v");
  int endProcessingCount_ = 0;
};

TEST_F(VizelMovieWriterTest, RecordsFilteredFramesAndSoundIntoAQuickTimeMovie) {
  VizelMovieWriter writer("file://" + path_, {120, 91});
  EXPECT_EQ(writer.fileType(), platform::kFileTypeQuickTimeMovie);
  EXPECT_EQ(writer.maximumOutputSize(), (platform::Size{120, 91}));
  writer.setHasAudioTrack(true);
  ASSERT_TRUE(writer.hasAudioTrack());
  // The device upside down: the movie's transform is a half turn.
  writer.startRecordingInOrientation(platform::AffineTransform::makeRotation(M_PI));
  EXPECT_TRUE(writer.isRecording());
  EXPECT_EQ(writer.duration(), MediaTime::zero());

  // Frames are 160x120 and drawn over the whole 120x91 movie frame; times start at 100 s as a
  // camera's clock would.
  auto frame = solidFrame(160, 120, 200, 40, 20);
  std::int64_t sample = 0;
  for (int i = 0; i < 45; ++i) {
    const double t = i / 30.0;
    sendFrame(writer, frame, MediaTime::makeWithSeconds(100 + t, 600));
    while (sample < std::llround((t + 1 / 30.0) * kRate)) {
      writer.processAudioBuffer(tone(sample, 100));
      sample += 1024;
    }
  }
  runSynchronouslyOnVideoProcessingQueue([&] { frame->unlock(); });
  ASSERT_TRUE(finish(writer));
  EXPECT_FALSE(writer.isRecording());
  EXPECT_EQ(writer.startTime(), MediaTime::makeWithSeconds(100, 600));
  EXPECT_NEAR(writer.duration().seconds(), 44 / 30.0, 1e-3);
  EXPECT_TRUE(writer.videoEncodingIsFinished());
  EXPECT_TRUE(writer.audioEncodingIsFinished());
  EXPECT_EQ(writer.assetWriter()->status(), platform::AssetWriterStatus::Completed);

  const auto probe = testsupport::probeMovie(path_);
  ASSERT_TRUE(probe.is_object());
  EXPECT_NEAR(testsupport::numberField(probe["format"], "duration"), 1.5, 0.1);
  const auto video = testsupport::streamOfType(probe, "video");
  EXPECT_EQ(video["codec_name"], "h264");
  EXPECT_EQ(video["width"], 120);
  EXPECT_EQ(video["height"], 90);  // rounded down to even
  // 45 pictures, the first shown four more times a grid step apart for FFmpeg's rate guess.
  EXPECT_EQ(testsupport::numberField(video, "nb_read_frames"), 49);
  EXPECT_EQ(std::abs(testsupport::rotationOf(video)), 180);
  const auto audio = testsupport::streamOfType(probe, "audio");
  EXPECT_EQ(audio["codec_name"], "aac");
  EXPECT_EQ(audio["channels"], 1);
  EXPECT_EQ(testsupport::numberField(audio, "sample_rate"), kRate);

  // The picture is the frame's colour (not the red clear colour, not red and blue swapped).
  const auto rgb = middlePixel(path_, 120, 90);
  EXPECT_NEAR(rgb[0], 200, 12);
  EXPECT_NEAR(rgb[1], 40, 12);
  EXPECT_NEAR(rgb[2], 20, 12);

  // Every frame went back to the cache.
  runSynchronouslyOnVideoProcessingQueue([] {});
  EXPECT_EQ(frame->framebufferReferenceCount(), 0);
}

TEST_F(VizelMovieWriterTest, ARepeatedFrameTimeIsNotWritten) {
  VizelMovieWriter writer(path_, {64, 48});
  writer.startRecording();
  auto frame = solidFrame(64, 48, 10, 200, 10);
  for (double t : {0.0, 0.1, 0.1, 0.2, 0.2, 0.3})
    sendFrame(writer, frame, MediaTime::makeWithSeconds(t, 600));
  runSynchronouslyOnVideoProcessingQueue([&] { frame->unlock(); });
  ASSERT_TRUE(finish(writer));
  const auto video = testsupport::streamOfType(testsupport::probeMovie(path_), "video");
  // Four pictures, the first shown again four times between them.
  EXPECT_EQ(testsupport::numberField(video, "nb_read_frames"), 4 + 4);
  EXPECT_EQ(testsupport::packetsOnTicks(path_, 10), 4);
  runSynchronouslyOnVideoProcessingQueue([] {});
  EXPECT_EQ(frame->framebufferReferenceCount(), 0);
}

TEST_F(VizelMovieWriterTest, SoundBeforeTheFirstFrameStartsTheSession) {
  VizelMovieWriter writer(path_, {64, 48});
  writer.setHasAudioTrack(true);
  writer.startRecording();
  // Half a second of sound from 5 s, then frames from 5.5 s.
  std::int64_t sample = 0;
  for (; sample < kRate / 2; sample += 1024) writer.processAudioBuffer(tone(sample, 5.0));
  EXPECT_EQ(writer.startTime(), MediaTime::makeWithSeconds(5.0, 600));
  EXPECT_NEAR(writer.duration().seconds(), double(sample - 1024) / kRate, 1e-3)
      << "before a frame, the duration follows the sound";
  auto frame = solidFrame(64, 48, 10, 10, 200);
  for (int i = 0; i < 15; ++i) {
    sendFrame(writer, frame, MediaTime::makeWithSeconds(5.5 + i / 30.0, 600));
    for (; sample < kRate / 2 + (i + 1) * kRate / 30; sample += 1024)
      writer.processAudioBuffer(tone(sample, 5.0));
  }
  runSynchronouslyOnVideoProcessingQueue([&] { frame->unlock(); });
  ASSERT_TRUE(finish(writer));
  EXPECT_EQ(writer.startTime(), MediaTime::makeWithSeconds(5.0, 600));
  EXPECT_NEAR(writer.duration().seconds(), 0.5 + 14 / 30.0, 1e-3);

  // The first picture stands from the start until its own time, half a second in; the sound
  // keeps its place.
  const auto times = testsupport::packetTimes(path_, "v");
  // The lead picture, four times a grid step apart, then the 15 frames.
  ASSERT_EQ(times.size(), 20u);
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(times[i], i / 120.0, 1e-4);
  // Both tracks are moved by the AAC encoder's priming (up to 1024 samples) alike; frames sit
  // on a grid of 1/120 s, so each may move by half a step more.
  const double grid = 1.0 / 240;
  const double shift = times[5] - 0.5;
  EXPECT_GE(shift, -grid - 1e-3);
  EXPECT_LE(shift, 1024.0 / kRate + grid + 1e-3);
  EXPECT_NEAR(times[19] - shift, 0.5 + 14 / 30.0, 2 * grid + 1e-3);
  const auto audio = testsupport::streamOfType(testsupport::probeMovie(path_), "audio");
  EXPECT_NEAR(testsupport::numberField(audio, "start_time"), 0.0, 0.03);
  EXPECT_NEAR(testsupport::numberField(audio, "duration"), 0.5 + 15 / 30.0, 0.05);
}

TEST_F(VizelMovieWriterTest, ALiveWriterDropsFramesWhileTheEncoderIsBusy) {
  platform::LogCapture log;
  VizelMovieWriter writer(path_, {640, 480});
  writer.startRecording();
  auto frame = solidFrame(640, 480, 90, 90, 90);
  // Much faster than real time: whatever the encoder cannot take is dropped and logged, and
  // every frame not dropped is in the movie.
  for (int i = 0; i < 40; ++i) sendFrame(writer, frame, MediaTime::make(i, 30), false);
  runSynchronouslyOnVideoProcessingQueue([&] { frame->unlock(); });
  ASSERT_TRUE(finish(writer));
  const int dropped = writer.droppedVideoFrames();
  EXPECT_EQ(testsupport::packetsOnTicks(path_, 30), 40 - dropped);
  // Told once per recording, not once per frame: the first drop as it happens, then the count.
  int perFrameLines = 0, summaries = 0;
  for (const auto& line : log.lines()) {
    if (line.find("Had to drop a video frame: ") != std::string::npos) ++perFrameLines;
    if (line.find("The recording dropped " + std::to_string(dropped) + " video frames") !=
        std::string::npos)
      ++summaries;
  }
  EXPECT_EQ(perFrameLines, dropped > 0 ? 1 : 0);
  EXPECT_EQ(summaries, dropped > 0 ? 1 : 0);
  runSynchronouslyOnVideoProcessingQueue([] {});
  EXPECT_EQ(frame->framebufferReferenceCount(), 0);
}

TEST_F(VizelMovieWriterTest, FinishingWithoutAnySampleWritesNothing) {
  VizelMovieWriter writer(path_, {64, 48});
  writer.setHasAudioTrack(true);
  writer.startRecording();
  ASSERT_TRUE(finish(writer));
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_EQ(writer.duration(), MediaTime::zero());

  // Never started at all: the handler still runs.
  VizelMovieWriter idle(dir_.file("idle.m4v"), {64, 48});
  ASSERT_TRUE(finish(idle));
  EXPECT_FALSE(fs::exists(dir_.file("idle.m4v")));
}

TEST_F(VizelMovieWriterTest, FramesOutsideARecordingAreGivenBack) {
  VizelMovieWriter writer(path_, {64, 48});
  auto frame = solidFrame(64, 48, 1, 2, 3);
  sendFrame(writer, frame, MediaTime::make(1, 30));  // not recording yet
  writer.startRecording();
  sendFrame(writer, frame, MediaTime::invalid());
  sendFrame(writer, frame, MediaTime::indefinite());
  runSynchronouslyOnVideoProcessingQueue([&] { frame->unlock(); });
  EXPECT_EQ(frame->framebufferReferenceCount(), 0);
  EXPECT_EQ(writer.startTime(), MediaTime::invalid());
  ASSERT_TRUE(finish(writer));
}

TEST_F(VizelMovieWriterTest, EndProcessingRunsTheCompletionBlockOnce) {
  VizelMovieWriter writer(path_, {64, 48});
  endProcessingCount_ = 0;
  writer.setCompletionBlock([this] { ++endProcessingCount_; });
  writer.endProcessing();
  writer.endProcessing();
  EXPECT_EQ(endProcessingCount_, 1);

  // Without any block, as the application uses it: nothing happens.
  VizelMovieWriter plain(dir_.file("plain.m4v"), {64, 48});
  plain.endProcessing();
}

// Once a recording is over, the writer tells whether its movie could be written, and why not.
TEST_F(VizelMovieWriterTest, TellsWhyTheMovieCouldNotBeWritten) {
  const std::string full = dir_.file("full");
  const bool fullDisk = testsupport::makeFullDevice(full);
  const struct {
    const char* label;
    std::string path;
    std::string fileType;
    std::optional<std::string> failure;  // part of the reason
  } cases[] = {
      {"all well", path_, platform::kFileTypeQuickTimeMovie, std::nullopt},
      {"a type we do not write", path_, "public.avi", "unsupported file type"},
      {"no folder to write in", dir_.file("missing/Movie.m4v"), platform::kFileTypeQuickTimeMovie,
       "cannot create"},
      {"a full disk", full, platform::kFileTypeQuickTimeMovie, "No space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.path == full && !fullDisk) continue;  // no device node can be made here
    VizelMovieWriter writer(c.path, {64, 48}, c.fileType, std::nullopt);
    writer.setHasAudioTrack(true);
    writer.startRecording();
    auto frame = solidFrame(64, 48, 1, 2, 3);
    std::int64_t sample = 0;
    for (int i = 0; i < 10; ++i) {
      sendFrame(writer, frame, MediaTime::make(i, 30));
      for (; sample < (i + 1) * kRate / 30; sample += 1024)
        writer.processAudioBuffer(tone(sample, 0));
    }
    runSynchronouslyOnVideoProcessingQueue([&] { frame->unlock(); });
    ASSERT_TRUE(finish(writer));
    const auto failure = writer.failure();
    ASSERT_EQ(failure.has_value(), c.failure.has_value());
    if (c.failure) {
      EXPECT_NE(failure->message.find(*c.failure), std::string::npos) << failure->message;
    }
  }
  if (fullDisk) {
    EXPECT_TRUE(testsupport::isCharacterDevice(full));
  }
}

TEST_F(VizelMovieWriterTest, AnUnwritableMovieIsLoggedAndHarmless) {
  platform::LogCapture log;
  VizelMovieWriter writer(path_, {64, 48}, "public.avi", std::nullopt);
  EXPECT_TRUE(log.contains("Error: unsupported file type public.avi"));
  EXPECT_EQ(writer.assetWriter(), nullptr);
  writer.setHasAudioTrack(true);
  writer.startRecording();
  auto frame = solidFrame(64, 48, 1, 2, 3);
  sendFrame(writer, frame, MediaTime::make(1, 30));
  writer.processAudioBuffer(tone(0, 0));
  runSynchronouslyOnVideoProcessingQueue([&] { frame->unlock(); });
  EXPECT_EQ(frame->framebufferReferenceCount(), 0);
  ASSERT_TRUE(finish(writer));
  EXPECT_FALSE(fs::exists(path_));
}

}  // namespace

namespace {

// A white disc of `radius` in the middle of a black frame.
VizelFramebufferPtr discFrame(int width, int height, double radius) {
  VizelFramebufferPtr framebuffer;
  runSynchronouslyOnVideoProcessingQueue([&] {
    framebuffer =
        VizelContext::sharedImageProcessingContext().framebufferCache().fetchFramebufferForSize(
            {double(width), double(height)}, false);
    std::vector<std::uint8_t> rgba(std::size_t(width) * height * 4, 0);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const bool inside = std::hypot(x + 0.5 - width / 2.0, y + 0.5 - height / 2.0) <= radius;
        std::uint8_t* p = &rgba[(std::size_t(y) * width + x) * 4];
        p[0] = p[1] = p[2] = inside ? 255 : 0;
        p[3] = 255;
      }
    framebuffer->uploadPixels(rgba.data(), std::size_t(width) * 4,
                              umbrix::render::PixelLayout::RGBA);
  });
  return framebuffer;
}

// The first decoded frame as grey levels, row by row.
std::vector<unsigned char> firstFrameGray(const std::string& path, int width, int height) {
  const std::string command = "ffmpeg -v error -noautorotate -i '" + path +
                              "' -frames:v 1 -f rawvideo -pix_fmt gray - 2>/dev/null";
  std::FILE* pipe = popen(command.c_str(), "r");
  std::vector<unsigned char> bytes(std::size_t(width) * height);
  const std::size_t got = pipe ? std::fread(bytes.data(), 1, bytes.size(), pipe) : 0;
  if (pipe) pclose(pipe);
  if (got != bytes.size()) bytes.clear();
  return bytes;
}

}  // namespace

// A camera frame of another shape than the movie (a 9:16 camera on a taller screen, or turned
// sideways) fills the movie as the preview fills the screen: cropped, never stretched, so the
// round disc in its middle stays round and keeps the preview's size.
TEST_F(VizelMovieWriterTest, AFrameOfAnotherShapeIsCroppedNotStretched) {
  struct Case {
    const char* what;
    int frameWidth, frameHeight, movieWidth, movieHeight;
  };
  const Case cases[] = {
      {"taller movie", 180, 320, 112, 244},
      {"wider movie", 180, 320, 160, 200},
      {"same shape", 180, 320, 90, 160},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir_.file(std::string(c.what) + ".m4v");
    VizelMovieWriter writer("file://" + path, {double(c.movieWidth), double(c.movieHeight)});
    writer.startRecordingInOrientation(platform::AffineTransform{});
    const double radius = 60;
    auto frame = discFrame(c.frameWidth, c.frameHeight, radius);
    for (int i = 0; i < 3; ++i) sendFrame(writer, frame, MediaTime::makeWithSeconds(i / 30.0, 600));
    runSynchronouslyOnVideoProcessingQueue([&] { frame->unlock(); });
    ASSERT_TRUE(finish(writer));

    const auto gray = firstFrameGray(path, c.movieWidth, c.movieHeight);
    ASSERT_FALSE(gray.empty());
    auto bright = [&](int x, int y) { return gray[std::size_t(y) * c.movieWidth + x] > 128; };
    int across = 0, down = 0;
    for (int x = 0; x < c.movieWidth; ++x) across += bright(x, c.movieHeight / 2);
    for (int y = 0; y < c.movieHeight; ++y) down += bright(c.movieWidth / 2, y);
    EXPECT_NEAR(across, down, 3) << "the disc is " << across << " wide and " << down << " high";
    // The preview's scale: the frame grows until it covers the movie on both sides.
    const double fill =
        std::max(double(c.movieWidth) / c.frameWidth, double(c.movieHeight) / c.frameHeight);
    EXPECT_NEAR(down, 2 * radius * fill, 3);
  }
}

// Sound in the shapes a microphone may deliver it: the encoder's rate and another one (so the
// resampler runs), mono and stereo, buffers of odd lengths down to one sample.
struct SoundShape {
  int rate;
  int channels;
  int frames;
};
constexpr SoundShape kSoundShapes[] = {
    {kRate, 1, 1024}, {48000, 1, 441}, {48000, 2, 1}, {kRate, 2, 4096}, {22050, 1, 37},
};

// The microphone's queue: buffers back to back in time, far faster than real time, so that the
// writer's queue fills and it drops sound.
class Microphone {
 public:
  explicit Microphone(VizelMovieWriter& writer) : writer_(writer) {
    thread_ = std::thread([this] {
      std::int64_t micros = 0;
      for (std::size_t n = 0; !stop_; ++n) {
        const SoundShape& shape = kSoundShapes[n % std::size(kSoundShapes)];
        platform::PcmAudioBuffer buffer;
        buffer.sampleRate = shape.rate;
        buffer.channels = shape.channels;
        buffer.presentationTime = MediaTime::make(micros, 1000000);
        buffer.samples.assign(std::size_t(shape.frames) * shape.channels, std::int16_t(n * 97));
        writer_.processAudioBuffer(buffer);
        micros += std::int64_t(shape.frames) * 1000000 / shape.rate;
      }
    });
  }
  ~Microphone() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  VizelMovieWriter& writer_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(VizelMovieWriterTest, StoppingWhileSoundIsDroppedKeepsAPlayableMovie) {
  // A phone-sized picture (828 pixels wide: no multiple of the vector width) while the
  // microphone floods the writer; the recording stops while sound is still being dropped and
  // sound keeps coming after the stop.
  for (const bool stopDuringFrames : {false, true}) {
    SCOPED_TRACE(stopDuringFrames ? "stopped between frames" : "stopped after the frames");
    const std::string path = dir_.file(stopDuringFrames ? "during.m4v" : "after.m4v");
    VizelMovieWriter writer(path, {828, 1792});
    writer.setHasAudioTrack(true);
    writer.startRecording();
    auto frame = solidFrame(828, 1792, 40, 120, 200);
    Microphone microphone(writer);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (writer.droppedAudioFrames() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(writer.droppedAudioFrames(), 0) << "the writer never had to drop sound";
    for (int i = 0; i < 8; ++i) {
      sendFrame(writer, frame, MediaTime::make(i, 30), false);
      if (stopDuringFrames && i == 4) {
        ASSERT_TRUE(finish(writer));
      }
    }
    if (!stopDuringFrames) {
      ASSERT_TRUE(finish(writer));
    }
    microphone.stop();
    runSynchronouslyOnVideoProcessingQueue([&] { frame->unlock(); });
    writer.movieWriterContext().runSynchronously([] {});

    EXPECT_FALSE(writer.failure().has_value());
    EXPECT_EQ(testsupport::decodeComplaints(path), "");
    const auto probe = testsupport::probeMovie(path);
    EXPECT_GT(testsupport::numberField(testsupport::streamOfType(probe, "video"), "nb_read_frames"),
              0);
    EXPECT_GT(testsupport::numberField(testsupport::streamOfType(probe, "audio"), "nb_read_frames"),
              0);
  }
}

// Sound that the microphone hands over just as the recording stops reaches the writer's queue
// after the stop: it is no part of the recording, and not counted or logged as dropped (the
// end-of-recording count has been told already).
TEST_F(VizelMovieWriterTest, SamplesHandedOverAsTheRecordingStopsAreNotDrops) {
  platform::LogCapture log;
  VizelMovieWriter writer(path_, {64, 48});
  writer.setHasAudioTrack(true);
  writer.startRecording();
  auto frame = solidFrame(64, 48, 10, 200, 10);
  sendFrame(writer, frame, MediaTime::make(0, 30));
  writer.processAudioBuffer(tone(0, 0));
  // The stop comes between the writer's check that it is recording and its queueing of the
  // sound: the callback runs right there.
  bool stopped = false;
  writer.setAudioProcessingCallback([&](const std::vector<std::int16_t>&) {
    if (!stopped) {
      stopped = true;
      EXPECT_TRUE(finish(writer));
    }
  });
  writer.processAudioBuffer(tone(1024, 0));
  ASSERT_TRUE(stopped);
  writer.movieWriterContext().runSynchronously([] {});
  runSynchronouslyOnVideoProcessingQueue([&] { frame->unlock(); });

  EXPECT_EQ(writer.droppedAudioFrames(), 0);
  EXPECT_FALSE(log.contains("Had to drop")) << "a sample after the stop was taken for a drop";
  EXPECT_FALSE(writer.failure().has_value());
  EXPECT_EQ(testsupport::decodeComplaints(path_), "");
}
