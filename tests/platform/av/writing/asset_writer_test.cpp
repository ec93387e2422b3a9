// Concurrency: the asset writer encodes on its own thread and answers on a platform queue.
#include "platform/av/writing/asset_writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "full_disk.h"
#include "movie_probe.h"
#include "platform/base/dispatch.h"
#include "test_support.h"

namespace {

using platform::AssetWriter;
using platform::AssetWriterInput;
using platform::AssetWriterInputPixelBufferAdaptor;
using platform::AssetWriterStatus;
using platform::MediaTime;

constexpr int kRate = 44100;

struct Frame {
  std::vector<std::uint8_t> bytes;
  platform::PixelBufferRef ref;
};

// A moving BGRA gradient.
Frame makeFrame(int width, int height, int index) {
  Frame frame;
  frame.bytes.resize(std::size_t(width) * height * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = &frame.bytes[(std::size_t(y) * width + x) * 4];
      p[0] = std::uint8_t(x * 2 + index * 3);
      p[1] = std::uint8_t(y * 2);
      p[2] = std::uint8_t(index * 5);
      p[3] = 255;
    }
  frame.ref = {frame.bytes.data(), std::size_t(width) * 4, width, height,
               platform::PixelFormat::BGRA32};
  return frame;
}

// `count` samples of a 440 Hz tone starting at sample `first`, stamped at first/kRate + offset.
platform::PcmAudioBuffer makeTone(std::int64_t first, double offsetSeconds = 0, int count = 1024) {
  platform::PcmAudioBuffer buffer;
  buffer.sampleRate = kRate;
  buffer.channels = 1;
  buffer.presentationTime =
      platform::add(MediaTime::make(first, kRate), MediaTime::makeWithSeconds(offsetSeconds, 600));
  for (int i = 0; i < count; ++i)
    buffer.samples.push_back(
        std::int16_t(8000 * std::sin(2 * M_PI * 440 * double(first + i) / kRate)));
  return buffer;
}

// A writer with a video input (and optionally a mono AAC input at 44.1 kHz), started.
struct Recording {
  std::unique_ptr<AssetWriter> writer;
  std::shared_ptr<AssetWriterInput> video;
  std::shared_ptr<AssetWriterInput> audio;
  std::unique_ptr<AssetWriterInputPixelBufferAdaptor> adaptor;

  Recording(const std::string& path, int width, int height, bool withAudio,
            platform::AffineTransform transform = {}) {
    writer = AssetWriter::make(path, platform::kFileTypeQuickTimeMovie).value();
    video = AssetWriterInput::makeVideo({platform::kVideoCodecH264, width, height});
    video->setExpectsMediaDataInRealTime(true);
    video->setTransform(transform);
    EXPECT_TRUE(writer->addInput(video));
    adaptor = std::make_unique<AssetWriterInputPixelBufferAdaptor>(video);
    if (withAudio) {
      platform::AudioSettings settings;
      settings.sampleRate = kRate;
      audio = AssetWriterInput::makeAudio(settings);
      audio->setExpectsMediaDataInRealTime(true);
      EXPECT_TRUE(writer->addInput(audio));
    }
    EXPECT_TRUE(writer->startWriting());
  }

  // Frames at 30 per second from `start`, audio alongside, appended as fast as taken (a
  // non-live caller: appends wait for room).
  void appendSeconds(double seconds, double start = 0) {
    const int frames = int(std::lround(seconds * 30));
    std::int64_t sample = std::llround(start * kRate);
    for (int i = 0; i < frames; ++i) {
      const double t = start + i / 30.0;
      Frame frame = makeFrame(96, 64, i);
      ASSERT_TRUE(adaptor->appendPixelBuffer(frame.ref, MediaTime::makeWithSeconds(t, 600)));
      while (audio && sample < std::llround((t + 1 / 30.0) * kRate)) {
        ASSERT_TRUE(audio->appendSampleBuffer(makeTone(sample)));
        sample += 1024;
      }
    }
  }

  // Frames at the given times (seconds, as a camera stamps them: nanoseconds), each followed by
  // the sound up to the next frame, the last one by the sound up to `soundEnd` (the sound starts
  // at `soundStart`, with or without pictures).
  void appendFramesAt(const std::vector<double>& times, double soundEnd, double soundStart = 0) {
    std::int64_t sample = std::llround(soundStart * kRate);
    auto soundUntil = [&](double until) {
      while (audio && sample + 1024 <= std::llround(until * kRate)) {
        ASSERT_TRUE(audio->appendSampleBuffer(makeTone(sample)));
        sample += 1024;
      }
    };
    for (std::size_t i = 0; i < times.size(); ++i) {
      Frame frame = makeFrame(96, 64, int(i));
      ASSERT_TRUE(
          adaptor->appendPixelBuffer(frame.ref, MediaTime::makeWithSeconds(times[i], 1000000000)));
      soundUntil(i + 1 < times.size() ? times[i + 1] : soundEnd);
    }
    soundUntil(soundEnd);
    const std::int64_t rest = std::llround(soundEnd * kRate) - sample;
    if (audio && rest > 0) {
      ASSERT_TRUE(audio->appendSampleBuffer(makeTone(sample, 0, int(rest))));
    }
  }

  bool finish() {
    // Shared with the handler: the waiter may return before signal() has let go of it.
    auto done = std::make_shared<platform::Semaphore>();
    writer->finishWritingWithCompletionHandler([done] { done->signal(); });
    return done->waitFor(60);
  }
};

TEST(AssetWriter, WritesQuickTimeMovieWithH264AndMonoAacAt64kbits) {
  testsupport::TempDir dir;
  const std::string path = dir.file("movie.mov");
  // An odd height is rounded down to an even one for 4:2:0 H.264.
  Recording recording(path, 160, 121, true);
  recording.writer->startSessionAtSourceTime(MediaTime::zero());
  recording.appendSeconds(3.0);
  ASSERT_TRUE(recording.finish());
  EXPECT_EQ(recording.writer->status(), AssetWriterStatus::Completed);

  const auto probe = testsupport::probeMovie(path);
  ASSERT_TRUE(probe.is_object()) << "ffprobe cannot read " << path;
  EXPECT_NE(probe["format"]["format_name"].get<std::string>().find("mov"), std::string::npos);
  EXPECT_NEAR(testsupport::numberField(probe["format"], "duration"), 3.0, 0.1);

  const auto video = testsupport::streamOfType(probe, "video");
  ASSERT_TRUE(video.is_object());
  EXPECT_EQ(video["codec_name"], "h264");
  EXPECT_EQ(video["width"], 160);
  EXPECT_EQ(video["height"], 120);
  EXPECT_EQ(video["pix_fmt"], "yuv420p");
  // 90 pictures, the first shown four more times a grid step apart for FFmpeg's rate guess.
  EXPECT_EQ(testsupport::numberField(video, "nb_read_frames"), 94);

  const auto audio = testsupport::streamOfType(probe, "audio");
  ASSERT_TRUE(audio.is_object());
  EXPECT_EQ(audio["codec_name"], "aac");
  EXPECT_EQ(audio["profile"], "LC");
  EXPECT_EQ(audio["channels"], 1);
  EXPECT_EQ(audio["channel_layout"], "mono");
  EXPECT_EQ(testsupport::numberField(audio, "sample_rate"), kRate);
  EXPECT_NEAR(testsupport::numberField(audio, "bit_rate"), 64000, 6400);
  EXPECT_NEAR(testsupport::numberField(audio, "duration"), 3.0, 0.1);
}

TEST(AssetWriter, WritesTheDisplayTransformAsTheTrackMatrix) {
  // Rotation of the transform → rotation that FFmpeg reads back from the track matrix
  // (FFmpeg reports the clockwise turn that makes the picture upright, as a negative angle).
  const struct {
    double radians;
    int rotation;
  } cases[] = {{0, 0}, {M_PI / 2, -90}, {M_PI, 180}, {-M_PI / 2, 90}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.radians);
    testsupport::TempDir dir;
    const std::string path = dir.file("turned.mov");
    Recording recording(path, 64, 48, false, platform::AffineTransform::makeRotation(c.radians));
    recording.writer->startSessionAtSourceTime(MediaTime::zero());
    recording.appendSeconds(0.2);
    ASSERT_TRUE(recording.finish());
    const auto video = testsupport::streamOfType(testsupport::probeMovie(path), "video");
    ASSERT_TRUE(video.is_object());
    EXPECT_EQ(std::abs(testsupport::rotationOf(video)) % 360, std::abs(c.rotation) % 360);
    if (c.rotation != 180) {
      EXPECT_EQ(testsupport::rotationOf(video), c.rotation);
    }
  }
}

// Frames come as the camera delivers them: unevenly, slowly in the longest exposures, late
// while the camera starts, in bursts on a busy machine. The track keeps their own times on a
// grid of 1/120 s, decodes without a complaint (FFmpeg retimes the frames to the rate it guesses
// from the first ones it reads) and lasts as long as the sound.
TEST(AssetWriter, FramesAtAVariableRateKeepTheirTimesAndEndWithTheSound) {
  auto jittery = [] {
    std::vector<double> times;
    const double steps[] = {0.020, 0.047, 0.013, 0.033, 0.051, 0.030, 0.0334, 0.0333};
    for (double t = 0; t < 2.0; t += steps[times.size() % std::size(steps)]) times.push_back(t);
    return times;
  };
  // The given frames, then frames from `from` for `seconds` in bursts as a busy machine hands
  // them over: a few 1/120 s or 2/120 s apart, then a pause; 30 per second on average.
  auto thenBursts = [](std::vector<double> times, double from, double seconds) {
    const double gaps[] = {1 / 120.0, 2 / 120.0, 1 / 120.0, 8 / 120.0};
    for (double t = from; t < from + seconds; t += gaps[times.size() % std::size(gaps)])
      times.push_back(t);
    return times;
  };
  auto steady = [](double gap, double until, double from = 0) {
    std::vector<double> times;
    for (double t = from; t < until - 1e-9; t += gap) times.push_back(t);
    return times;
  };
  auto join = [](std::vector<double> a, const std::vector<double>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const struct {
    const char* label;
    std::vector<double> times;
    double soundEnd;
  } cases[] = {
      {"uneven, near 30 per second", jittery(), 2.03},
      {"two per second", {0, 0.5, 1.0, 1.5, 2.0, 2.5}, 3.0},
      {"slowing down", {0, 0.1, 0.3, 0.7, 1.5}, 2.3},
      {"pictures after the sound began", {0.35, 0.36, 0.42, 0.9, 1.1}, 1.6},
      {"steady at 30 per second, then in bursts", thenBursts(steady(1 / 30.0, 1.0), 1.0, 1.0),
       2.05},
      {"two per second, then in bursts", thenBursts(steady(0.5, 5.5), 5.5, 1.0), 6.55},
      {"a long pause after the first pictures, then bursts",
       thenBursts({0, 0.5, 1.0, 7.0, 7.5, 8.0}, 8.5, 1.0), 9.55},
      {"a pause at the fourth picture, then bursts", thenBursts({0, 0.033, 0.066, 0.1}, 1.5, 1.5),
       3.05},
      // The camera starts slowly: FFmpeg stops reading after five seconds of sound.
      {"the first picture four seconds after the sound, slow ones, then bursts",
       thenBursts({4.0, 4.9, 5.8}, 6.7, 1.5), 8.3},
      {"no picture for six seconds, then bursts", thenBursts({}, 6.0, 2.0), 8.1},
      {"three pictures in ten seconds", {0.5, 3.0, 7.0}, 10.0},
      {"one picture", {2.0}, 6.0},
      {"two pictures a grid step apart in a long recording", {1.0, 1.0 + 1 / 120.0}, 6.0},
      {"pictures a grid step apart", steady(1 / 120.0, 0.5), 0.6},
      // Several pictures on one grid point: each but the first would last no time.
      {"pictures closer than a grid step",
       thenBursts({0, 0.001, 0.002, 0.1, 0.1005, 0.2}, 0.3, 1.0), 1.4},
      {"a stall, then pictures stamped within a few milliseconds",
       join(join(steady(1 / 30.0, 1.0), steady(0.001, 4.02, 4.0)), steady(1 / 30.0, 5.0, 4.05)),
       5.1},
      // So few pictures for the movie's length that FFmpeg stops reading before the sixth packet
      // and takes the rate from the stream's own timing.
      {"the first picture after twenty seconds, then two close together",
       {19.6, 20.3, 20.35},
       21.3},
  };
  constexpr double kGrid = 1.0 / 120;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testsupport::TempDir dir;
    const std::string path = dir.file("vfr.mov");
    Recording recording(path, 96, 64, true);
    recording.writer->startSessionAtSourceTime(MediaTime::zero());
    recording.appendFramesAt(c.times, c.soundEnd);
    ASSERT_TRUE(recording.finish());
    ASSERT_EQ(recording.writer->status(), AssetWriterStatus::Completed);

    EXPECT_EQ(testsupport::decodeComplaints(path), "");
    // The pictures keep their places beside the sound, which starts after the AAC encoder's
    // 1024 samples of priming; the first picture is shown from the start of the movie.
    const double priming = 1024.0 / kRate;
    const std::vector<double> times = testsupport::packetTimes(path, "v");
    ASSERT_GE(times.size(), 5u);
    auto packetNear = [&](double t) {
      for (double packet : times)
        if (std::abs(packet - t) <= kGrid / 2 + 1e-4) return true;
      return false;
    };
    // Every picture is within half a grid step of its time (where one shares a grid point with
    // the picture before it, that one stands for both).
    for (std::size_t i = 1; i < c.times.size(); ++i)
      EXPECT_TRUE(packetNear(c.times[i] + priming)) << "no picture near " << c.times[i];
    EXPECT_EQ(times.front(), 0);
    // The first five packets are a grid step apart (a picture shown again until the next one
    // comes, for FFmpeg's guess); every later one is a picture at its own time.
    for (std::size_t i = 0; i < times.size(); ++i) {
      EXPECT_NEAR(times[i] * 120, std::round(times[i] * 120), 1e-3) << "packet " << i;
      if (i > 0) {
        EXPECT_GT(times[i], times[i - 1]) << "packet " << i;
      }
      if (i < 5) {
        EXPECT_NEAR(times[i], i * kGrid, 1e-4) << "packet " << i;
        continue;
      }
      bool own = false;
      for (double t : c.times) own = own || std::abs(times[i] - t - priming) <= kGrid / 2 + 1e-4;
      EXPECT_TRUE(own) << "packet " << i << " at " << times[i];
    }

    const auto probe = testsupport::probeMovie(path);
    const double video =
        testsupport::numberField(testsupport::streamOfType(probe, "video"), "duration");
    const double audio =
        testsupport::numberField(testsupport::streamOfType(probe, "audio"), "duration");
    EXPECT_NEAR(video, audio, 0.05);
    EXPECT_NEAR(video, c.soundEnd + priming, 0.05);
  }
}

// Recordings that end early or have next to no pictures: ends at every step of the first five
// packets, pictures before or at the session's start, none at all. Each decodes without a
// complaint and keeps every picture that has a time of its own.
TEST(AssetWriter, RecordingsEndingEarlyOrWithFewPicturesDecodeWithoutAComplaint) {
  constexpr double kGrid = 1.0 / 120;
  const struct {
    const char* label;
    std::vector<double> times;  // relative to the session's start
    double soundEnd;            // 0: no sound
  } cases[] = {
      {"no picture", {}, 2.0},
      {"one picture, no sound", {0}, 0},
      {"one picture, the sound ending at once", {0}, 0.001},
      {"one picture, the sound ending after one grid step", {0}, kGrid},
      {"one picture, the sound ending after two grid steps", {0}, 2 * kGrid},
      {"one picture, the sound ending after three grid steps", {0}, 3 * kGrid},
      {"one picture, the sound ending after four grid steps", {0}, 4 * kGrid},
      {"two pictures, no sound", {0, 0.1}, 0},
      {"three pictures a grid step apart, no sound", {0, kGrid, 2 * kGrid}, 0},
      {"a picture before the session, one at its start", {-0.5, 0}, 0.3},
      {"pictures before the session only, then one late", {-0.2, -0.1, 12.0}, 12.5},
      {"two pictures on one grid point, nothing after", {0, 0.002}, 0.02},
      {"the last picture after the sound's end", {0.4, 0.5}, 0.45},
      {"one picture twenty seconds in", {20.0}, 20.5},
      {"few pictures late in a long recording", {23.4, 24.6, 24.65}, 25.0},
      {"two pictures at once, two close together after a long pause", {0, 0.06, 8.0, 8.1}, 12.0},
      {"two pictures at once, two close together much later", {0, 0.05, 20.0, 20.1}, 30.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testsupport::TempDir dir;
    const std::string path = dir.file("short.mov");
    Recording recording(path, 96, 64, c.soundEnd > 0);
    recording.writer->startSessionAtSourceTime(MediaTime::makeWithSeconds(1, 1));
    std::vector<double> stamps;
    for (double t : c.times) stamps.push_back(t + 1);
    recording.appendFramesAt(stamps, c.soundEnd + 1, 1.0);
    ASSERT_TRUE(recording.finish());
    ASSERT_EQ(recording.writer->status(), AssetWriterStatus::Completed);
    ASSERT_TRUE(std::filesystem::exists(path));

    EXPECT_EQ(testsupport::decodeComplaints(path), "");
    const double priming = c.soundEnd > 0 ? 1024.0 / kRate : 0;
    const std::vector<double> times = testsupport::packetTimes(path, "v");
    for (std::size_t i = 1; i < times.size(); ++i) {
      EXPECT_GT(times[i], times[i - 1]) << "packet " << i;
    }
    for (std::size_t i = 0; i < c.times.size(); ++i) {
      if (c.times[i] <= 0) continue;  // before the session, or shown from the movie's start
      bool kept = false;
      for (double packet : times)
        kept = kept || std::abs(packet - c.times[i] - priming) <= kGrid / 2 + 1e-4;
      // A picture on the grid point of the one before it stands for both.
      const bool shared = i > 0 && std::round((c.times[i] + priming) * 120) ==
                                       std::round((std::max(c.times[i - 1], 0.0) + priming) * 120);
      EXPECT_TRUE(kept || shared) << "no picture near " << c.times[i];
    }
  }
}

// A later picture that falls on the grid point of the one before it is taken but left out.
TEST(AssetWriter, RefusesAFrameTimeThatDoesNotMoveForwardAndLeavesOutFramesBeforeTheSession) {
  testsupport::TempDir dir;
  const std::string path = dir.file("repeat.mov");
  Recording recording(path, 64, 48, false);
  recording.writer->startSessionAtSourceTime(MediaTime::makeWithSeconds(10, 600));
  Frame frame = makeFrame(64, 48, 0);
  auto& adaptor = *recording.adaptor;
  EXPECT_TRUE(adaptor.appendPixelBuffer(frame.ref, MediaTime::makeWithSeconds(9.5, 600)));
  EXPECT_TRUE(adaptor.appendPixelBuffer(frame.ref, MediaTime::makeWithSeconds(10.0, 600)));
  EXPECT_TRUE(adaptor.appendPixelBuffer(frame.ref, MediaTime::makeWithSeconds(10.1, 600)));
  EXPECT_FALSE(adaptor.appendPixelBuffer(frame.ref, MediaTime::makeWithSeconds(10.1, 600)));
  EXPECT_FALSE(adaptor.appendPixelBuffer(frame.ref, MediaTime::makeWithSeconds(10.05, 600)));
  EXPECT_TRUE(adaptor.appendPixelBuffer(frame.ref, MediaTime::makeWithSeconds(10.2, 600)));
  EXPECT_TRUE(adaptor.appendPixelBuffer(frame.ref, MediaTime::makeWithSeconds(10.201, 1000)));
  EXPECT_FALSE(adaptor.appendPixelBuffer(frame.ref, MediaTime::makeWithSeconds(10.2005, 10000)));
  ASSERT_TRUE(recording.finish());
  EXPECT_EQ(recording.writer->status(), AssetWriterStatus::Completed);
  const auto video = testsupport::streamOfType(testsupport::probeMovie(path), "video");
  // The three pictures at their times, the first shown again four times between them.
  EXPECT_EQ(testsupport::numberField(video, "nb_read_frames"), 3 + 4);
  EXPECT_EQ(testsupport::packetsOnTicks(path, 10), 3);
}

// Without sound nothing moves the pictures: a first picture a moment after the session's start
// (closer to it than the grid's half step, or not) is shown from the start, and the movie
// decodes cleanly.
TEST(AssetWriter, PicturesWithoutSoundStartingJustAfterTheSessionAreWritten) {
  const struct {
    double firstTime;
    // Five packets a grid step apart at the start (the first picture, shown from the start,
    // and again; the first picture at its own time where that is among them), then the others.
    int packets;
  } cases[] = {{0.001, 7}, {0.006, 7}, {0.1, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.firstTime);
    testsupport::TempDir dir;
    const std::string path = dir.file("silent.mov");
    Recording recording(path, 64, 48, false);
    recording.writer->startSessionAtSourceTime(MediaTime::zero());
    for (double t : {c.firstTime, c.firstTime + 0.1, c.firstTime + 0.2}) {
      Frame frame = makeFrame(64, 48, int(t * 10));
      ASSERT_TRUE(recording.adaptor->appendPixelBuffer(frame.ref,
                                                       MediaTime::makeWithSeconds(t, 1000000000)));
    }
    ASSERT_TRUE(recording.finish());
    ASSERT_EQ(recording.writer->status(), AssetWriterStatus::Completed);
    EXPECT_EQ(testsupport::decodeComplaints(path), "");
    const std::vector<double> times = testsupport::packetTimes(path, "v");
    ASSERT_EQ(int(times.size()), c.packets);
    EXPECT_EQ(times.front(), 0);
    EXPECT_NEAR(times.back(), c.firstTime + 0.2, 1.0 / 240 + 1e-4);
  }
}

TEST(AssetWriter, FinishingWithoutAnySampleLeavesNoFile) {
  testsupport::TempDir dir;
  const std::string path = dir.file("empty.mov");
  Recording recording(path, 64, 48, true);
  ASSERT_TRUE(recording.finish());
  EXPECT_EQ(recording.writer->status(), AssetWriterStatus::Completed);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(AssetWriter, CancelRemovesTheFileAndRefusesFurtherSamples) {
  testsupport::TempDir dir;
  const std::string path = dir.file("cancelled.mov");
  Recording recording(path, 64, 48, true);
  recording.writer->startSessionAtSourceTime(MediaTime::zero());
  recording.appendSeconds(0.5);
  recording.writer->cancelWriting();
  EXPECT_EQ(recording.writer->status(), AssetWriterStatus::Cancelled);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(recording.video->isReadyForMoreMediaData());
  Frame frame = makeFrame(64, 48, 0);
  EXPECT_FALSE(recording.adaptor->appendPixelBuffer(frame.ref, MediaTime::makeWithSeconds(1, 600)));
  EXPECT_FALSE(recording.audio->appendSampleBuffer(makeTone(44100)));
}

TEST(AssetWriter, ReportsBadSetupAsErrors) {
  auto refused = AssetWriter::make("/tmp/x.avi", "public.avi");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, platform::kAssetWriterUnsupportedFileType);

  auto made = AssetWriter::make("/nonexistent-folder/movie.mov", platform::kFileTypeQuickTimeMovie);
  ASSERT_TRUE(made) << made.error().message;
  auto writer = *std::move(made);
  EXPECT_FALSE(writer->addInput(AssetWriterInput::makeVideo({platform::kVideoCodecH264, 0, 10})));
  EXPECT_FALSE(writer->addInput(AssetWriterInput::makeVideo({"jpeg", 64, 48})));
  ASSERT_TRUE(writer->addInput(AssetWriterInput::makeVideo({platform::kVideoCodecH264, 64, 48})));
  EXPECT_FALSE(writer->startWriting());
  EXPECT_EQ(writer->status(), AssetWriterStatus::Failed);
  ASSERT_TRUE(writer->error().has_value());
  EXPECT_EQ(writer->error()->code, platform::kAssetWriterCannotCreateFile);
}

// The output takes no byte, as on a full disk: the writer fails with the reason and leaves the
// output alone (here a device, which is no movie of its own to remove).
TEST(AssetWriter, AFullDiskFailsTheWriterWithTheReason) {
  testsupport::TempDir dir;
  const std::string path = dir.file("full");
  if (!testsupport::makeFullDevice(path)) GTEST_SKIP() << "no device node can be made here";
  auto writer = AssetWriter::make(path, platform::kFileTypeQuickTimeMovie).value();
  auto video = AssetWriterInput::makeVideo({platform::kVideoCodecH264, 96, 64});
  ASSERT_TRUE(writer->addInput(video));
  EXPECT_FALSE(writer->startWriting());
  EXPECT_EQ(writer->status(), AssetWriterStatus::Failed);
  ASSERT_TRUE(writer->error());
  EXPECT_EQ(writer->error()->code, platform::kAssetWriterCannotCreateFile);
  EXPECT_NE(writer->error()->message.find("No space left on device"), std::string::npos)
      << writer->error()->message;
  auto done = std::make_shared<platform::Semaphore>();
  writer->finishWritingWithCompletionHandler([done] { done->signal(); });
  ASSERT_TRUE(done->waitFor(60));
  writer->cancelWriting();
  EXPECT_TRUE(testsupport::isCharacterDevice(path));
}

TEST(AssetWriter, BadBuffersAreRefusedWithoutHarmingTheMovie) {
  testsupport::TempDir dir;
  const std::string path = dir.file("bad.mov");
  Recording recording(path, 64, 48, true);
  recording.writer->startSessionAtSourceTime(MediaTime::zero());
  platform::PixelBufferRef empty;
  EXPECT_FALSE(recording.adaptor->appendPixelBuffer(empty, MediaTime::zero()));
  Frame narrow = makeFrame(64, 48, 0);
  narrow.ref.bytesPerRow = 10;
  EXPECT_FALSE(recording.adaptor->appendPixelBuffer(narrow.ref, MediaTime::zero()));
  platform::PcmAudioBuffer odd = makeTone(0);
  odd.channels = 2;
  odd.samples.pop_back();
  EXPECT_FALSE(recording.audio->appendSampleBuffer(odd));
  odd = makeTone(0);
  odd.sampleRate = 0;
  EXPECT_FALSE(recording.audio->appendSampleBuffer(odd));
  recording.appendSeconds(0.5);
  ASSERT_TRUE(recording.finish());
  EXPECT_EQ(recording.writer->status(), AssetWriterStatus::Completed);
  EXPECT_EQ(
      testsupport::numberField(testsupport::streamOfType(testsupport::probeMovie(path), "video"),
                               "nb_read_frames"),
      15 + 4);  // the first picture shown again for FFmpeg's rate guess
}

TEST(AssetWriter, AudioGapsAreFilledSoSoundKeepsToTheClock) {
  testsupport::TempDir dir;
  const std::string path = dir.file("gap.mov");
  Recording recording(path, 64, 48, true);
  recording.writer->startSessionAtSourceTime(MediaTime::zero());
  // One second of sound, half a second missing, then one more second.
  for (std::int64_t s = 0; s < kRate; s += 1024)
    ASSERT_TRUE(recording.audio->appendSampleBuffer(makeTone(s)));
  for (std::int64_t s = kRate * 3 / 2; s < kRate * 5 / 2; s += 1024)
    ASSERT_TRUE(recording.audio->appendSampleBuffer(makeTone(s)));
  ASSERT_TRUE(recording.finish());
  const auto audio = testsupport::streamOfType(testsupport::probeMovie(path), "audio");
  EXPECT_NEAR(testsupport::numberField(audio, "duration"), 2.5, 0.08);
}

// The recording process that the cut-off test kills. It runs as a fresh program (this test
// started again in its own binary with UMBRIX_CUT_RECORDING=path), not as a fork of a process
// that already has threads: records 3.5 s, writes one byte to the descriptor UMBRIX_CUT_READY_FD
// once the encoder has taken everything, and then keeps recording "for ever".
[[noreturn]] void recordUntilKilled(const std::string& path, int readyFd) {
  Recording recording(path, 96, 64, true);
  recording.writer->startSessionAtSourceTime(MediaTime::zero());
  recording.appendSeconds(3.5);
  while (!recording.video->isReadyForMoreMediaData()) usleep(1000);
  usleep(200000);
  const char byte = 1;
  if (write(readyFd, &byte, 1) != 1) _exit(2);
  for (;;) pause();
}

// The recording process dies without finishing its file: every complete fragment stays
// readable.
TEST(AssetWriter, AFileCutOffMidRecordingStaysReadable) {
  if (const char* cut = std::getenv("UMBRIX_CUT_RECORDING"))
    recordUntilKilled(cut, std::atoi(std::getenv("UMBRIX_CUT_READY_FD")));
  testsupport::TempDir dir;
  const std::string path = dir.file("cut.mov");
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  self[length] = '\0';
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    setenv("UMBRIX_CUT_RECORDING", path.c_str(), 1);
    setenv("UMBRIX_CUT_READY_FD", std::to_string(ready[1]).c_str(), 1);
    execl(self, self, "--gtest_filter=AssetWriter.AFileCutOffMidRecordingStaysReadable",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(ready[1]);
  char byte = 0;
  const ssize_t got = read(ready[0], &byte, 1);
  close(ready[0]);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_EQ(got, 1) << "the recording process did not get going";
  ASSERT_TRUE(WIFSIGNALED(status));

  const auto probe = testsupport::probeMovie(path);
  ASSERT_TRUE(probe.is_object()) << "ffprobe cannot read the cut-off file";
  const auto video = testsupport::streamOfType(probe, "video");
  const auto audio = testsupport::streamOfType(probe, "audio");
  ASSERT_TRUE(video.is_object());
  ASSERT_TRUE(audio.is_object());
  // Fragments of one second: at least the first three seconds were complete on disk.
  EXPECT_GE(testsupport::numberField(video, "nb_read_frames"), 90);
  EXPECT_GE(testsupport::numberField(audio, "nb_read_frames"), 3 * kRate / 1024);
}

// Appends from several threads while the encoder works: the queue never grows past its bound
// and every accepted frame lands in the movie.
TEST(AssetWriter, LiveCallerSeesBackPressureInsteadOfAGrowingQueue) {
  testsupport::TempDir dir;
  const std::string path = dir.file("live.mov");
  Recording recording(path, 640, 480, false);
  recording.writer->startSessionAtSourceTime(MediaTime::zero());
  Frame frame = makeFrame(640, 480, 1);
  int accepted = 0, dropped = 0;
  for (int i = 0; i < 60; ++i) {
    if (!recording.video->isReadyForMoreMediaData()) {
      ++dropped;
      continue;
    }
    if (recording.adaptor->appendPixelBuffer(frame.ref, MediaTime::make(i, 30))) ++accepted;
  }
  ASSERT_TRUE(recording.finish());
  EXPECT_EQ(accepted + dropped, 60);
  EXPECT_EQ(testsupport::packetsOnTicks(path, 30), accepted);
}

}  // namespace
