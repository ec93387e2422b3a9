/*
 * Reads test scripts of one step per line, checks all of them before anything runs, then drives
 * the shown camera screen step by step, printing a line for each completed step. parse and
 * parseFile give either the steps or the first error with its line number; run finds the camera
 * screen again for each step, drains the main run loop between steps and stops at the first step
 * that fails. Time passes only through passTime, which either serves the run loop in real time or,
 * under a manual clock, advances it in sixtieths of a second while handing the simulated camera
 * its due frames. runScriptFile ties these together and returns 0 on success, 1 for a failed step
 * and 2 for a script that does not parse.
 */
#include "screens/camera/script_runner.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>
#include <thread>
#include <utility>

#include "app/app_delegate.h"
#include "pipeline/vizel_context.h"
#include "platform/av/capture/capture_session.h"
#include "platform/base/clock.h"
#include "platform/base/device.h"
#include "platform/base/run_loop.h"
#include "platform/photos/photo_library.h"
#include "platform/ui/application.h"
#include "platform/ui/controls.h"
#include "platform/ui/window.h"
#include "screens/camera/view_controller.h"
#include "writer/vizel_movie_writer.h"

using platform::View;

namespace {

// One entry per script verb: its word, the allowed numbers of arguments and the usage quoted in
// error messages.
struct Verb {
  const char* name;
  std::size_t minArguments;
  std::size_t maxArguments;
  const char* usage;
};

// parse rejects any verb not listed here and checks the argument counts, which lets checkArguments
// and runStep index a[0] and a[1] without further bounds checks.
const Verb kVerbs[] = {
    {"tap", 1, 1, "tap NAME"},
    {"tap-at", 2, 2, "tap-at X Y"},
    {"slide", 2, 2, "slide NAME VALUE"},
    {"mode", 1, 1, "mode NORM|HIGH|MAX"},
    {"look", 1, 1, "look color|green"},
    {"timer", 1, 1, "timer 0|3|10|15|20|25|30"},
    {"switch", 1, 1, "switch photo|video"},
    {"capture", 0, 0, "capture"},
    {"record", 1, 1, "record SECONDS"},
    {"wait", 1, 1, "wait SECONDS"},
    {"open", 1, 1, "open URL"},
    {"background", 0, 0, "background"},
    {"foreground", 0, 0, "foreground"},
    {"rotate", 1, 1, "rotate portrait|upside-down|landscape-left|landscape-right"},
    {"screenshot", 1, 1, "screenshot FILE"},
    {"state", 0, 0, "state"},
};

const Verb* findVerb(const std::string& name) {
  for (const Verb& v : kVerbs)
    if (name == v.name) return &v;
  return nullptr;
}

// Accepts only text that stod consumes completely and that is finite: "2.5" gives 2.5, "2.5s"
// stops after three of four characters and fails, and "inf" or "nan" fail; stod's exceptions for
// no digits or out of range become nullopt as well.
std::optional<double> number(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::size_t used = 0;
  double value = 0;
  try {
    value = std::stod(text, &used);
  } catch (...) {
    return std::nullopt;
  }
  if (used != text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Zero is allowed, negative seconds are not.
std::optional<double> seconds(const std::string& text) {
  auto value = number(text);
  if (!value || *value < 0) return std::nullopt;
  return value;
}

// The mode words scripts use, with the mode numbers the drawer's delegate receives.
const std::pair<const char*, std::int32_t> kModes[] = {{"NORM", 0}, {"HIGH", 1}, {"MAX", 2}};

const std::pair<const char*, platform::DeviceOrientation> kOrientations[] = {
    {"portrait", platform::DeviceOrientation::Portrait},
    {"upside-down", platform::DeviceOrientation::PortraitUpsideDown},
    {"landscape-left", platform::DeviceOrientation::LandscapeLeft},
    {"landscape-right", platform::DeviceOrientation::LandscapeRight},
};

// The tags of the timer value buttons by the seconds they choose.
std::optional<long> timerTag(std::int32_t value) {
  // Tag n stands for kTimerSeconds[n - 1], so the seven entries map to tags 1 to 7; a value
  // matching the third entry gives tag 3.
  for (long tag = 1; tag <= 7; ++tag)
    if (ViewController::kTimerSeconds[tag - 1] == value) return tag;
  return std::nullopt;
}

// The argument checks that need no screen, so that a script with a slip fails before it runs.
std::optional<std::string> checkArguments(const ScriptRunner::Step& s) {
  const auto& a = s.arguments;
  // Runs after the count check, so every index used here exists for its verb.
  if (s.verb == "tap-at" && (!number(a[0]) || !number(a[1]))) return "X and Y are numbers";
  if (s.verb == "slide" && !number(a[1])) return "the value is a number";
  if ((s.verb == "record" || s.verb == "wait") && !seconds(a[0]))
    return "the seconds are a number of 0 or more";
  if (s.verb == "mode" &&
      std::none_of(std::begin(kModes), std::end(kModes), [&](auto& m) { return a[0] == m.first; }))
    return "the mode is NORM, HIGH or MAX";
  if (s.verb == "look" && a[0] != "color" && a[0] != "green") return "the look is color or green";
  if (s.verb == "switch" && a[0] != "photo" && a[0] != "video") return "the side is photo or video";
  if (s.verb == "timer") {
    auto value = number(a[0]);
    // A fraction such as "3.5" fails the floor test before any conversion to a whole number.
    if (!value || *value != std::floor(*value) || !timerTag(static_cast<std::int32_t>(*value)))
      return "the self-timer is 0, 3, 10, 15, 20, 25 or 30 seconds";
  }
  if (s.verb == "rotate" && std::none_of(std::begin(kOrientations), std::end(kOrientations),
                                         [&](auto& o) { return a[0] == o.first; }))
    return "the orientation is portrait, upside-down, landscape-left or landscape-right";
  return std::nullopt;
}

// Serves the main run loop for `seconds` of real time.
void serveRealTime(double seconds) {
  using namespace std::chrono;
  // The deadline is fixed once, so the time spent in the run loop's work counts against it.
  const auto end =
      steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(seconds));
  platform::RunLoop& loop = platform::RunLoop::main();
  // Draining before and after runs queued work even when seconds is 0 and the loop below never
  // turns.
  loop.drain();
  while (steady_clock::now() < end) {
    const double left = duration<double>(end - steady_clock::now()).count();
    // Each turn waits at most 20 ms, so the deadline is overshot by little; with 0.05 s left the
    // turn waits 0.02 s.
    loop.runOnce(std::clamp(left, 0.0, 0.02));
  }
  loop.drain();
}

// Missing elements become JSON null rather than being left out, so the state always has the same
// keys.
nlohmann::json labelState(const platform::Label* label) {
  if (!label) return nullptr;
  return {{"text", label->text()}, {"hidden", label->isHidden()}};
}

nlohmann::json selected(const platform::Control* control) {
  if (!control) return nullptr;
  return control->isSelected();
}

nlohmann::json hidden(const View* view) {
  if (!view) return nullptr;
  return view->isHidden();
}

}  // namespace

std::string ScriptRunner::Error::description() const {
  return line > 0 ? "line " + std::to_string(line) + ": " + message : message;
}

// Lines are counted from 1 including blank and comment lines, so reported numbers match the file.
ScriptRunner::Script ScriptRunner::parse(const std::string& text) {
  Script script;
  std::istringstream lines(text);
  std::string raw;
  int number = 0;
  while (std::getline(lines, raw)) {
    ++number;
    std::istringstream words(raw);
    Step step;
    step.line = number;
    // A blank line fails the first read; a first word starting with '#' makes the line a comment;
    // front() is safe because a successful read yields at least one character.
    if (!(words >> step.verb) || step.verb.front() == '#') continue;
    for (std::string word; words >> word;) step.arguments.push_back(word);
    const Verb* verb = findVerb(step.verb);
    if (!verb) {
      // Parsing stops at the first error; runScriptFile runs nothing when an error is set.
      script.error = Error{number, "unknown step \"" + step.verb + "\""};
      return script;
    }
    if (step.arguments.size() < verb->minArguments || step.arguments.size() > verb->maxArguments) {
      script.error = Error{number, std::string("expected \"") + verb->usage + "\""};
      return script;
    }
    if (auto problem = checkArguments(step)) {
      script.error = Error{number, *problem + " (\"" + verb->usage + "\")"};
      return script;
    }
    script.steps.push_back(std::move(step));
  }
  return script;
}

// A trailing carriage return of a Windows line is whitespace to the word reads in parse and falls
// away.
ScriptRunner::Script ScriptRunner::parseFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    Script script;
    script.error = Error{0, "cannot read the script " + path};
    return script;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return parse(text.str());
}

ScriptRunner::ScriptRunner(std::ostream& out) : out_(out) {}

// The camera screen is accepted as the root itself or as the first matching controller in a root
// navigation stack.
ViewController* ScriptRunner::screen() const {
  platform::Window* window = platform::Application::shared().keyWindow();
  platform::ViewController* root = window ? window->rootViewController() : nullptr;
  if (auto* camera = dynamic_cast<ViewController*>(root)) return camera;
  if (auto* navigation = dynamic_cast<platform::NavigationController*>(root)) {
    for (auto& c : navigation->viewControllers())
      if (auto* camera = dynamic_cast<ViewController*>(c.get())) return camera;
  }
  return nullptr;
}

// The table is built on each call from the screen's current fields, so it always reflects the
// screen found now; the layout constraints are not views and cannot be named.
View* ScriptRunner::outlet(const std::string& name) const {
  ViewController* s = screen();
  if (!s) return nullptr;
  const std::pair<const char*, View*> outlets[] = {
      {"cameraView", s->cameraView},
      {"topBar", s->topBar},
      {"viewMods", s->viewMods},
      {"btnNorm", s->btnNorm},
      {"btnHigh", s->btnHigh},
      {"btnMax", s->btnMax},
      {"modeLabel", s->modeLabel},
      {"viewAmplifier", s->viewAmplifier},
      {"amplificationSlider", s->amplificationSlider},
      {"zoomSlider", s->zoomSlider},
      {"zoomSliderPlaceholder", s->zoomSliderPlaceholder},
      {"lblZoom", s->lblZoom},
      {"colorSlider", s->colorSlider},
      {"colorSliderPlaceholder", s->colorSliderPlaceholder},
      {"colorLabel", s->colorLabel},
      {"btnColorCamera", s->btnColorCamera},
      {"btnGreenCamera", s->btnGreenCamera},
      {"btnFlash", s->btnFlash},
      {"flashLabel", s->flashLabel},
      {"previewImageView", s->previewImageView},
      {"imgFocus", s->imgFocus},
      {"viewSettings", s->viewSettings},
      {"viewInfo", s->viewInfo},
      {"viewMain", s->viewMain},
      {"viewBottom", s->viewBottom},
      {"viewZoomSliderPlaceHolder", s->viewZoomSliderPlaceHolder},
      {"captureButton", s->captureButton},
      {"captureModeButton", s->captureModeButton},
      {"btnPhotoVideo", s->btnPhotoVideo},
      {"captureButtonTimerLabel", s->captureButtonTimerLabel},
      {"viewTimer", s->viewTimer},
      {"viewTime", s->viewTime},
      {"lblVideoTime", s->lblVideoTime},
      {"recLabel", s->recLabel},
      {"imgMargat", s->imgMargat},
  };
  for (auto& [n, view] : outlets)
    if (name == n) return view;
  return nullptr;
}

std::optional<ScriptRunner::Error> ScriptRunner::run(const std::vector<Step>& steps) {
  if (!screen()) return Error{0, "the camera screen is not shown"};
  platform::RunLoop::main().drain();
  for (const Step& step : steps) {
    if (auto error = runStep(step)) return error;
    platform::RunLoop::main().drain();
  }
  return std::nullopt;
}

std::optional<ScriptRunner::Error> ScriptRunner::runStep(const Step& step) {
  auto fail = [&](std::string message) { return Error{step.line, std::move(message)}; };
  ViewController* s = screen();
  if (!s) return fail("the camera screen is gone");
  const auto& a = step.arguments;
  auto& app = platform::Application::shared();
  // Only a control can receive actions; a null or non-control element fails with the given name.
  auto press = [&](View* view, const char* name) -> std::optional<Error> {
    auto* control = dynamic_cast<platform::Control*>(view);
    if (!control) return fail(std::string("the screen has no ") + name);
    control->sendActions(platform::ControlEvent::TouchUpInside);
    return std::nullopt;
  };

  if (step.verb == "tap") {
    View* view = outlet(a[0]);
    if (!view) return fail("no element \"" + a[0] + "\" on the camera screen");
    // Controls get their touch-up actions directly; other views get a tap at their centre,
    // converted to window coordinates.
    if (auto* control = dynamic_cast<platform::Control*>(view)) {
      control->sendActions(platform::ControlEvent::TouchUpInside);
    } else {
      const platform::Rect r = view->convertRectToView(view->bounds(), nullptr);
      app.keyWindow()->tapAt({r.midX(), r.midY()});
    }
    passTime(0);
  } else if (step.verb == "tap-at") {
    app.keyWindow()->tapAt({*number(a[0]), *number(a[1])});
    passTime(0);
  } else if (step.verb == "slide") {
    auto* slider = dynamic_cast<platform::Slider*>(outlet(a[0]));
    if (!slider) return fail("no slider \"" + a[0] + "\" on the camera screen");
    // The value is narrowed to float, then the value-changed actions are sent so the screen reacts
    // as to a drag.
    slider->setValue(static_cast<float>(*number(a[1])));
    slider->sendActions(platform::ControlEvent::ValueChanged);
  } else if (step.verb == "mode") {
    platform::Button* buttons[] = {s->btnNorm, s->btnHigh, s->btnMax};
    for (std::size_t i = 0; i < std::size(kModes); ++i) {
      if (a[0] != kModes[i].first) continue;
      // Without the mode buttons (the tablet's drawer) the choice goes the drawer's way.
      if (buttons[i]) {
        buttons[i]->sendActions(platform::ControlEvent::TouchUpInside);
      } else {
        s->drawerClosedWithMode(kModes[i].second);
      }
    }
    passTime(0.35);  // the mode panel closes
  } else if (step.verb == "look") {
    if (auto e = press(a[0] == "color" ? s->btnColorCamera : s->btnGreenCamera, "look button"))
      return e;
  } else if (step.verb == "timer") {
    const long tag = *timerTag(static_cast<std::int32_t>(*number(a[0])));
    View* button = nullptr;
    if (s->viewTimer)
      for (auto& child : s->viewTimer->subviews())
        if (child->tag() == tag) button = child.get();
    if (auto e = press(button, "timer value button")) return e;
  } else if (step.verb == "switch") {
    const bool video = a[0] == "video";
    // Already on the requested side, nothing is pressed and no time passes.
    if (s->videoCaptureMode() != video) {
      if (s->isCapturing() || s->isCountingDown())
        return fail("the photo/video switch does not move while recording or counting down");
      if (auto e = press(s->btnPhotoVideo, "photo/video switch")) return e;
      // The switch's animation time plus 50 ms.
      passTime(ViewController::kSwitchDuration + 0.05);
    }
  } else if (step.verb == "capture") {
    if (auto e = press(s->captureButton, "capture button")) return e;
    if (!waitForPhoto()) return fail("the photo was not taken in time");
  } else if (step.verb == "record") {
    if (!s->videoCaptureMode()) return fail("record needs video mode (\"switch video\")");
    if (s->isCapturing()) return fail("a recording is already running");
    if (s->isCountingDown()) return fail("a countdown is running");
    auto* button = s->captureButton;
    if (auto e = press(button, "capture button")) return e;
    // With a self-timer the recording starts a second after the countdown reads "00:00".
    if (s->isCountingDown()) passTime(s->captureTimerValue() + 1 + kTimerMargin);
    if (!s->isCapturing()) return fail("the recording did not start");
    passTime(*seconds(a[0]));
    // The movie counts as saved once the cached asset paths outnumber those before the stop press.
    const auto before = AppDelegate::shared().allAssetPathsCache().size();
    if (auto e = press(button, "capture button")) return e;
    const bool saved = platform::RunLoop::main().runUntil(
        [&] { return AppDelegate::shared().allAssetPathsCache().size() > before; },
        kCaptureTimeout);
    platform::RunLoop::main().drain();
    if (!saved) return fail("the movie was not saved in time");
  } else if (step.verb == "wait") {
    // Also lets a photo from an earlier self-timed capture finish filing.
    passTime(*seconds(a[0]));
    if (!waitForPhoto()) return fail("the photo was not taken in time");
  } else if (step.verb == "open") {
    // Opening a URL is followed by a resign and a return to active, as an application opened from
    // outside goes through.
    if (!app.handleOpenURL(a[0])) return fail("the application does not open " + a[0]);
    app.resignActive();
    app.becomeActive();
    passTime(0.35);
  } else if (step.verb == "background") {
    app.resignActive();
    app.enterBackground();
  } else if (step.verb == "foreground") {
    app.enterForeground();
    app.becomeActive();
    passTime(0);
  } else if (step.verb == "rotate") {
    // parse has already excluded unknown names, so exactly one orientation matches.
    for (auto& [name, orientation] : kOrientations)
      if (a[0] == name) app.deviceOrientationDidChange(orientation);
    passTime(0.5);  // the window's turn
  } else if (step.verb == "screenshot") {
    // Lets queued main-loop work run before the window is captured.
    passTime(0);
    if (!app.writeScreenshot(a[0])) return fail("cannot write the screenshot " + a[0]);
  } else if (step.verb == "state") {
    // Returns early, so a state step prints only its JSON and no step line.
    out_ << stateJSON() << std::endl;
    return std::nullopt;
  }
  // Echoes each completed step with its line and arguments.
  out_ << "step " << step.line << ": " << step.verb;
  for (const auto& arg : a) out_ << ' ' << arg;
  out_ << std::endl;
  return std::nullopt;
}

void ScriptRunner::passTime(double seconds) {
  if (!platform::clock().isManual()) {
    serveRealTime(seconds);
    return;
  }
  platform::RunLoop& loop = platform::RunLoop::main();
  deliverDueFrames();
  // Small steps, so that the frames of a recording arrive spread over the time as a camera
  // would deliver them.
  constexpr double kStep = 1.0 / 60;
  double left = seconds;
  // The small tolerance keeps rounding remainders from adding a tiny extra step; 0.35 s becomes 21
  // steps of 1/60 s.
  while (left > 1e-9) {
    const double step = std::min(left, kStep);
    loop.advance(step);
    left -= step;
    deliverDueFrames();
  }
  loop.drain();
}

void ScriptRunner::deliverDueFrames() {
  // Only on-demand pacing needs frames handed out here.
  if (platform::SimulatedCamera::pacing() != platform::FramePacing::OnDemand) return;
  ViewController* s = screen();
  const auto& controller = s ? s->cameraController() : nullptr;
  const auto& camera = controller ? controller->videoCamera() : nullptr;
  if (!camera) return;
  const platform::CaptureSessionPtr& session = camera->captureSession();
  if (!session || !session->isRunning()) return;
  const double now = platform::clock().now();
  double scene = session->sceneTime();
  // sceneOrigin_ starts negative; a scene time running backwards means the session restarted.
  if (sceneOrigin_ < 0 || scene < lastSceneTime_) {
    // First look, or the session started again: its scene time starts now.
    sceneOrigin_ = now - scene;
  }
  // Delivers frames until scene time catches up with the clock: with origin 10, frames 1/30 s
  // apart from scene 0 and now at 10.09, frames at 0, 0.033 and 0.067 go out and 0.1 stops the
  // loop.
  while (sceneOrigin_ + scene <= now) {
    // A recording's writer takes one frame at a time; a camera delivering in real time finds it
    // ready again.
    if (auto writer = controller->movieWriter(); writer && controller->isRecording()) {
      // The empty block waits for work already queued on the writer's context.
      writer->movieWriterContext().runSynchronously([] {});
      while (!writer->assetWriterVideoInput()->isReadyForMoreMediaData() &&
             writer->assetWriter()->status() == platform::AssetWriterStatus::Writing)
        std::this_thread::yield();
    }
    // No frame delivered, or scene time not advancing, ends the loop rather than spinning.
    if (session->deliverVideoFrames(1) == 0) break;
    // Waits for the processing queue to finish this frame before the next is delivered.
    runSynchronouslyOnVideoProcessingQueue([] {});
    const double next = session->sceneTime();
    if (next <= scene) break;
    scene = next;
  }
  // Kept to detect a restarted session on the next call.
  lastSceneTime_ = scene;
}

bool ScriptRunner::waitForPhoto() {
  // A photo in flight is filed on the still-image queue, which then hands the thumbnail to the
  // main thread.
  ViewController* s = screen();
  const auto& controller = s ? s->cameraController() : nullptr;
  const auto& camera = controller ? controller->videoCamera() : nullptr;
  // Without a camera or photo output there is nothing to wait for, which counts as success.
  if (!camera || !camera->photoOutput()) return true;
  auto output = camera->photoOutput();
  const bool done = platform::RunLoop::main().runUntil(
      [&] { return !output->isCapturingStillImage(); }, kCaptureTimeout);
  platform::RunLoop::main().drain();
  return done;
}

std::string ScriptRunner::stateJSON() const {
  ViewController* s = screen();
  nlohmann::json state;
  platform::Window* window = platform::Application::shared().keyWindow();
  platform::ViewController* top = window ? window->topViewController() : nullptr;
  // Reports the topmost screen: one presented over the navigation stack first, otherwise the
  // stack's top.
  if (auto* navigation = dynamic_cast<platform::NavigationController*>(top)) {
    if (navigation->presentedViewController()) {
      top = navigation->presentedViewController();
    } else if (navigation->topViewController()) {
      top = navigation->topViewController();
    }
  }
  state["screen"] = top ? top->typeName() : "";
  // Without the camera screen only "screen" is reported.
  if (!s) return state.dump();
  state["labels"] = {
      {"modeLabel", labelState(s->modeLabel)},
      {"colorLabel", labelState(s->colorLabel)},
      {"flashLabel", labelState(s->flashLabel)},
      {"lblZoom", labelState(s->lblZoom)},
      {"captureButtonTimerLabel", labelState(s->captureButtonTimerLabel)},
      {"lblVideoTime", labelState(s->lblVideoTime)},
      {"recLabel", labelState(s->recLabel)},
  };
  state["selected"] = {
      {"btnNorm", selected(s->btnNorm)},
      {"btnHigh", selected(s->btnHigh)},
      {"btnMax", selected(s->btnMax)},
      {"btnFlash", selected(s->btnFlash)},
      {"btnColorCamera", selected(s->btnColorCamera)},
      {"btnGreenCamera", selected(s->btnGreenCamera)},
      {"btnPhotoVideo", selected(s->btnPhotoVideo)},
  };
  state["hidden"] = {
      {"viewTime", hidden(s->viewTime)},
      {"imgMargat", hidden(s->imgMargat)},
      {"recLabel", hidden(s->recLabel)},
      {"viewSettings", hidden(s->viewSettings)},
      {"imgFocus", hidden(s->imgFocus)},
      {"captureButtonTimerLabel", hidden(s->captureButtonTimerLabel)},
  };
  state["sliders"] = {
      {"amplificationSlider", s->amplificationSlider
                                  ? nlohmann::json(s->amplificationSlider->value())
                                  : nlohmann::json(nullptr)},
      {"zoomSlider", s->zoomSlider ? nlohmann::json(s->zoomSlider->value()) : nullptr},
      {"colorSlider", s->colorSlider ? nlohmann::json(s->colorSlider->value()) : nullptr},
  };
  state["captureMode"] = s->videoCaptureMode() ? "video" : "photo";
  state["selfTimer"] = s->captureTimerValue();
  state["countingDown"] = s->isCountingDown();
  state["recording"] = s->isCapturing();
  state["settingsOpened"] = s->settingsOpened();
  // True only when the thumbnail view exists and shows an image.
  state["thumbnail"] = s->previewImageView && s->previewImageView->image();
  state["media"] = AppDelegate::shared().allAssetPathsCache().size();
  return state.dump();
}

int runScriptFile(const std::string& path, std::ostream& out, std::ostream& err) {
  const ScriptRunner::Script script = ScriptRunner::parseFile(path);
  if (script.error) {
    err << "umbrix: " << path << ": " << script.error->description() << std::endl;
    return 2;
  }
  ScriptRunner runner(out);
  const auto error = runner.run(script.steps);
  // The photo library may still be mirroring the last capture and recording it in the user
  // defaults: let it finish before the process ends.
  platform::PhotoLibrary::sharedPhotoLibrary().queue().sync([] {});
  platform::RunLoop::main().drain();
  // Exit code 1 for a failed step, as opposed to 2 for a script that does not parse.
  if (error) {
    err << "umbrix: " << path << ": " << error->description() << std::endl;
    return 1;
  }
  return 0;
}
