#pragma once
// Scripted runs of the launched application, for end-to-end checks and demos: a small text of
// steps pressed, slid and tapped on the live screens, with time passing between them. The steps
// act on the top screen: the one shown on top of the navigation stack, or what it presents (an
// alert).
//
// One step per line; words are separated by blanks; blank lines and lines starting with "#"
// are skipped. Numbers are decimal; seconds may have a fraction.
//
//   tap NAME              press the control of that outlet name on the top screen (for example
//                         btnMax, btnFlash, captureButton on the camera screen; trashButton on
//                         the gallery; toField on the mail composer, which then takes the
//                         keyboard); a view that is not a control is tapped at its centre. The
//                         buttons without an outlet go by their action: on the camera screen
//                         settingsButton, btnBackSettingsTap and, while the settings are open,
//                         howToUseModeButton, switchBack, appSupportButton, tellFriendButton;
//                         on the gallery backAction, doneAction, trashAction; on the preview
//                         backAction, shareAction, deleteAction; on the mail composer cancel, send
//   tap-at X Y            a tap on the window at (X, Y) in points
//   slide NAME VALUE      move the slider of that outlet name to VALUE and report the change
//   mode NORM|HIGH|MAX    press the amplification mode's button
//   look color|green      press the colour or the green look's button
//   timer SECONDS         choose the self-timer length: 0 (off), 3, 10, 15, 20, 25 or 30
//   switch photo|video    turn the photo/video switch to that side and let its slide end
//   capture               press the capture button; a photo taken at once is waited for
//   record SECONDS        in video mode, record for that long, stop and wait for the movie; with
//                         a self-timer chosen the recording starts when the countdown ends
//   wait SECONDS          let that much time pass (at most 86400 s, as for record)
//   open URL              hand a launch URL (umbrix-korvane://video) to the application, which
//                         carries it out as it becomes active
//   background            send the application to the background
//   foreground            bring it back and make it active again
//   rotate ORIENTATION    turn the device: portrait, upside-down, landscape-left, landscape-right
//   screenshot FILE       write the screen as a PNG (relative to the working folder)
//   state                 print the visible state as one line of JSON: the top screen's kind,
//                         title and item count (the mail composer's recipients and subject),
//                         and the camera screen's controls with the settings panel shown
//   page next|previous    turn the preview's pager one page and let the page settle
//   select INDEX...       in the gallery, select the items at those grid positions (0: the
//                         newest): outside selection mode a long press on the first item and a
//                         drag through the others, in selection mode a tap on each (which toggles);
//                         the grid scrolls to bring each tapped item, or the dragged-from one,
//                         into view
//   alert TITLE           press the action of that title (Delete, Cancel) on the alert shown
//   back                  go back one screen, as the top screen's back button does
//   confirm-deletions yes|no
//                         how the photo library's deletion question is answered from then on
//                         (without it the library declines, and the mirrored items stay)
//   type TEXT             type the words (joined by single blanks) into the text field being
//                         edited
//   key backspace|delete|left|right|home|end|return|escape
//                         press that key in the text field being edited
//
// The whole script is read before the first step runs: a line that cannot be understood stops
// the run before anything happens. A step that cannot be carried out (an unknown outlet, a
// screenshot that cannot be written) stops the run there.
//
// Time: on the system clock the run loop is served in real time while time passes; on a manual
// clock (tests) time is advanced instead, and a simulated camera delivering frames on demand is
// given the frames that fall into that time. Its microphone is not fed there: its on-demand
// clock counts from the start of the session, so sound would begin before the recording did.
//
// Main thread only.

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace platform {
class View;
class ViewController;
}  // namespace platform

namespace umbrix {

class ViewController;

class ScriptRunner {
 public:
  struct Step {
    int line = 0;
    std::string verb;
    std::vector<std::string> arguments;
  };
  struct Error {
    int line = 0;  // 0: not tied to a line
    std::string message;
    std::string description() const;
  };
  struct Script {
    std::vector<Step> steps;
    std::optional<Error> error;
  };

  // Reads a script; the first line that cannot be understood is the error.
  static Script parse(const std::string& text);
  static Script parseFile(const std::string& path);

  // `out` receives the state lines and one line per step.
  explicit ScriptRunner(std::ostream& out);

  // Runs the steps against the key window's screens, which start with the camera screen. Returns
  // the error that stopped the run, or none when every step ran. SIGINT or SIGTERM (once
  // platform::catchStopSignals() is in place) cuts the running step's waiting short and ends
  // the run after it, without an error: a recording it made is filed.
  std::optional<Error> run(const std::vector<Step>& steps);
  // The line of the step during which a stop signal came (0: none came).
  int stoppedAtLine() const { return stoppedAtLine_; }

  // The visible state as JSON: the top screen's kind, title and item count (with the gallery's
  // selection, the preview's page, the alert's message and actions), and the camera screen's
  // labels, selections, hidden flags, capture mode, recording and countdown.
  std::string stateJSON() const;

  // How long a capture or a finished recording is waited for, in real time.
  static constexpr double kCaptureTimeout = 60;
  // Time allowed past a countdown's end for the capture it starts.
  static constexpr double kTimerMargin = 0.05;
  // How long pictures being loaded and the photo library's answers are waited for, in real time.
  static constexpr double kSettleTimeout = 30;
  // A push, pop, presentation or dismissal with its animation.
  static constexpr double kScreenChange = 0.5;
  // A finger held this long starts a long press; taps are this far apart.
  static constexpr double kLongPress = 0.7;
  static constexpr double kTapPause = 0.35;

 private:
  // The verbs, one handler each (script_runner.cpp).
  struct Verbs;
  std::optional<Error> runStep(const Step& step);
  // The camera screen, wherever it is in the stack.
  ViewController* screen() const;
  // The screen on top: the navigation's top screen or what it presents.
  platform::ViewController* topScreen() const;
  platform::View* outlet(const std::string& name) const;
  // Lets pushes, pops and dismissals end, the photo library's answers arrive and the pictures
  // on screen load.
  void settle(double seconds);
  bool transitioning() const;
  bool picturesLoading() const;
  void passTime(double seconds);
  void deliverDueFrames();
  bool waitForPhoto();
  // Waits until the capture pressed for (after `endedBefore` captures had ended and the cache
  // held `cachedBefore` paths) is filed or has ended; the reason when it filed nothing (or did
  // neither in time).
  std::optional<std::string> checkFiled(std::uint64_t endedBefore, std::size_t cachedBefore,
                                        const std::string& what);

  std::ostream& out_;
  // The frame pump of an on-demand camera on a manual clock.
  double sceneOrigin_ = -1;
  double lastSceneTime_ = 0;
  int stoppedAtLine_ = 0;
};

// Reads and runs the script at `path` against the launched application, printing the steps and
// states to `out` and the errors to `err`. Returns the process exit status: 0 when every step
// ran, 1 when a step failed, 2 when the script cannot be read (a folder, or larger than 1 MB),
// 128 + the signal when a stop signal ended the run before its end.
int runScriptFile(const std::string& path, std::ostream& out, std::ostream& err);

}  // namespace umbrix
