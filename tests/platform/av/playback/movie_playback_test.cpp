// Movie playback for the player screen on the test clock: frames follow the clock, pausing holds
// them, the end is told once, sound reaches the audio device when there is one.

#include "platform/av/playback/movie_playback.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/av/reading/movie_asset.h"
#include "platform/base/files.h"
#include "platform/base/notification_center.h"
#include "test_support.h"

namespace {

using platform::MoviePlayback;

class MoviePlaybackTest : public testsupport::MainLoopTest {
 protected:
  static void SetUpTestSuite() {
    // SDL's silent driver: a device that takes sound without a sound card.
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    dir_ = new testsupport::TempDir();
    made_ =
        std::system(("ffmpeg -nostdin -loglevel error -y -f lavfi -i color=c=red:s=48x32:r=10:d=1 "
                     "-f lavfi -i sine=frequency=440:duration=1 -c:v libx264 -pix_fmt yuv420p "
                     "-c:a aac -shortest -f mov " +
                     dir_->file("movie.m4v") + " >/dev/null 2>&1")
                        .c_str()) == 0;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(made_) << "ffmpeg could not make the test movie";
    observer_ = platform::NotificationCenter::defaultCenter().addObserver(
        platform::kPlayerItemDidPlayToEndTimeNotification,
        [this](const platform::Notification&) { ++ends_; });
  }
  void TearDown() override {
    platform::NotificationCenter::defaultCenter().removeObserver(observer_);
  }

  // Moves the clock to `seconds` played in small steps, letting the decoder keep up.
  void playTo(MoviePlayback& playback, double seconds) {
    while (playback.isPlaying() && playback.position() < seconds - 1e-9) {
      ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return playback.isDecoderIdle(); }));
      advance(0.05);
    }
  }
  std::string movie() const { return dir_->file("movie.m4v"); }

  static testsupport::TempDir* dir_;
  static bool made_;
  platform::NotificationCenter::ObserverId observer_ = 0;
  int ends_ = 0;
};
testsupport::TempDir* MoviePlaybackTest::dir_ = nullptr;
bool MoviePlaybackTest::made_ = false;

TEST_F(MoviePlaybackTest, FramesFollowTheClockPausingHoldsThemAndTheEndIsToldOnce) {
  for (bool audio : {true, false}) {
    SCOPED_TRACE(audio ? "with sound" : "silent");
    ends_ = 0;
    auto playback = MoviePlayback::open(movie(), MoviePlayback::Options{audio}).valueOr(nullptr);
    ASSERT_TRUE(playback);
    EXPECT_NEAR(playback->duration(), 1.0, 0.1);
    EXPECT_EQ(playback->url(), movie());
    ASSERT_TRUE(
        platform::RunLoop::main().runUntil([&] { return playback->currentFrame().has_value(); }));
    auto first = playback->currentFrame();
    EXPECT_EQ(first->width, 48);
    EXPECT_EQ(first->height, 32);
    // Red, as made.
    EXPECT_GT(first->rgba[0], 200);
    EXPECT_LT(first->rgba[1], 60);

    playback->play();
    playTo(*playback, 0.5);
    EXPECT_NEAR(playback->currentFrameTime(), 0.5, 0.15);
    playback->pause();
    const double held = playback->currentFrameTime();
    advance(2.0);
    EXPECT_FALSE(playback->isPlaying());
    EXPECT_EQ(playback->currentFrameTime(), held);
    EXPECT_EQ(ends_, 0);

    playback->play();
    playTo(*playback, 1.5);
    advance(0.5);
    EXPECT_EQ(ends_, 1);
    EXPECT_FALSE(playback->isPlaying());
    EXPECT_GE(playback->currentFrameTime(), 0.85);
    EXPECT_EQ(playback->hasAudioOutput(), audio);
    if (audio) {
      EXPECT_GT(playback->audioBytesQueued(), 48000u);  // most of a second of stereo sound
    } else {
      EXPECT_EQ(playback->audioBytesQueued(), 0u);
    }
    playback->play();  // played out: stays at the end
    advance(1.0);
    EXPECT_EQ(ends_, 1);
  }
}

// Seeking while paused shows the frame there; a movie played to its end plays again from a
// seek, and the end is told again.
TEST_F(MoviePlaybackTest, SeekingShowsTheFrameThereAndPlaysOnFromIt) {
  for (bool audio : {true, false}) {
    SCOPED_TRACE(audio ? "with sound" : "silent");
    ends_ = 0;
    auto playback = MoviePlayback::open(movie(), MoviePlayback::Options{audio}).valueOr(nullptr);
    ASSERT_TRUE(playback);
    auto settled = [&] {
      return platform::RunLoop::main().runUntil([&] { return playback->isDecoderIdle(); });
    };
    ASSERT_TRUE(settled());
    ASSERT_TRUE(playback->currentFrame());
    EXPECT_LT(playback->currentFrameTime(), 0.05);

    playback->seek(0.6);
    ASSERT_TRUE(settled());
    ASSERT_TRUE(playback->currentFrame());
    EXPECT_NEAR(playback->currentFrameTime(), 0.6, 0.051);
    EXPECT_NEAR(playback->position(), 0.6, 1e-9);

    // Two seeks at once: the later one wins.
    playback->seek(0.1);
    playback->seek(0.3);
    ASSERT_TRUE(settled());
    ASSERT_TRUE(playback->currentFrame());
    EXPECT_NEAR(playback->currentFrameTime(), 0.3, 0.051);

    playback->play();
    playTo(*playback, 1.5);
    advance(0.5);
    EXPECT_EQ(ends_, 1);
    playback->seek(5);  // past the end: the last frame
    ASSERT_TRUE(settled());
    ASSERT_TRUE(playback->currentFrame());
    EXPECT_GE(playback->currentFrameTime(), 0.85);
    playback->seek(0.5);
    ASSERT_TRUE(settled());
    playback->play();
    EXPECT_TRUE(playback->isPlaying()) << "played out, then moved back: plays again";
    playTo(*playback, 0.8);
    EXPECT_NEAR(playback->currentFrameTime(), 0.8, 0.15);
    playTo(*playback, 1.5);
    advance(0.5);
    EXPECT_EQ(ends_, 2);
  }
}

// A movie recorded on a turned device plays upright, as its grabbed frame shows it.
TEST_F(MoviePlaybackTest, ATurnedMovieIsShownUpright) {
  for (int degrees : {90, 180, 270}) {
    SCOPED_TRACE(degrees);
    const std::string plain = dir_->file("corner.m4v");
    const std::string tagged = dir_->file("turned" + std::to_string(degrees) + ".m4v");
    const std::string make =
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i "
        "\"color=c=blue:s=48x32:r=10:d=1,drawbox=x=0:y=0:w=24:h=16:color=red:t=fill\" "
        "-c:v libx264 -pix_fmt yuv420p -f mov " +
        plain + " >/dev/null 2>&1";
    const std::string tag = "ffmpeg -nostdin -loglevel error -y -i " + plain +
                            " -c copy -metadata:s:v:0 rotate=" + std::to_string(degrees) +
                            " -f mov " + tagged + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0);
    ASSERT_EQ(std::system(tag.c_str()), 0);
    platform::ImagePtr grabbed =
        platform::copyMovieFrame(tagged, platform::MediaTime::zero()).valueOr(nullptr);
    ASSERT_TRUE(grabbed);
    auto playback = MoviePlayback::open(tagged, MoviePlayback::Options{false}).valueOr(nullptr);
    ASSERT_TRUE(playback);
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return playback->isDecoderIdle(); }));
    auto frame = playback->currentFrame();
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->width, grabbed->pixelWidth());
    ASSERT_EQ(frame->height, grabbed->pixelHeight());
    EXPECT_EQ(frame->width, degrees == 180 ? 48 : 32);
    // The red quarter sits in the same corner in both.
    for (auto [x, y] :
         {std::pair{2, 2}, std::pair{frame->width - 3, 2}, std::pair{2, frame->height - 3},
          std::pair{frame->width - 3, frame->height - 3}}) {
      const std::uint8_t* mine =
          frame->rgba + std::size_t(y) * frame->bytesPerRow + std::size_t(x) * 4;
      const std::uint8_t* theirs = grabbed->row(y) + std::size_t(x) * 4;
      EXPECT_EQ(mine[0] > 128, theirs[0] > 128) << x << "," << y;
      EXPECT_EQ(mine[2] > 128, theirs[2] > 128) << x << "," << y;
    }
  }
}

// A movie whose header claims ten hours for one second of pictures ends with its last picture,
// told once, and its length is then what was played: the player shows no frozen frame for hours
// and no time left to play.
TEST_F(MoviePlaybackTest, AMovieClaimingMoreThanItsPicturesEndsWithTheLastPicture) {
  auto bytes = platform::readFile(movie());
  ASSERT_TRUE(bytes);
  std::string claiming = *bytes;
  const std::size_t header = claiming.find("mvhd");
  ASSERT_NE(header, std::string::npos);
  ASSERT_EQ(claiming[header + 4], 0) << "a version 0 movie header";
  auto field = [&](std::size_t at) -> std::uint32_t {
    return std::uint32_t(std::uint8_t(claiming[at])) << 24 |
           std::uint32_t(std::uint8_t(claiming[at + 1])) << 16 |
           std::uint32_t(std::uint8_t(claiming[at + 2])) << 8 | std::uint8_t(claiming[at + 3]);
  };
  const std::uint32_t timescale = field(header + 16);
  ASSERT_GT(timescale, 0u);
  ASSERT_LT(timescale, 100000u);
  const std::uint32_t tenHours = 36000 * timescale;
  for (int i = 0; i < 4; ++i) claiming[header + 20 + i] = char(tenHours >> (24 - 8 * i));
  const std::string path = dir_->file("ten-hours.m4v");
  testsupport::writeBytes(path, claiming);

  for (bool audio : {true, false}) {
    SCOPED_TRACE(audio ? "with sound" : "silent");
    ends_ = 0;
    auto playback = MoviePlayback::open(path, MoviePlayback::Options{audio}).valueOr(nullptr);
    ASSERT_TRUE(playback);
    EXPECT_GT(playback->duration(), 35000);
    playback->play();
    playTo(*playback, 3.0);
    EXPECT_EQ(ends_, 1);
    EXPECT_FALSE(playback->isPlaying());
    EXPECT_GE(playback->currentFrameTime(), 0.85);
    EXPECT_NEAR(playback->duration(), 1.0, 0.15);
    EXPECT_LE(playback->position(), playback->duration());
  }
}

TEST_F(MoviePlaybackTest, WhatIsNoMovieCannotBePlayed) {
  testsupport::writeBytes(dir_->file("nothing.m4v"), "not a movie");
  auto nothing = MoviePlayback::open(dir_->file("nothing.m4v"), {});
  EXPECT_FALSE(nothing);
  EXPECT_FALSE(nothing.error().message.empty());
  EXPECT_FALSE(MoviePlayback::open(dir_->file("missing.m4v"), {}));
  // Tables that claim more samples than the file can hold (which would take gigabytes).
  auto claiming =
      MoviePlayback::open(std::string(UMBRIX_READING_TEST_DATA) + "/oom-movie-4776b.m4v", {});
  ASSERT_FALSE(claiming);
  EXPECT_NE(claiming.error().message.find("samples"), std::string::npos)
      << claiming.error().message;

  // A named pipe or the like under a movie's name is refused at once instead of holding the
  // player in open().
  testsupport::TempDir odd;
  const auto files = testsupport::makeOddFiles(odd.path(), "x.m4v");
  for (const auto& f : files) {
    SCOPED_TRACE(f.kind);
    std::string error;
    ASSERT_TRUE(testsupport::finishesWithin(
        10,
        [&] {
          auto opened = MoviePlayback::open(f.path, {});
          EXPECT_FALSE(opened);
          error = opened.error().message;
        },
        files));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
  }
}

}  // namespace
