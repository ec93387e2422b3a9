// The capture side of the camera screen driven through its controls on the test clock: the
// self-timer and its countdown, the photo/video switch, the recording indicator and time, over
// a camera controller that really takes photos and records movies on the simulated camera.
//
// Concurrency: photos arrive on the still-image queue and movies are finished on the writer's
// queues; the tests wait for them by serving the main thread.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "../../camera/capture_flows/recording_support.h"
#include "camera_screen_fixture.h"
#include "media/hk_file_utility.h"
#include "platform/av/sound/shutter_sound.h"
#include "platform/base/log.h"
#include "platform/base/run_loop.h"
#include "platform/image/image_resources.h"
#include "platform/photos/photo_library.h"
#include "platform/ui/alert.h"
#include "writer/vizel_movie_writer.h"

using namespace umbrix;

// Text drawing starts Pango, which reads the font configuration on a thread of its own and hands
// it over through GLib's locks; Cairo recycles small objects between threads through atomics.
// ThreadSanitizer cannot see inside these uninstrumented libraries, so reports from within them
// are noise here (for the whole test program, the upright picture tests included).
// The screens use the process-wide camera controller, which is never destroyed and keeps its
// last movie writer; that writer's finished writing thread is therefore still unjoined at exit.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libfontconfig.so\nrace:libglib-2.0.so\nrace:libcairo.so\n"
         "thread:platform::AssetWriterCore::start\n";
}

namespace {

namespace fs = std::filesystem;

// A sound output that only takes note of what it is given.
class ListeningOutput final : public platform::SoundOutput {
 public:
  explicit ListeningOutput(bool audible) : audible_(audible) {}
  bool audible() override { return audible_; }
  bool play(const std::vector<std::int16_t>& samples, int rate) override {
    std::lock_guard<std::mutex> lock(mutex_);
    played_.push_back(samples);
    rate_ = rate;
    return true;
  }
  std::vector<std::vector<std::int16_t>> played() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return played_;
  }
  int rate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rate_;
  }

 private:
  const bool audible_;
  mutable std::mutex mutex_;
  std::vector<std::vector<std::int16_t>> played_;
  int rate_ = 0;
};

class CaptureFlowScreenTest : public CameraScreenTest {
 protected:
  CaptureFlowScreenTest() : CameraScreenTest("iphone-8", true) {
    // Photos taken here make no sound on the machine running the tests.
    platform::ShutterSound::shared().setOutput(std::make_shared<ListeningOutput>(false));
    platform::PhotoLibrary::resetSharedLibrary(pictures_.path());
    auto& library = platform::PhotoLibrary::sharedPhotoLibrary();
    library.setAccessPrompt(platform::PhotoLibrary::fixedAccessAnswer(true));
    // Access granted before the first capture, so no question is still open at the end.
    std::atomic<bool> answered{false};
    library.requestAuthorization([&](platform::PhotoAuthorizationStatus) { answered = true; });
    EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return answered.load(); }, 30));
    show();
  }
  ~CaptureFlowScreenTest() override {
    settlePhotos();
    if (camera_->videoCamera()) camera_->videoCamera()->stopCameraCapture();
    platform::PhotoLibrary::resetSharedLibrary("");
  }

  // Waits for a photo in flight to be filed, then counts the media library's files of a kind.
  int filed(const std::string& extension) {
    settlePhotos();
    int count = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(HKFileUtility::getLocalLibraryPath(), ec))
      count += entry.path().extension() == extension ? 1 : 0;
    return count;
  }
  int photos() { return filed(".jpeg"); }
  void settlePhotos() {
    auto output = camera_->videoCamera()->photoOutput();
    EXPECT_TRUE(
        platform::RunLoop::main().runUntil([&] { return !output->isCapturingStillImage(); }, 60));
    platform::RunLoop::main().drain();
  }

  // The timer value button of a tag in the timer panel.
  platform::Button* timerButton(long tag) {
    for (auto& child : screen_->viewTimer->subviews())
      if (child->tag() == tag) return dynamic_cast<platform::Button*>(child.get());
    return nullptr;
  }
  void chooseTimer(long tag) {
    platform::Button* button = timerButton(tag);
    ASSERT_TRUE(button);
    tap(button);
  }
  void pressCapture() { tap(screen_->captureButton); }
  void pressSwitch() { tap(screen_->btnPhotoVideo); }
  bool countdownShown() const { return !screen_->captureButtonTimerLabel->isHidden(); }
  std::string countdown() const { return screen_->captureButtonTimerLabel->text(); }

  // Frames (with sound) through the chain, as a camera delivering in real time would.
  void deliverFrames(int count) { cameratest::deliverRecordedFrames(*camera_, count, 2); }

  testsupport::TempDir pictures_;
};

TEST_F(CaptureFlowScreenTest, ThreeSecondSelfTimerCountsDownAndTakesOnePhoto) {
  chooseTimer(2);
  pressCapture();
  const char* expected[] = {"00:03", "00:02", "00:01", "00:00"};
  for (const char* text : expected) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(countdownShown());
    EXPECT_EQ(countdown(), text);
    EXPECT_FALSE(camera_->videoCamera()->photoOutput()->isCapturingStillImage());
    EXPECT_EQ(photos(), 0);
    advance(1.0);
  }
  // Four seconds after the press.
  EXPECT_FALSE(countdownShown());
  EXPECT_FALSE(screen_->isCountingDown());
  EXPECT_EQ(photos(), 1);
  EXPECT_TRUE(screen_->previewImageView->image());
  advance(10);
  EXPECT_EQ(photos(), 1);
}

TEST_F(CaptureFlowScreenTest, SecondPressCancelsTheCountdownAndTheNextStartsAFullOne) {
  chooseTimer(3);  // 10 s
  pressCapture();
  advance(2.5);
  EXPECT_EQ(countdown(), "00:08");
  pressCapture();
  EXPECT_FALSE(countdownShown());
  EXPECT_FALSE(screen_->isCountingDown());
  advance(20);
  EXPECT_EQ(photos(), 0);

  pressCapture();
  EXPECT_TRUE(countdownShown());
  EXPECT_EQ(countdown(), "00:10");
  advance(1);
  EXPECT_EQ(countdown(), "00:09");
}

// The application going to the background or the screen disappearing cancels a countdown.
TEST_F(CaptureFlowScreenTest, LeavingCancelsTheCountdownAndNothingIsTakenOnReturn) {
  const struct {
    const char* name;
    std::function<void(ViewController&)> leave;
  } cases[] = {
      {"background",
       [](ViewController&) {
         platform::NotificationCenter::defaultCenter().post(
             platform::kApplicationDidEnterBackgroundNotification);
       }},
      {"disappear", [](ViewController& s) { s.viewWillDisappear(false); }},
  };
  chooseTimer(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pressCapture();
    advance(1.5);
    c.leave(*screen_);
    EXPECT_FALSE(countdownShown());
    activate("");
    advance(10);
    EXPECT_EQ(photos(), 0);
    EXPECT_FALSE(screen_->previewImageView->image());
  }
}

// Tags 1 to 7 choose 0, 3, 10, 15, 20, 25 or 30 s; the tapped button is the only selected one,
// and a button tagged otherwise changes nothing else.
TEST_F(CaptureFlowScreenTest, TimerValueButtonsChooseTheLengthAndSelectOnlyThemselves) {
  const std::int32_t seconds[] = {0, 3, 10, 15, 20, 25, 30};
  for (long tag = 7; tag >= 1; --tag) {
    chooseTimer(tag);
    EXPECT_EQ(screen_->captureTimerValue(), seconds[tag - 1]) << "tag " << tag;
    for (long other = 1; other <= 7; ++other)
      EXPECT_EQ(timerButton(other)->isSelected(), other == tag) << tag << " " << other;
  }
  chooseTimer(5);
  auto stray = std::make_shared<platform::Button>(Rect::make(0, 0, 10, 10));
  stray->setTag(9);
  screen_->viewTimer->addSubview(stray);
  screen_->btnTimerButtonsTap(stray.get());
  EXPECT_EQ(screen_->captureTimerValue(), 20);
  EXPECT_TRUE(stray->isSelected());
  EXPECT_FALSE(timerButton(5)->isSelected());
}

// "OFF" (0 s) after a longer choice takes the photo at the press, with no countdown.
TEST_F(CaptureFlowScreenTest, NoSelfTimerCapturesAtOnce) {
  chooseTimer(2);
  chooseTimer(1);
  pressCapture();
  EXPECT_FALSE(countdownShown());
  EXPECT_FALSE(screen_->isCountingDown());
  EXPECT_EQ(photos(), 1);
}

// The panel slides the amplifier panel up by its height and back; the chosen value outlives
// the panel.
TEST_F(CaptureFlowScreenTest, TimerPanelShowsAndHidesAndTheChoiceOutlivesIt) {
  auto timerBtn = std::make_shared<platform::Button>(Rect::make(0, 0, 10, 10));
  const double shift = screen_->viewTimer->frame().height();
  const double hiddenY = screen_->viewAmplifier->frame().minY();
  EXPECT_EQ(screen_->viewTimer->alpha(), 0.0);

  screen_->btnTimerTap(timerBtn.get());
  advance(0.31);
  EXPECT_TRUE(timerBtn->isSelected());
  EXPECT_EQ(screen_->viewTimer->presentationAlpha(), 1.0);
  EXPECT_DOUBLE_EQ(screen_->viewAmplifier->frame().minY(), hiddenY - shift);

  chooseTimer(4);  // 15 s
  screen_->btnTimerTap(timerBtn.get());
  advance(0.31);
  EXPECT_FALSE(timerBtn->isSelected());
  EXPECT_EQ(screen_->viewTimer->presentationAlpha(), 0.0);
  EXPECT_DOUBLE_EQ(screen_->viewAmplifier->frame().minY(), hiddenY);

  pressCapture();
  EXPECT_EQ(countdown(), "00:15");
  advance(15);
  EXPECT_EQ(photos(), 0);
  advance(1);
  EXPECT_EQ(photos(), 1);
}

// The mode changes when the 0.2 s slide of the knob ends: a press during it still takes a photo.
TEST_F(CaptureFlowScreenTest, SwitchToVideoTakesEffectAfterTheSlide) {
  pressSwitch();
  EXPECT_TRUE(screen_->btnPhotoVideo->isSelected());
  EXPECT_FALSE(screen_->viewTime->isHidden());
  advance(0.15);
  EXPECT_FALSE(screen_->videoCaptureMode());
  pressCapture();
  EXPECT_FALSE(camera_->isRecording());
  EXPECT_EQ(photos(), 1);

  advance(0.06);
  EXPECT_TRUE(screen_->videoCaptureMode());
  EXPECT_EQ(screen_->captureModeButton->frame().minX(), 53);
  EXPECT_EQ(screen_->captureButton->backgroundImageForState(platform::ControlStateNormal),
            platform::imageNamed("btnVideo"));

  pressSwitch();
  EXPECT_FALSE(screen_->btnPhotoVideo->isSelected());
  EXPECT_TRUE(screen_->viewTime->isHidden());
  advance(0.21);
  EXPECT_FALSE(screen_->videoCaptureMode());
  EXPECT_EQ(screen_->captureModeButton->frame().minX(), 0);
  EXPECT_EQ(screen_->captureButton->backgroundImageForState(platform::ControlStateNormal),
            platform::imageNamed("btnPhoto"));
}

TEST_F(CaptureFlowScreenTest, SwitchIsIgnoredWhileCountingDownOrRecording) {
  chooseTimer(2);
  pressCapture();
  pressSwitch();
  advance(0.5);
  EXPECT_FALSE(screen_->videoCaptureMode());
  EXPECT_FALSE(screen_->btnPhotoVideo->isSelected());
  EXPECT_EQ(screen_->captureModeButton->frame().minX(), 0);
  pressCapture();  // cancel

  chooseTimer(1);
  pressSwitch();
  advance(0.21);
  pressCapture();
  ASSERT_TRUE(camera_->isRecording());
  pressSwitch();
  advance(0.5);
  EXPECT_TRUE(screen_->videoCaptureMode());
  EXPECT_TRUE(screen_->btnPhotoVideo->isSelected());
  EXPECT_EQ(screen_->captureModeButton->frame().minX(), 53);
  EXPECT_FALSE(screen_->viewTime->isHidden());
  deliverFrames(3);
  pressCapture();
  EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return filed(".m4v") == 1; }, 60));
}

// A video after a 3 s self-timer: the recording starts at 4 s with the indicator shown and the
// time refreshed each second; a press during it stops it at once, without a countdown.
TEST_F(CaptureFlowScreenTest, RecordingShowsTheIndicatorAndRunningTime) {
  pressSwitch();
  advance(0.21);
  chooseTimer(2);
  pressCapture();
  advance(3);
  EXPECT_FALSE(camera_->isRecording());
  EXPECT_TRUE(screen_->imgMargat->isHidden());
  advance(1);
  ASSERT_TRUE(camera_->isRecording());
  EXPECT_FALSE(countdownShown());
  EXPECT_FALSE(screen_->imgMargat->isHidden());
  // At once the controller's time, not the "00:00:00" it was set to first.
  EXPECT_EQ(screen_->lblVideoTime->text(), "00:00:01");

  // About 1.3 s of movie (30 frames a second in NORM), then the refresh.
  deliverFrames(40);
  advance(0.5);
  EXPECT_EQ(screen_->lblVideoTime->text(), "00:00:01");
  advance(0.5);
  EXPECT_EQ(screen_->lblVideoTime->text(), "00:00:02");
  EXPECT_EQ(screen_->lblVideoTime->text(), camera_->duration());

  pressCapture();
  EXPECT_FALSE(camera_->isRecording());
  EXPECT_FALSE(countdownShown());
  EXPECT_TRUE(screen_->imgMargat->isHidden());
  EXPECT_EQ(screen_->lblVideoTime->text(), "00:00:00");
  EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return filed(".m4v") == 1; }, 60));
  advance(3);
  EXPECT_EQ(screen_->lblVideoTime->text(), "00:00:00");
}

// While a movie records the shutter shows the stop symbol and the time a red pill that pulses
// on the run loop's clock; both go with the recording, and the red disc, the shutter's idle look
// in video mode, returns.
TEST_F(CaptureFlowScreenTest, RecordingShowsAStopSymbolAndAPulsingRedPill) {
  auto shutter = [&] {
    return screen_->captureButton->backgroundImageForState(platform::ControlStateNormal);
  };
  pressSwitch();
  advance(0.21);
  EXPECT_EQ(shutter(), platform::imageNamed("btnVideo"));
  EXPECT_EQ(screen_->recordingPill(), nullptr);

  pressCapture();
  ASSERT_TRUE(camera_->isRecording());
  EXPECT_EQ(shutter(), platform::imageNamed("btnStop"));
  ASSERT_TRUE(platform::imageNamed("btnStop"));
  std::shared_ptr<platform::View> pill =
      screen_->recordingPill() ? screen_->recordingPill()->sharedFromThis() : nullptr;
  ASSERT_TRUE(pill);
  // Behind the time's texts, as large as their pill.
  EXPECT_EQ(screen_->viewTime->subviews().front(), pill);
  EXPECT_EQ(pill->frame(), screen_->viewTime->bounds());
  ASSERT_TRUE(pill->backgroundColor());
  EXPECT_EQ(*pill->backgroundColor(), ViewController::recordingRed());
  // The blinking dot on it is white, not red on red.
  EXPECT_EQ(screen_->imgMargat->image(), platform::imageNamed("rec_dot_white"));
  // It fades towards its dim alpha and back, again and again.
  const double half = ViewController::kPillPulse;
  EXPECT_EQ(pill->alpha(), ViewController::kPillDim);
  advance(half / 2);
  EXPECT_LT(pill->presentationAlpha(), 1.0);
  EXPECT_GT(pill->presentationAlpha(), ViewController::kPillDim);
  for (double expected : {1.0, ViewController::kPillDim, 1.0, ViewController::kPillDim}) {
    advance(half);
    EXPECT_EQ(pill->alpha(), expected);
  }

  deliverFrames(20);
  pressCapture();
  EXPECT_FALSE(camera_->isRecording());
  EXPECT_EQ(shutter(), platform::imageNamed("btnVideo"));
  EXPECT_EQ(screen_->recordingPill(), nullptr);
  EXPECT_EQ(pill->superview(), nullptr);
  EXPECT_EQ(screen_->imgMargat->image(), platform::imageNamed("rec_dot"));
  EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return filed(".m4v") == 1; }, 60));
  // The old pill's pulse has stopped with it.
  const double left = pill->alpha();
  advance(3 * half);
  EXPECT_EQ(pill->alpha(), left);
}

// A photo flashes the picture white: a white view right above the picture, under the controls,
// that fades out in its time and is gone. A recording does not flash.
TEST_F(CaptureFlowScreenTest, APhotoFlashesThePictureWhiteBriefly) {
  pressCapture();
  platform::View* flash = screen_->flashView();
  ASSERT_TRUE(flash);
  std::weak_ptr<platform::View> shown = flash->sharedFromThis();
  platform::View* picture = screen_->cameraView;
  ASSERT_EQ(flash->superview(), picture->superview());
  EXPECT_EQ(flash->frame(), picture->frame());
  const auto& siblings = picture->superview()->subviews();
  const auto at = std::find_if(siblings.begin(), siblings.end(),
                               [&](const auto& v) { return v.get() == picture; });
  ASSERT_NE(at, siblings.end());
  ASSERT_NE(at + 1, siblings.end());
  EXPECT_EQ((at + 1)->get(), flash);
  ASSERT_TRUE(flash->backgroundColor());
  EXPECT_EQ(*flash->backgroundColor(), Color::white());
  EXPECT_FALSE(flash->isUserInteractionEnabled());
  EXPECT_GT(flash->presentationAlpha(), 0.9);
  advance(ViewController::kFlashDuration / 2);
  EXPECT_GT(screen_->flashView()->presentationAlpha(), 0.0);
  EXPECT_LT(screen_->flashView()->presentationAlpha(), 0.9);
  advance(ViewController::kFlashDuration);
  EXPECT_EQ(screen_->flashView(), nullptr);
  EXPECT_TRUE(shown.expired()) << "the flash stays in the view tree";
  EXPECT_EQ(photos(), 1);

  pressSwitch();
  advance(0.21);
  pressCapture();
  ASSERT_TRUE(camera_->isRecording());
  EXPECT_EQ(screen_->flashView(), nullptr);
  deliverFrames(20);
  pressCapture();
  EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return filed(".m4v") == 1; }, 60));
}

// A photo clicks where the click is heard, and only then; a recording makes no click. The click
// is short, starts loud and ends in silence (no crack at its end).
TEST_F(CaptureFlowScreenTest, APhotoClicksOnlyWhereTheSoundIsHeard) {
  auto& sound = platform::ShutterSound::shared();
  for (bool audible : {true, false}) {
    SCOPED_TRACE(audible ? "audible" : "muted");
    auto output = std::make_shared<ListeningOutput>(audible);
    sound.setOutput(output);
    const std::uint64_t before = sound.heard();
    pressCapture();
    EXPECT_GE(photos(), 1);
    sound.waitUntilIdle();
    EXPECT_EQ(sound.heard() - before, audible ? 1u : 0u);
    const auto played = output->played();
    ASSERT_EQ(played.size(), audible ? 1u : 0u);
    if (!audible) continue;
    const auto& click = played.front();
    const double seconds = static_cast<double>(click.size()) / output->rate();
    EXPECT_GT(seconds, 0.02);
    EXPECT_LT(seconds, 0.25);
    int peak = 0;
    for (std::size_t i = 0; i < click.size() / 4; ++i) peak = std::max(peak, std::abs(click[i]));
    EXPECT_GT(peak, 8000);
    EXPECT_LT(std::abs(click.back()), 100);
  }
  auto output = std::make_shared<ListeningOutput>(true);
  sound.setOutput(output);
  pressSwitch();
  advance(0.21);
  pressCapture();
  deliverFrames(20);
  pressCapture();
  EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return filed(".m4v") == 1; }, 60));
  sound.waitUntilIdle();
  EXPECT_TRUE(output->played().empty());
}

// Where no sound server runs (as here, pointed at one that does not exist), a photo is saved as
// ever, the main thread is not held up, and the log has nothing to say but one diagnostic line.
TEST_F(CaptureFlowScreenTest, WithoutASoundDeviceAPhotoIsSavedQuietly) {
  const char* old = std::getenv("PULSE_SERVER");
  const std::string previous = old ? old : "";
  testsupport::TempDir nowhere;
  std::string server = "unix:";
  server += nowhere.path();
  server += "/no-server";
  setenv("PULSE_SERVER", server.c_str(), 1);
  auto& sound = platform::ShutterSound::shared();
  sound.setOutput(platform::makePulseSoundOutput());
  const std::uint64_t before = sound.heard();
  platform::LogCapture log;
  pressCapture();
  EXPECT_EQ(photos(), 1);
  sound.waitUntilIdle();
  EXPECT_EQ(sound.heard(), before);
  for (const auto& line : log.lines())
    EXPECT_TRUE(line.find("sound") == std::string::npos ||
                line == "No sound server for the shutter sound")
        << line;
  EXPECT_TRUE(log.contains("No sound server for the shutter sound"));
  if (old) {
    setenv("PULSE_SERVER", previous.c_str(), 1);
  } else {
    unsetenv("PULSE_SERVER");
  }
}

// iPhone: the indicator blinks, one second towards 0.2 and one back to 1.0, from load on.
TEST_F(CaptureFlowScreenTest, RecordingIndicatorBlinks) {
  platform::ImageView* dot = screen_->imgMargat;
  const double dim = static_cast<double>(0.2f);
  // show() let 0.5 s pass: the first second dims it.
  EXPECT_EQ(dot->alpha(), dim);
  EXPECT_GT(dot->presentationAlpha(), dim);
  EXPECT_LT(dot->presentationAlpha(), 1.0);
  advance(0.6);
  EXPECT_EQ(dot->alpha(), 1.0);
  advance(1.0);
  EXPECT_EQ(dot->alpha(), dim);
  advance(1.0);
  EXPECT_EQ(dot->alpha(), 1.0);
}

}  // namespace

namespace {

// Hidden or minimised (the background event), the camera rests unless it records; back in the
// foreground it runs again. A recording goes on in the background and is filed as usual.
TEST_F(CaptureFlowScreenTest, TheCameraRestsInTheBackgroundUnlessItRecords) {
  auto& application = platform::Application::shared();
  auto camera = camera_->videoCamera();
  ASSERT_TRUE(camera->isRunning());
  application.enterBackground();
  EXPECT_FALSE(camera->isRunning());
  application.enterForeground();
  EXPECT_TRUE(camera->isRunning());

  pressSwitch();
  advance(0.21);
  pressCapture();
  ASSERT_TRUE(camera_->isRecording());
  deliverFrames(10);
  application.enterBackground();
  EXPECT_TRUE(camera->isRunning());
  EXPECT_TRUE(camera_->isRecording());
  deliverFrames(30);
  application.enterForeground();
  EXPECT_TRUE(camera->isRunning());
  pressCapture();
  EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return filed(".m4v") == 1; }, 60));
  // Not stopped by the foreground that followed a background it recorded through.
  EXPECT_TRUE(camera->isRunning());
  application.becomeActive();
}

// The shutter key is the capture button: a photo, then in video mode one press starts and the
// next stops the recording. While an alert is up the press goes to nobody.
TEST_F(CaptureFlowScreenTest, TheShutterKeyTakesPhotosAndStartsAndStopsRecordings) {
  ASSERT_TRUE(window_->handleKeyCommand(platform::KeyCommand::Shutter));
  EXPECT_EQ(photos(), 1);

  auto alert = platform::AlertController::alertControllerWithTitle("Title", "Message");
  alert->addAction(
      platform::AlertAction::actionWithTitle("Cancel", platform::AlertActionStyle::Cancel));
  navigation_->presentViewController(alert, false);
  advance(0.5);
  EXPECT_TRUE(window_->handleKeyCommand(platform::KeyCommand::Shutter));
  EXPECT_EQ(photos(), 1);
  EXPECT_TRUE(window_->handleKeyCommand(platform::KeyCommand::Back));
  advance(1);
  ASSERT_EQ(window_->topViewController(), navigation_.get());

  pressSwitch();
  advance(0.21);
  EXPECT_TRUE(window_->handleKeyCommand(platform::KeyCommand::Shutter));
  ASSERT_TRUE(camera_->isRecording());
  deliverFrames(20);
  EXPECT_TRUE(window_->handleKeyCommand(platform::KeyCommand::Shutter));
  EXPECT_FALSE(camera_->isRecording());
  EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return filed(".m4v") == 1; }, 60));
}

}  // namespace
