#pragma once
// The camera screen: the live low-light picture over the whole screen and every control that
// drives the shared camera controller — amplification mode (mode panel on iPhone, drawer on
// iPad), amplification, colour and zoom sliders, colour and green looks, torch, camera switch
// and refresh, settings, and the round thumbnail that opens the preview or the gallery — and the
// capture side: the capture button with its photo/video switch, the self-timer panel and
// countdown, the blinking recording indicator and the running recording time. It also carries
// out the launch request the application delegate took from a URL, each time the application
// becomes active.
//
// Main thread only: actions, notifications, layout callbacks, animation completions, the
// countdown timer and the once-a-second refresh of the recording time.

#include <cstdint>
#include <memory>

#include "camera/camera_controller.h"
#include "platform/base/notification_center.h"
#include "platform/base/run_loop.h"
#include "screens/camera/camera_screen_base.h"
#include "screens/camera/drawer_view_controller.h"

namespace umbrix {

class CameraScreenApp;
class SettingsViewController;

class ViewController : public CameraScreenBase,
                       public DrawerViewControllerProtocol,
                       public CameraAlertPresenter {
 public:
  // `camera`: the controller to drive; none takes the shared one when the screen loads.
  explicit ViewController(std::shared_ptr<CameraController> camera = nullptr);
  ~ViewController() override;
  std::string typeName() const override { return "ViewController"; }
  // Makes the screen the layouts' "ViewController", with its elements and actions.
  static void registerLayoutClass();

  // ---- life cycle
  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void viewDidAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;
  void viewDidLayoutSubviews() override;
  void viewWillTransitionToSize(platform::Size size,
                                platform::TransitionCoordinator& coordinator) override;
  platform::InterfaceOrientationMask supportedInterfaceOrientations() const override;
  bool shouldAutorotate() const override;
  // The shutter presses the capture button; Escape closes the help, then the settings.
  bool handleKeyCommand(platform::KeyCommand command) override;
  // Whether the camera in use has a torch.
  bool torchAvailable() const;

  // ---- actions
  void btnPowerTap(platform::View* sender) override;
  void modeSelect(platform::View* sender) override;
  void btnNormTap(platform::View* sender) override;
  void btnHighTap(platform::View* sender) override;
  void btnMaxTap(platform::View* sender) override;
  void switchFlash(platform::View* sender) override;
  void rotateCamera(platform::View* sender) override;
  void refreshCamera(platform::View* sender) override;
  void amplificationSliderChange(platform::View* sender) override;
  void zoomSliderChange(platform::View* sender) override;
  void colorSliderChange(platform::View* sender) override;
  void colorModeButton(platform::View* sender) override;
  void greenFilterModeButton(platform::View* sender) override;
  void settingsButton(platform::View* sender) override;
  void btnBackSettingsTap(platform::View* sender) override;
  void photoBrowser(platform::View* sender) override;
  // The capture button: stops a recording, cancels a countdown, starts one when a self-timer
  // is chosen, or captures at once.
  void captureMedia(platform::View* sender) override;
  // The photo/video switch (the sender); ignored while recording or counting down.
  void captureModeButtonSlide(platform::View* sender) override;
  // The self-timer button (the sender): shows or hides the panel of timer values.
  void btnTimerTap(platform::View* sender) override;
  // A timer value button (the sender, tagged 1 to 7): chooses the self-timer length.
  void btnTimerButtonsTap(platform::View* sender) override;

  // ---- operations
  void configCamera();
  void openFrontCamera();
  void openBackCamera();
  void openViewMode();
  void closeViewMode();
  void resetControls();
  void setupDrawer();
  void positionDrawer();
  // A desktop window: the picture takes the camera's shape, as large as fits between the top
  // and bottom bars, showing the camera's whole frame.
  void layoutPictureArea();
  void openSettings();
  void closeSettings();
  // DrawerViewControllerProtocol: labels the mode, closes the mode panel and sets the camera's
  // mode; a value other than 0, 1 or 2 only closes the panel.
  void drawerClosedWithMode(std::int32_t mode) override;

  // The application notifications.
  // Hidden or minimised, the camera rests unless it records (then the recording goes on and
  // only the drawing stops); it starts again when the window comes back.
  void updateFlashControls();
  void applicationEnteredBackground();
  void applicationWillEnterForeground();
  // Turns the camera's picture to the interface orientation now in force.
  void followInterfaceOrientation();
  void applicationDidBecomeActive();

  // ---- capture flow
  // CameraAlertPresenter: the capture flows' alerts, with one "Ok" action, over whatever screen
  // is on top.
  void presentAlert(const std::string& title, const std::string& message) override;
  // Takes a photo, or starts or stops a recording, in the capture mode in force.
  void capture();
  // One second of the countdown; past its end the countdown stops and the capture happens.
  void timerFired();
  // Shows the running recording time and calls itself again a second later while recording.
  void showVideoDuration();
  // The camera controller's recording state, asked afresh each time.
  bool isCapturing() const;
  // A countdown runs.
  bool isCountingDown() const { return timer_ && timer_->isValid(); }
  // Cancels a countdown; a recording goes on.
  void disableTimer();
  void showTimeView();
  void hideTimeView(bool animated = true);
  void captureModePhoto();
  void captureModeVideo();
  void animateRecLabel();

  // ---- capture feedback
  // While recording the shutter shows a stop symbol and the time sits in a red pill that
  // pulses; stopped, the shutter's idle look and the plain time return.
  void showRecordingLook(bool recording);
  // A white flash over the picture as a photo is taken, fading out by itself.
  void flashPicture();
  platform::View* flashView() const { return flashView_.get(); }
  platform::View* recordingPill() const { return recordingPill_.get(); }
  static constexpr double kFlashDuration = 0.15;
  // The pill fades this long towards its dim alpha, then as long back.
  static constexpr double kPillPulse = 0.6;
  static constexpr double kPillDim = 0.45;
  static platform::Color recordingRed() {
    return platform::Color::rgba(1, 59.0 / 255, 48.0 / 255, 1);
  }

  // ---- state
  const std::shared_ptr<CameraController>& cameraController() const { return cameraController_; }
  bool settingsOpened() const { return settingsOpened_; }
  bool videoCaptureMode() const { return videoCaptureMode_; }
  std::int32_t captureTimerValue() const { return captureTimerValue_; }
  // How many captures this screen started have ended (a photo, or a recording once stopped),
  // and how the last one ended: an empty file name when nothing was filed.
  std::uint64_t capturesEnded() const { return capturesEnded_; }
  const CameraController::CaptureResult& lastCaptureResult() const { return lastCaptureResult_; }
  DrawerViewController* drawer() const { return drawer_.get(); }
  platform::ViewController* settings() const { return settings_.get(); }
  // The settings screen while the settings are open: on iPad the one laid over the picture, on
  // iPhone the one the settings panel hosts. Null while closed.
  SettingsViewController* settingsScreen() const;
  platform::View* hud() const { return hud_.get(); }

  // The mode panel's and the drawer's slide, the time display's offset under the top bar.
  static constexpr double kPanelDuration = 0.3;
  static constexpr double kTimeDisplayTop = 55;
  // The capture-mode switch: its knob travels this far, in this time (single precision).
  static constexpr double kSwitchTravel = 53;
  static constexpr double kSwitchDuration = static_cast<double>(0.2f);
  // The self-timer lengths in seconds of the timer value buttons tagged 1 to 7.
  static constexpr std::int32_t kTimerSeconds[] = {0, 3, 10, 15, 20, 25, 30};
  // The torch label on a camera without a torch.
  static constexpr const char* kTorchUnavailable = "N/A";
  static platform::Color torchOnColor() { return platform::Color::rgba(240.0 / 255.0, 1, 0, 1); }

 private:
  void selectModeButton(platform::Button* selected);
  void placeTimeDisplay(double top);
  void captureMode(bool video);
  std::weak_ptr<ViewController> weakSelf();
  std::shared_ptr<CameraController::CapturePreview> capturePreview();
  CameraController::CaptureCompletion noteCaptureEnd();
  void setCountdownLabel(std::int32_t seconds);

  std::shared_ptr<CameraController> cameraController_;
  bool settingsOpened_ = false;
  // The first appearance shows the screen at once, without fading anything out over it.
  bool appeared_ = false;
  std::shared_ptr<platform::Timer> timer_;
  std::int32_t captureTimerValue_ = 0;
  std::int32_t currSeconds_ = 0;
  CameraScreenApp* app_ = nullptr;
  bool videoCaptureMode_ = false;
  std::shared_ptr<DrawerViewController> drawer_;
  std::shared_ptr<platform::ViewController> settings_;
  std::shared_ptr<platform::View> hud_;
  std::shared_ptr<platform::View> flashView_;
  std::shared_ptr<platform::View> recordingPill_;
  void pulsePill();
  std::vector<platform::NotificationCenter::ObserverId> observers_;
  bool cameraRestsInBackground_ = false;
  // The thumbnail as the camera controller shows captures in it.
  std::shared_ptr<CameraController::CapturePreview> capturePreview_;
  // The pending refresh of the recording time; one chain at a time.
  platform::RunLoop::TimerId durationRefresh_ = 0;
  std::uint64_t capturesEnded_ = 0;
  CameraController::CaptureResult lastCaptureResult_;
};

}  // namespace umbrix
