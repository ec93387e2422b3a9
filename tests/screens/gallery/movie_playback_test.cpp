// Movie playback for the player screen on the test clock: frames follow the clock, pausing holds
// them, the end is told once, sound reaches the audio device when there is one.

#include "screens/gallery/movie_playback.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/base/notification_center.h"
#include "test_support.h"

namespace {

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
    auto playback = MoviePlayback::open(movie(), MoviePlayback::Options{audio});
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

TEST_F(MoviePlaybackTest, WhatIsNoMovieCannotBePlayed) {
  testsupport::writeBytes(dir_->file("nothing.m4v"), "not a movie");
  std::string error;
  EXPECT_FALSE(MoviePlayback::open(dir_->file("nothing.m4v"), {}, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(MoviePlayback::open(dir_->file("missing.m4v"), {}, &error));
}

}  // namespace
