/*
 * Reads a plain-text script of steps, checks every line against a table of verbs before anything
 * runs, then drives the app's screens as a user would: tapping, typing, capturing, recording,
 * paging, selecting and answering alerts. parse and parseFile turn each line that is neither blank
 * nor a comment into a Step, checked through Verbs::find, the verb's argument counts and its
 * check. run hands each Step to runStep, which finds the camera screen and the screen on top and
 * calls the verb's handler with a Context. Handlers let time pass through passTime, which serves
 * the main run loop in real time or, under a manual clock, advances it in small steps while
 * feeding simulated camera frames; settle adds waits for the photo library, a sending mail, screen
 * transitions and loading pictures. runScriptFile joins these and turns the outcome into an exit
 * status.
 */
#include "app/scripting/script_runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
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
#include "platform/base/stop_signals.h"
#include "platform/mail/mail_composer.h"
#include "platform/photos/photo_library.h"
#include "platform/ui/alert.h"
#include "platform/ui/application.h"
#include "platform/ui/controls.h"
#include "platform/ui/text_field.h"
#include "platform/ui/window.h"
#include "screens/camera/view_controller.h"
#include "screens/gallery/gallery_cell.h"
#include "screens/gallery/gallery_view_controller.h"
#include "screens/gallery/preview_view_controller.h"
#include "screens/settings/settings_view_controller.h"
#include "writer/vizel_movie_writer.h"

namespace umbrix {

using platform::View;

namespace {

// Accepts only text that stod reads to its very end as a finite value: "3x" stops after one of two
// characters and fails. Empty text, text stod rejects or cannot represent (it throws), and
// infinities or NaN all give nullopt.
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

// The longest time a step lets pass: the run loop's timers cannot wait much past a day.
constexpr double kLongestWait = 24 * 60 * 60;

// A number from 0 to kLongestWait inclusive: "86400" passes, while "86401" and "-1" give nullopt.
std::optional<double> seconds(const std::string& text) {
  auto value = number(text);
  if (!value || *value < 0 || *value > kLongestWait) return std::nullopt;
  return value;
}

// A script is a page of steps; anything larger (a device, a stream that never ends) is not one.
constexpr std::size_t kLargestScript = 1 << 20;

// The script's mode words and the value handed to drawerClosedWithMode; mode() relies on this
// order matching its btnNorm, btnHigh, btnMax array.
const std::pair<const char*, std::int32_t> kModes[] = {{"NORM", 0}, {"HIGH", 1}, {"MAX", 2}};

// The script's orientation words and the orientation rotate() reports to the application.
const std::pair<const char*, platform::DeviceOrientation> kOrientations[] = {
    {"portrait", platform::DeviceOrientation::Portrait},
    {"upside-down", platform::DeviceOrientation::PortraitUpsideDown},
    {"landscape-left", platform::DeviceOrientation::LandscapeLeft},
    {"landscape-right", platform::DeviceOrientation::LandscapeRight},
};

// The tags of the timer value buttons by the seconds they choose.
std::optional<long> timerTag(std::int32_t value) {
  // The tag is one more than the index of the first kTimerSeconds entry equal to value, so the
  // entry at index 0 gives tag 1 and index 6 gives tag 7; a value found in none of the seven gives
  // nullopt.
  for (long tag = 1; tag <= 7; ++tag)
    if (ViewController::kTimerSeconds[tag - 1] == value) return tag;
  return std::nullopt;
}

// The keys a script can press in a text field, and the caret moves among them.
const std::pair<const char*, platform::CaretMove> kCaretKeys[] = {
    {"left", platform::CaretMove::Left},
    {"right", platform::CaretMove::Right},
    {"home", platform::CaretMove::Home},
    {"end", platform::CaretMove::End},
};
// True for the four editing keys and every caret key; this is the set checkKey accepts and key()
// acts on.
bool editingKey(const std::string& key) {
  for (const char* named : {"backspace", "delete", "return", "escape"})
    if (key == named) return true;
  return std::any_of(std::begin(kCaretKeys), std::end(kCaretKeys),
                     [&](auto& k) { return key == k.first; });
}

// Serves the main run loop for `seconds` of real time, or until SIGINT or SIGTERM asks the
// program to stop.
void serveRealTime(double seconds) {
  using namespace std::chrono;
  // The deadline is fixed once, so time spent inside each runOnce counts against the same end.
  const auto end =
      steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(seconds));
  platform::RunLoop& loop = platform::RunLoop::main();
  // Draining before the loop runs queued work even when seconds is 0, where the loop body never
  // runs and the two drains are all that happens.
  loop.drain();
  while (steady_clock::now() < end && !platform::stopSignal()) {
    const double left = duration<double>(end - steady_clock::now()).count();
    // Each pass waits at most 20 ms, so a stop signal is seen within about that long; the clamp to
    // 0 covers a deadline that passed between the check and this line.
    loop.runOnce(std::clamp(left, 0.0, 0.02));
  }
  loop.drain();
}

// A missing label is JSON null, so stateJSON reports an absent outlet as null rather than failing.
nlohmann::json labelState(const platform::Label* label) {
  if (!label) return nullptr;
  return {{"text", label->text()}, {"hidden", label->isHidden()}};
}

// A missing control is JSON null, otherwise its selected flag.
nlohmann::json selected(const platform::Control* control) {
  if (!control) return nullptr;
  return control->isSelected();
}

// A missing view is JSON null, otherwise its hidden flag.
nlohmann::json hidden(const View* view) {
  if (!view) return nullptr;
  return view->isHidden();
}

// "nothing" reads in error messages when no screen is on top.
std::string typeName(const platform::ViewController* screen) {
  return screen ? screen->typeName() : "nothing";
}

// Echoes a finished step, e.g. "step 3: tap captureButton", with arguments separated by single
// spaces.
void printStep(std::ostream& out, const ScriptRunner::Step& step) {
  out << "step " << step.line << ": " << step.verb;
  for (const auto& arg : step.arguments) out << ' ' << arg;
  out << std::endl;
}

// The buttons of the gallery and the preview that have an action but no outlet.
std::function<void()> screenAction(platform::ViewController* top, const std::string& name) {
  // Only the first screen type that matches is asked for names; a name that screen does not offer
  // gives null, which tap turns into a "no element" failure.
  if (auto* g = dynamic_cast<GalleryViewController*>(top)) {
    if (name == "backAction") return [g] { g->backAction(nullptr); };
    if (name == "doneAction") return [g] { g->doneAction(nullptr); };
    if (name == "trashAction") return [g] { g->trashAction(nullptr); };
  } else if (auto* p = dynamic_cast<PreviewViewController*>(top)) {
    if (name == "backAction") return [p] { p->backAction(nullptr); };
    if (name == "shareAction") return [p] { p->shareAction(nullptr); };
    if (name == "deleteAction") return [p] { p->deleteAction(nullptr); };
  } else if (auto* mail = dynamic_cast<platform::MailComposer*>(top)) {
    if (name == "cancel") return [mail] { mail->cancel(); };
    if (name == "send") return [mail] { mail->send(); };
  } else if (auto* camera = dynamic_cast<ViewController*>(top)) {
    if (name == "settingsButton") return [camera] { camera->settingsButton(nullptr); };
    if (name == "btnBackSettingsTap") return [camera] { camera->btnBackSettingsTap(nullptr); };
    // The settings buttons are found only while the camera has a settings screen to give.
    if (SettingsViewController* settings = camera->settingsScreen()) {
      if (name == "howToUseModeButton")
        return [settings] { settings->howToUseModeButton(nullptr); };
      if (name == "switchBack") return [settings] { settings->switchBack(nullptr); };
      if (name == "appSupportButton") return [settings] { settings->appSupportButton(nullptr); };
      if (name == "tellFriendButton") return [settings] { settings->tellFriendButton(nullptr); };
    }
  }
  // No screen matched, or the name is not one of the matched screen's buttons.
  return nullptr;
}

}  // namespace

// ---- The steps ------------------------------------------------------------------------------

// The verbs: their arguments, the checks that need no screen (so that a script with a slip fails
// before it runs) and one handler each.
struct ScriptRunner::Verbs {
  using Result = std::optional<Error>;
  using Arguments = std::vector<std::string>;

  // What a handler works with: the step, the camera screen, the screen on top.
  struct Context {
    // The runner, for passing time, settling and looking up outlets.
    ScriptRunner& runner;
    const Step& step;
    // The step's arguments, already checked for count and form by parse.
    const Arguments& a;
    // The camera screen; runStep fails before any handler runs when it is missing, so handlers use
    // it without checking.
    ViewController* s;
    // The screen on top, found from the same window root as s, so it is not null while a handler
    // runs.
    platform::ViewController* top;
    platform::Application& app;

    // Builds an Error carrying the step's line, so every handler failure points at its script
    // line.
    Error fail(std::string message) const { return Error{step.line, std::move(message)}; }
    // Presses like a finger lifting inside the control; a null view or a view that is not a
    // control fails with a message naming the element.
    Result press(View* view, const char* name) const {
      auto* control = dynamic_cast<platform::Control*>(view);
      if (!control) return fail(std::string("the screen has no ") + name);
      control->sendActions(platform::ControlEvent::TouchUpInside);
      return std::nullopt;
    }
  };

  struct Verb {
    const char* name;
    // Inclusive bounds on the argument count, enforced by parse before any check is called.
    std::size_t minArguments;
    std::size_t maxArguments;
    // Shown after parse errors so the script's author sees the expected form.
    const char* usage;
    // The argument check that needs no screen: the problem, or none.
    std::optional<std::string> (*check)(const Arguments&);
    // The camera's own steps wait until it is back on top.
    bool cameraOnTop;
    // False for a step that prints something else instead of its own line.
    bool echo;
    // Returns the failure or nullopt; runStep echoes the step only after nullopt.
    Result (*run)(Context&);
  };
  static const Verb kTable[];

  // Linear search by exact name; both parse and runStep use it.
  static const Verb* find(const std::string& name);

  // -- Argument checks

  static std::optional<std::string> checkPoint(const Arguments& a) {
    // Called only after parse confirmed two arguments, so a[0] and a[1] exist.
    if (!number(a[0]) || !number(a[1])) return "X and Y are numbers";
    return std::nullopt;
  }
  static std::optional<std::string> checkSlide(const Arguments& a) {
    // Only the value is checked here; the slider's name depends on the screen and is checked when
    // the step runs.
    if (!number(a[1])) return "the value is a number";
    return std::nullopt;
  }
  static std::optional<std::string> checkSeconds(const Arguments& a) {
    if (!seconds(a[0])) return "the seconds are a number from 0 to 86400";
    return std::nullopt;
  }
  static std::optional<std::string> checkMode(const Arguments& a) {
    if (std::none_of(std::begin(kModes), std::end(kModes),
                     [&](auto& m) { return a[0] == m.first; }))
      return "the mode is NORM, HIGH or MAX";
    return std::nullopt;
  }
  static std::optional<std::string> checkLook(const Arguments& a) {
    if (a[0] != "color" && a[0] != "green") return "the look is color or green";
    return std::nullopt;
  }
  static std::optional<std::string> checkSwitch(const Arguments& a) {
    if (a[0] != "photo" && a[0] != "video") return "the side is photo or video";
    return std::nullopt;
  }
  static std::optional<std::string> checkTimer(const Arguments& a) {
    // "3.5" fails the whole-number test before the tag lookup; a whole number must also match one
    // of the timer values.
    auto value = number(a[0]);
    if (!value || *value != std::floor(*value) || !timerTag(static_cast<std::int32_t>(*value)))
      return "the self-timer is 0, 3, 10, 15, 20, 25 or 30 seconds";
    return std::nullopt;
  }
  static std::optional<std::string> checkPage(const Arguments& a) {
    if (a[0] != "next" && a[0] != "previous") return "the page is next or previous";
    return std::nullopt;
  }
  static std::optional<std::string> checkIndexes(const Arguments& a) {
    // Every index must be a whole number of 0 or more; the upper bound depends on the gallery and
    // is checked in select.
    for (const auto& index : a)
      if (auto value = number(index); !value || *value < 0 || *value != std::floor(*value))
        return "the indexes are whole numbers of 0 or more";
    return std::nullopt;
  }
  static std::optional<std::string> checkKey(const Arguments& a) {
    if (!editingKey(a[0]))
      return "the key is backspace, delete, left, right, home, end, return or escape";
    return std::nullopt;
  }
  static std::optional<std::string> checkAnswer(const Arguments& a) {
    if (a[0] != "yes" && a[0] != "no") return "the answer is yes or no";
    return std::nullopt;
  }
  static std::optional<std::string> checkOrientation(const Arguments& a) {
    if (std::none_of(std::begin(kOrientations), std::end(kOrientations),
                     [&](auto& o) { return a[0] == o.first; }))
      return "the orientation is portrait, upside-down, landscape-left or landscape-right";
    return std::nullopt;
  }

  // -- Handlers

  static Result tap(Context& c) {
    // An outlet of the top screen wins over a screen action of the same name; a screen action is
    // looked up only when outlet gives nothing.
    ScriptRunner& r = c.runner;
    View* view = r.outlet(c.a[0]);
    std::function<void()> action = view ? nullptr : screenAction(c.top, c.a[0]);
    if (!view && !action) return c.fail("no element \"" + c.a[0] + "\" on the " + typeName(c.top));
    if (action) {
      action();
    } else if (auto* field = dynamic_cast<platform::TextField*>(view)) {
      if (!field->becomeFirstResponder()) return c.fail("\"" + c.a[0] + "\" cannot be edited");
    } else if (auto* control = dynamic_cast<platform::Control*>(view)) {
      control->sendActions(platform::ControlEvent::TouchUpInside);
    } else {
      // A plain view is tapped at the centre of its frame in window coordinates, so whatever the
      // window finds at that point receives the touch.
      const platform::Rect rect = view->convertRectToView(view->bounds(), nullptr);
      c.app.keyWindow()->tapAt({rect.midX(), rect.midY()});
    }
    // Runs the work the tap queued before the top screen is compared with the one the step started
    // with.
    r.passTime(0);
    // A tap that opens or closes a screen ends with the screen in place and its pictures; one
    // that asks the photo library ends with its answer carried out.
    r.settle(r.topScreen() != c.top || r.transitioning() ? kScreenChange : 0);
    return std::nullopt;
  }

  // The words are joined with single spaces, so spacing in the script is lost: "type a   b"
  // inserts "a b".
  static Result type(Context& c) {
    platform::Window* window = c.app.keyWindow();
    std::string text;
    for (const auto& word : c.a) text += (text.empty() ? "" : " ") + word;
    if (!window || !window->insertText(text)) return c.fail("no text field is being edited");
    c.runner.passTime(0);
    return std::nullopt;
  }

  // Each key goes to the key window; with no window, or when the window refuses, taken stays false
  // and the step fails.
  static Result key(Context& c) {
    platform::Window* window = c.app.keyWindow();
    const std::string& name = c.a[0];
    bool taken = false;
    if (name == "backspace") {
      taken = window && window->deleteBackward();
    } else if (name == "delete") {
      taken = window && window->deleteForward();
    } else if (name == "return") {
      taken = window && window->returnKey();
    } else if (name == "escape") {
      taken = window && window->escapeKey();
    } else {
      for (const auto& [caretKey, move] : kCaretKeys)
        if (name == caretKey) taken = window && window->moveCaret(move);
    }
    if (!taken) return c.fail("no text field is being edited");
    c.runner.passTime(0);
    return std::nullopt;
  }

  static Result tapAt(Context& c) {
    // checkPoint has already proven both arguments parse, so the dereferences hold.
    c.app.keyWindow()->tapAt({*number(c.a[0]), *number(c.a[1])});
    c.runner.passTime(0);
    return std::nullopt;
  }

  // Only the top screen's outlets are searched, so the slider must be on the screen on top.
  static Result slide(Context& c) {
    auto* slider = dynamic_cast<platform::Slider*>(c.runner.outlet(c.a[0]));
    if (!slider) return c.fail("no slider \"" + c.a[0] + "\" on the camera screen");
    // Sets the value and then sends ValueChanged, as a drag ending at that value would; no time
    // passes afterwards.
    slider->setValue(static_cast<float>(*number(c.a[1])));
    slider->sendActions(platform::ControlEvent::ValueChanged);
    return std::nullopt;
  }

  static Result mode(Context& c) {
    // Indexed like kModes; a null entry means that mode has no button on this layout.
    platform::Button* buttons[] = {c.s->btnNorm, c.s->btnHigh, c.s->btnMax};
    for (std::size_t i = 0; i < std::size(kModes); ++i) {
      if (c.a[0] != kModes[i].first) continue;
      // Without the mode buttons (the tablet's drawer) the choice goes the drawer's way.
      if (buttons[i]) {
        buttons[i]->sendActions(platform::ControlEvent::TouchUpInside);
      } else {
        c.s->drawerClosedWithMode(kModes[i].second);
      }
    }
    c.runner.passTime(0.35);  // the mode panel closes
    return std::nullopt;
  }

  static Result look(Context& c) {
    // checkLook allows only color and green, so anything but color means the green button.
    return c.press(c.a[0] == "color" ? c.s->btnColorCamera : c.s->btnGreenCamera, "look button");
  }

  static Result timer(Context& c) {
    // checkTimer already proved the value is whole and has a tag, so both dereferences hold.
    const long tag = *timerTag(static_cast<std::int32_t>(*number(c.a[0])));
    View* button = nullptr;
    // The button is the child of viewTimer carrying that tag; with several, the last wins, and
    // with none the press fails.
    if (c.s->viewTimer)
      for (auto& child : c.s->viewTimer->subviews())
        if (child->tag() == tag) button = child.get();
    return c.press(button, "timer value button");
  }

  static Result photoVideoSwitch(Context& c) {
    const bool video = c.a[0] == "video";
    // Already on the requested side: nothing is pressed and no time passes.
    if (c.s->videoCaptureMode() == video) return std::nullopt;
    if (c.s->isCapturing() || c.s->isCountingDown())
      return c.fail("the photo/video switch does not move while recording or counting down");
    if (auto e = c.press(c.s->btnPhotoVideo, "photo/video switch")) return e;
    // Waits out the switch animation plus 50 ms.
    c.runner.passTime(ViewController::kSwitchDuration + 0.05);
    return std::nullopt;
  }

  static Result capture(Context& c) {
    ScriptRunner& r = c.runner;
    ViewController* s = c.s;
    // A photo, or a recording this press stops, must be filed: the step fails when it is not.
    const bool ends = !s->isCountingDown() && (!s->videoCaptureMode() || s->isCapturing());
    // Counters taken before the press, so checkFiled can tell whether this press ended a capture
    // or added a file.
    const auto before = s->capturesEnded();
    const auto cachedBefore = AppDelegate::shared().allAssetPathsCache().size();
    if (auto e = c.press(s->captureButton, "capture button")) return e;
    if (!r.waitForPhoto()) return c.fail("the photo was not taken in time");
    // A press that started a self-timer countdown has filed nothing yet, so there is nothing to
    // check.
    if (ends && !s->isCountingDown()) {
      if (auto why = r.checkFiled(before, cachedBefore, s->videoCaptureMode() ? "movie" : "photo"))
        return c.fail(*why);
    }
    // The copy into the photo library may ask the user first.
    r.settle(0);
    return std::nullopt;
  }

  static Result record(Context& c) {
    ScriptRunner& r = c.runner;
    ViewController* s = c.s;
    // record starts and stops its own recording, so it refuses any state it did not create.
    if (!s->videoCaptureMode()) return c.fail("record needs video mode (\"switch video\")");
    if (s->isCapturing()) return c.fail("a recording is already running");
    if (s->isCountingDown()) return c.fail("a countdown is running");
    auto* button = s->captureButton;
    if (auto e = c.press(button, "capture button")) return e;
    // With a self-timer the recording starts a second after the countdown reads "00:00".
    if (s->isCountingDown()) r.passTime(s->captureTimerValue() + 1 + kTimerMargin);
    if (!s->isCapturing()) return c.fail("the recording did not start");
    // checkSeconds already proved the argument, so the dereference holds.
    r.passTime(*seconds(c.a[0]));
    // Snapshot taken right before the stopping press, so only this recording counts as filed.
    const auto before = s->capturesEnded();
    const auto cachedBefore = AppDelegate::shared().allAssetPathsCache().size();
    if (auto e = c.press(button, "capture button")) return e;
    if (auto why = r.checkFiled(before, cachedBefore, "movie")) return c.fail(*why);
    r.settle(0);
    return std::nullopt;
  }

  static Result wait(Context& c) {
    // After the time passes, a photo still in flight is waited for, so a timed capture finishes
    // within the step.
    c.runner.passTime(*seconds(c.a[0]));
    if (!c.runner.waitForPhoto()) return c.fail("the photo was not taken in time");
    return std::nullopt;
  }

  static Result open(Context& c) {
    // The application is made inactive and active again afterwards, as happens around opening a
    // URL, then 0.35 s passes.
    if (!c.app.handleOpenURL(c.a[0])) return c.fail("the application does not open " + c.a[0]);
    c.app.resignActive();
    c.app.becomeActive();
    c.runner.passTime(0.35);
    return std::nullopt;
  }

  static Result background(Context& c) {
    // The same order as a real move to the background: inactive first, then backgrounded.
    c.app.resignActive();
    c.app.enterBackground();
    return std::nullopt;
  }

  static Result foreground(Context& c) {
    // The reverse order on return, then queued work runs.
    c.app.enterForeground();
    c.app.becomeActive();
    c.runner.passTime(0);
    return std::nullopt;
  }

  static Result rotate(Context& c) {
    // Only the matching name reports a change; checkOrientation guarantees one match.
    for (auto& [name, orientation] : kOrientations)
      if (c.a[0] == name) c.app.deviceOrientationDidChange(orientation);
    c.runner.passTime(0.5);  // the window's turn
    return std::nullopt;
  }

  static Result screenshot(Context& c) {
    // Pending layout and drawing run before the window is written to the file.
    c.runner.passTime(0);
    if (!c.app.writeScreenshot(c.a[0])) return c.fail("cannot write the screenshot " + c.a[0]);
    return std::nullopt;
  }

  static Result state(Context& c) {
    // Printed instead of the step's own line, since its table entry turns echo off.
    c.runner.out_ << c.runner.stateJSON() << std::endl;
    return std::nullopt;
  }

  static Result page(Context& c) {
    auto* preview = dynamic_cast<PreviewViewController*>(c.top);
    if (!preview || !preview->scrollView)
      return c.fail("page turns the preview's pages; the " + typeName(c.top) + " is on top");
    const int count = static_cast<int>(preview->galleryItems().size());
    // E.g. on page index 2 of 5, next goes to 3; previous from index 0 gives -1 and fails with "on
    // page 1 of 5".
    const int to = preview->currentIndex() + (c.a[0] == "next" ? 1 : -1);
    if (to < 0 || to >= count)
      return c.fail("there is no " + c.a[0] + " page (on page " +
                    std::to_string(preview->currentIndex() + 1) + " of " + std::to_string(count) +
                    ")");
    // As a swipe ends: the pager rests on the page and tells its delegate.
    const double width = preview->scrollView->frame().width();
    // E.g. a 390-point-wide pager moving to page 3 rests at x = 1170.
    preview->scrollView->setContentOffset({width * to, 0});
    preview->scrollViewDidEndDecelerating(preview->scrollView);
    c.runner.settle(0);
    return std::nullopt;
  }

  static Result select(Context& c) {
    ScriptRunner& r = c.runner;
    const auto& a = c.a;
    platform::ViewController* top = c.top;
    platform::Window* window = c.app.keyWindow();
    auto fail = [&](std::string message) { return c.fail(std::move(message)); };
    auto* gallery = dynamic_cast<GalleryViewController*>(top);
    if (!gallery || !gallery->galleryCV)
      return fail("select picks items in the gallery; the " + typeName(top) + " is on top");
    platform::CollectionView* grid = gallery->galleryCV;
    const std::size_t count = gallery->galleryItems().size();
    // Where the item is on the screen, the grid scrolled to bring it into view when `scroll`.
    auto locate = [&](const std::string& word, bool scroll) -> std::optional<platform::Point> {
      // The item's frame comes from the layout, so it is known even for an item scrolled out of
      // view; no frame means no location.
      const auto frame = grid->collectionViewLayout().frameForItem(
          platform::IndexPath::forItem(static_cast<int>(*number(word))));
      if (!frame) return std::nullopt;
      if (scroll) {
        platform::Point offset = grid->contentOffset();
        const double height = grid->bounds().height();
        // Scroll just far enough: e.g. an item from y 900 to 1100 in an 800-high grid at offset 0
        // moves the offset to 300.
        if (frame->minY() < offset.y) offset.y = frame->minY();
        if (frame->maxY() > offset.y + height) offset.y = frame->maxY() - height;
        // The offset stays between 0 and the grid's largest offset.
        offset.y = std::clamp(offset.y, 0.0, std::max(0.0, grid->maximumContentOffset().y));
        if (offset.y != grid->contentOffset().y) {
          grid->setContentOffset(offset);
          window->layoutIfNeeded();
          r.settle(0);  // the cells scrolled in load their pictures
        }
      }
      const platform::Point centre =
          grid->convertPointToView({frame->midX(), frame->midY()}, nullptr);
      // The centre must lie inside both the window and the grid's visible bounds; a partly hidden
      // item whose centre is outside counts as off screen.
      if (!window->bounds().contains(centre) ||
          !grid->bounds().contains(grid->convertPointFromView(centre, nullptr)))
        return std::nullopt;
      return centre;
    };
    // E.g. with 5 items, "select 5" fails here before any touch.
    for (const std::string& word : a)
      if (static_cast<std::size_t>(*number(word)) >= count)
        return fail("the gallery has " + std::to_string(count) + " items; there is no item " +
                    word);
    // Outside selection mode a long press starts it; inside it each item is tapped on its own.
    if (!gallery->isSelecting()) {
      // The drag starts on the first item, brought into view; the others must be in view then.
      std::vector<platform::Point> points;
      for (std::size_t i = 0; i < a.size(); ++i) {
        // Only the first item is scrolled to; scrolling for later ones would move the earlier
        // points.
        auto at = locate(a[i], i == 0);
        if (!at) return fail("item " + a[i] + " is not on the screen with item " + a[0]);
        points.push_back(*at);
      }
      // A finger held on the first item past the long press, then dragged through the others.
      constexpr long kFinger = 1;
      window->sendTouch(kFinger, platform::TouchPhase::Began, points.front());
      // The finger stays down for kLongPress before it moves, so the grid sees a long press and
      // not a tap.
      r.passTime(kLongPress);
      for (std::size_t i = 1; i < points.size(); ++i)
        window->sendTouch(kFinger, platform::TouchPhase::Moved, points[i]);
      window->sendTouch(kFinger, platform::TouchPhase::Ended, points.back());
      r.passTime(0.1);
      // Nothing has been selected unless the long press put the gallery in selection mode.
      if (!gallery->isSelecting()) return fail("the long press did not start selecting");
    } else {
      for (const std::string& word : a) {
        auto at = locate(word, true);
        if (!at) return fail("item " + word + " cannot be brought onto the screen");
        // Each item is scrolled into view, tapped, then kTapPause passes before the next.
        window->tapAt(*at);
        r.passTime(kTapPause);
      }
    }
    r.settle(0);
    return std::nullopt;
  }

  static Result alert(Context& c) {
    auto* alert = dynamic_cast<platform::AlertController*>(c.top);
    if (!alert) return c.fail("no alert is shown; the " + typeName(c.top) + " is on top");
    std::string title;
    // The title is rebuilt from the words, so "alert Delete All" matches the action titled "Delete
    // All".
    for (const auto& word : c.a) title += (title.empty() ? "" : " ") + word;
    std::string offered;
    for (const auto& action : alert->actions()) {
      // The first enabled action with that title is chosen; a disabled one with the same title is
      // skipped and named in the failure's list.
      if (action->title() == title && action->isEnabled()) {
        alert->chooseAction(action.get());
        c.runner.settle(kScreenChange);
        return std::nullopt;
      }
      offered += (offered.empty() ? "" : ", ") + action->title();
    }
    return c.fail("the alert \"" + alert->title() + "\" has no action \"" + title +
                  "\" (it offers " + offered + ")");
  }

  static Result back(Context& c) {
    platform::ViewController* top = c.top;
    // The gallery and the preview go back through their own back actions.
    if (auto* gallery = dynamic_cast<GalleryViewController*>(top)) {
      gallery->backAction(nullptr);
    } else if (auto* preview = dynamic_cast<PreviewViewController*>(top)) {
      preview->backAction(nullptr);
    } else if (top && top->presentingViewController()) {
      return c.fail("the " + typeName(top) + " covers the screen; answer it first");
    } else {
      auto* navigation = top ? top->navigationController() : nullptr;
      // Going back needs a navigation stack holding at least two screens.
      if (!navigation || navigation->viewControllers().size() < 2)
        return c.fail("there is no screen to go back to");
      navigation->popViewController(true);
    }
    c.runner.settle(kScreenChange);
    return std::nullopt;
  }

  static Result confirmDeletions(Context& c) {
    // Installs a prompt that answers later delete requests with the chosen answer in place of
    // asking the user; nothing is deleted and no time passes in this step.
    const bool yes = c.a[0] == "yes";
    platform::PhotoLibrary::sharedPhotoLibrary().setDeletePrompt(
        [yes](const std::vector<platform::PhotoAsset>&, platform::PhotoLibrary::Answer answer) {
          answer(yes);
        });
    return std::nullopt;
  }
};

// Only the camera's own controls, mode through record, require the camera on top; alert allows up
// to 8 title words, select and type up to 64.
const ScriptRunner::Verbs::Verb ScriptRunner::Verbs::kTable[] = {
    // name, arguments, usage, check, camera on top, echo, handler
    {"tap", 1, 1, "tap NAME", nullptr, false, true, tap},
    {"tap-at", 2, 2, "tap-at X Y", checkPoint, false, true, tapAt},
    {"slide", 2, 2, "slide NAME VALUE", checkSlide, false, true, slide},
    {"mode", 1, 1, "mode NORM|HIGH|MAX", checkMode, true, true, mode},
    {"look", 1, 1, "look color|green", checkLook, true, true, look},
    {"timer", 1, 1, "timer 0|3|10|15|20|25|30", checkTimer, true, true, timer},
    {"switch", 1, 1, "switch photo|video", checkSwitch, true, true, photoVideoSwitch},
    {"capture", 0, 0, "capture", nullptr, true, true, capture},
    {"record", 1, 1, "record SECONDS", checkSeconds, true, true, record},
    {"wait", 1, 1, "wait SECONDS", checkSeconds, false, true, wait},
    {"open", 1, 1, "open URL", nullptr, false, true, open},
    {"background", 0, 0, "background", nullptr, false, true, background},
    {"foreground", 0, 0, "foreground", nullptr, false, true, foreground},
    {"rotate", 1, 1, "rotate portrait|upside-down|landscape-left|landscape-right", checkOrientation,
     false, true, rotate},
    {"screenshot", 1, 1, "screenshot FILE", nullptr, false, true, screenshot},
    {"state", 0, 0, "state", nullptr, false, false, state},
    {"page", 1, 1, "page next|previous", checkPage, false, true, page},
    {"select", 1, 64, "select INDEX...", checkIndexes, false, true, select},
    {"alert", 1, 8, "alert TITLE", nullptr, false, true, alert},
    {"back", 0, 0, "back", nullptr, false, true, back},
    {"confirm-deletions", 1, 1, "confirm-deletions yes|no", checkAnswer, false, true,
     confirmDeletions},
    {"type", 1, 64, "type TEXT", nullptr, false, true, type},
    {"key", 1, 1, "key backspace|delete|left|right|home|end|return|escape", checkKey, false, true,
     key},
};

// Returns a pointer into kTable, or null for an unknown verb.
const ScriptRunner::Verbs::Verb* ScriptRunner::Verbs::find(const std::string& name) {
  for (const Verb& v : kTable)
    if (name == v.name) return &v;
  return nullptr;
}

std::string ScriptRunner::Error::description() const {
  return line > 0 ? "line " + std::to_string(line) + ": " + message : message;
}

ScriptRunner::Script ScriptRunner::parse(const std::string& text) {
  Script script;
  std::istringstream lines(text);
  std::string raw;
  int number = 0;
  while (std::getline(lines, raw)) {
    // Every line is counted, blank and comment ones too, so errors name the line as it stands in
    // the file.
    ++number;
    std::istringstream words(raw);
    Step step;
    step.line = number;
    // Blank lines and lines whose first word starts with '#' are skipped; a '#' later in a line is
    // an ordinary argument.
    if (!(words >> step.verb) || step.verb.front() == '#') continue;
    for (std::string word; words >> word;) step.arguments.push_back(word);
    const Verbs::Verb* verb = Verbs::find(step.verb);
    // Parsing stops at the first bad line, so a script with any slip never runs.
    if (!verb) {
      script.error = Error{number, "unknown step \"" + step.verb + "\""};
      return script;
    }
    if (step.arguments.size() < verb->minArguments || step.arguments.size() > verb->maxArguments) {
      script.error = Error{number, std::string("expected \"") + verb->usage + "\""};
      return script;
    }
    // Verbs without a check accept any arguments within their count.
    if (auto problem = verb->check ? verb->check(step.arguments) : std::nullopt) {
      script.error = Error{number, *problem + " (\"" + verb->usage + "\")"};
      return script;
    }
    script.steps.push_back(std::move(step));
  }
  return script;
}

ScriptRunner::Script ScriptRunner::parseFile(const std::string& path) {
  Script script;
  auto fail = [&](const std::string& why) {
    script.error = Error{0, "cannot read the script " + path + ": " + why};
    return script;
  };
  // O_CLOEXEC keeps the descriptor from passing into any program this process starts.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  struct stat info {};
  // A failing fstat is not fatal here; the read loop below reports any real error.
  if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    ::close(fd);
    return fail("it is a folder");
  }
  // Read in pieces up to the limit, whatever the file is: a pipe or a device has no size to
  // trust beforehand.
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal before any data arrived is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::string why = std::strerror(errno);
      ::close(fd);
      return fail(why);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // Checked after each piece, so reading stops within one buffer past the limit: exactly 1 MB
    // passes, one byte more fails.
    if (text.size() > kLargestScript) {
      ::close(fd);
      std::string why = "it is larger than ";
      // Prints the limit in megabytes: 1 << 20 shifted right by 20 gives 1.
      why += std::to_string(kLargestScript >> 20);
      why += " MB, which no script is";
      return fail(why);
    }
  }
  ::close(fd);
  // The whole text is parsed only once it is all read.
  return parse(text);
}

// Keeps a reference to out, so the stream must outlive the runner.
ScriptRunner::ScriptRunner(std::ostream& out) : out_(out) {}

// The camera screen is either the key window's root itself or the first one found from the bottom
// of the root's navigation stack.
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

// Follows presented screens and navigation tops in turn until neither leads further, so a
// navigation presented over a screen is entered as well.
platform::ViewController* ScriptRunner::topScreen() const {
  platform::Window* window = platform::Application::shared().keyWindow();
  platform::ViewController* top = window ? window->rootViewController() : nullptr;
  while (top) {
    if (platform::ViewController* presented = top->presentedViewController()) {
      top = presented;
      continue;
    }
    auto* navigation = dynamic_cast<platform::NavigationController*>(top);
    if (!navigation || !navigation->topViewController()) break;
    top = navigation->topViewController();
  }
  return top;
}

// Names resolve only on the screen now on top; a name the screen lists but whose view is null
// gives null, as an unknown name does.
View* ScriptRunner::outlet(const std::string& name) const {
  platform::ViewController* top = topScreen();
  std::vector<std::pair<const char*, View*>> outlets;
  if (auto* g = dynamic_cast<GalleryViewController*>(top)) {
    outlets = {{"galleryCV", g->galleryCV}, {"trashButton", g->trashButton}};
  } else if (auto* mail = dynamic_cast<platform::MailComposer*>(top)) {
    outlets = {{"toField", mail->toField()}};
  } else if (auto* p = dynamic_cast<PreviewViewController*>(top)) {
    outlets = {{"scrollView", p->scrollView},
               {"navTitle", p->navTitle},
               {"scrollSuperView", p->scrollSuperView}};
  }
  auto* s = dynamic_cast<ViewController*>(top);
  if (s)
    outlets = {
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
  // The first step needs the camera screen; without it nothing runs.
  if (!screen()) return Error{0, "the camera screen is not shown"};
  // Work queued before the script starts runs first, so the first step sees a steady screen.
  platform::RunLoop::main().drain();
  for (const Step& step : steps) {
    if (auto error = runStep(step)) return error;
    // Queued work from a step runs before the next one starts or the stop signal is checked.
    platform::RunLoop::main().drain();
    // Asked to stop: the step that was running has ended (a recording filed), no more start.
    if (platform::stopSignal()) {
      // Remembered so runScriptFile can name the last line that ran.
      stoppedAtLine_ = step.line;
      break;
    }
  }
  // A stop also ends here without an error; runScriptFile checks the signal separately.
  return std::nullopt;
}

std::optional<ScriptRunner::Error> ScriptRunner::runStep(const Step& step) {
  // The verb is looked up again so a Step built without parse still meets an unknown verb error.
  const Verbs::Verb* verb = Verbs::find(step.verb);
  if (!verb) return Error{step.line, "unknown step \"" + step.verb + "\""};
  // Screens change between steps, so the camera and the top screen are found afresh each time.
  ViewController* s = screen();
  if (!s) return Error{step.line, "the camera screen is gone"};
  platform::ViewController* top = topScreen();
  // A camera step waits for nothing: it fails at once when another screen covers the camera.
  if (verb->cameraOnTop && top != s)
    return Error{step.line, "the camera screen is not on top (the " + typeName(top) + " is)"};
  Verbs::Context context{*this, step, step.arguments, s, top, platform::Application::shared()};
  if (auto error = verb->run(context)) return error;
  // Echoed only after success, so the output lists exactly the steps that ran.
  if (verb->echo) printStep(out_, step);
  return std::nullopt;
}

bool ScriptRunner::transitioning() const {
  platform::Window* window = platform::Application::shared().keyWindow();
  auto* navigation = dynamic_cast<platform::NavigationController*>(
      window ? window->rootViewController() : nullptr);
  // A push or pop on the root navigation controller counts as a transition.
  if (navigation && navigation->isTransitioning()) return true;
  // A presented screen sliding in or out (a mail composer closing after Send).
  using Appearance = platform::ViewController::Appearance;
  // Walks the chain of presented screens; the root has no presenting screen, so only screens shown
  // over it count.
  for (platform::ViewController* c = window ? window->rootViewController() : nullptr; c;
       c = c->presentedViewController()) {
    if (c->presentingViewController() &&
        (c->appearance() == Appearance::Appearing || c->appearance() == Appearance::Disappearing))
      return true;
  }
  return false;
}

// Loading means a spinner is animating in a visible gallery cell or in any preview page.
bool ScriptRunner::picturesLoading() const {
  platform::ViewController* top = topScreen();
  if (auto* gallery = dynamic_cast<GalleryViewController*>(top)) {
    if (!gallery->galleryCV) return false;
    for (platform::CollectionViewCell* cell : gallery->galleryCV->visibleCells())
      if (auto* c = dynamic_cast<GalleryCell*>(cell);
          c && c->loadingView && c->loadingView->isAnimating())
        return true;
  } else if (auto* preview = dynamic_cast<PreviewViewController*>(top)) {
    for (const auto& page : preview->previewItems())
      if (page->loadingView && page->loadingView->isAnimating()) return true;
  }
  return false;
}

// Runs in order: the given time, rounds with the photo library, a sending mail, a running
// transition, then loading pictures, and a final drain.
void ScriptRunner::settle(double seconds) {
  platform::RunLoop& loop = platform::RunLoop::main();
  passTime(seconds);
  // The photo library answers on its queue and hands the outcome to the main thread, which may
  // ask it again: a few rounds.
  for (int round = 0; round < 8; ++round) {
    // An empty synchronous block returns only after everything queued before it on the library's
    // queue has run.
    platform::PhotoLibrary::sharedPhotoLibrary().queue().sync([] {});
    passTime(0);
  }
  // A mail being handed on reports back to the main thread, then its composer closes.
  if (auto* mail = dynamic_cast<platform::MailComposer*>(topScreen()); mail && mail->isSending()) {
    // A weak pointer ends the wait when the composer is freed rather than reaching into a dead
    // object.
    std::weak_ptr<platform::ViewController> composer = mail->weak_from_this();
    loop.runUntil(
        [composer] {
          auto alive = composer.lock();
          // The composer was taken from a MailComposer, so the cast back holds while it is alive.
          return !alive || !static_cast<platform::MailComposer*>(alive.get())->isSending();
        },
        kSettleTimeout);
  }
  if (transitioning()) passTime(kScreenChange);
  // Pictures load on a background queue.
  loop.runUntil([&] { return !picturesLoading(); }, kSettleTimeout);
  loop.drain();
}

void ScriptRunner::passTime(double seconds) {
  // Without a manual clock time really passes; with one, the loop's own time advances without
  // waiting.
  if (!platform::clock().isManual()) {
    serveRealTime(seconds);
    return;
  }
  platform::RunLoop& loop = platform::RunLoop::main();
  // Frames already due go out before any time moves.
  deliverDueFrames();
  // Small steps, so that the frames of a recording arrive spread over the time as a camera
  // would deliver them.
  constexpr double kStep = 1.0 / 60;
  double left = seconds;
  // E.g. 0.05 s runs three steps of 1/60 s and 0.35 s runs 21; the 1e-9 tolerance ends the loop on
  // a floating-point remainder instead of taking a further tiny step.
  while (left > 1e-9) {
    const double step = std::min(left, kStep);
    loop.advance(step);
    left -= step;
    deliverDueFrames();
  }
  loop.drain();
}

void ScriptRunner::deliverDueFrames() {
  // Frames are pushed here only when the simulated camera delivers on demand.
  if (platform::SimulatedCamera::pacing() != platform::FramePacing::OnDemand) return;
  ViewController* s = screen();
  const auto& controller = s ? s->cameraController() : nullptr;
  const auto& camera = controller ? controller->videoCamera() : nullptr;
  if (!camera) return;
  const platform::CaptureSessionPtr& session = camera->captureSession();
  if (!session || !session->isRunning()) return;
  const double now = platform::clock().now();
  double scene = session->sceneTime();
  // A negative origin counts as not yet set; a scene time smaller than the last one means the
  // session restarted, and its scene time is tied to the clock anew.
  if (sceneOrigin_ < 0 || scene < lastSceneTime_) {
    // First look, or the session started again: its scene time starts now.
    sceneOrigin_ = now - scene;
  }
  // E.g. origin 10, scene 0.5 and clock 10.6: this frame is due and goes out, then the next scene
  // time is compared again.
  while (sceneOrigin_ + scene <= now) {
    // A recording's writer takes one frame at a time; a camera delivering in real time finds it
    // ready again.
    if (auto writer = controller->movieWriter(); writer && controller->isRecording()) {
      writer->movieWriterContext().runSynchronously([] {});
      while (!writer->assetWriterVideoInput()->isReadyForMoreMediaData() &&
             writer->assetWriter()->status() == platform::AssetWriterStatus::Writing)
        std::this_thread::yield();
    }
    // No frame delivered means the session has none to give, so the loop stops.
    if (session->deliverVideoFrames(1) == 0) break;
    // Each frame is processed before the next one goes out.
    runSynchronouslyOnVideoProcessingQueue([] {});
    const double next = session->sceneTime();
    // A scene time that did not advance would repeat forever, so the loop stops.
    if (next <= scene) break;
    scene = next;
  }
  // Kept to spot a restarted session on the next call.
  lastSceneTime_ = scene;
}

std::optional<std::string> ScriptRunner::checkFiled(std::uint64_t endedBefore,
                                                    std::size_t cachedBefore,
                                                    const std::string& what) {
  // Filed once its path reaches the media-path cache; a capture that ends without that failed.
  // The photo library's copy may still wait for the user's answer to an alert.
  ViewController* s = screen();
  const auto filed = [&] {
    return AppDelegate::shared().allAssetPathsCache().size() > cachedBefore;
  };
  const auto ended = [&] { return s && s->capturesEnded() > endedBefore; };
  const bool over =
      platform::RunLoop::main().runUntil([&] { return !s || ended() || filed(); }, kCaptureTimeout);
  platform::RunLoop::main().drain();
  if (!s || !over) return "the " + what + " was not saved in time";
  // An ended capture without a file name is a failure, with its error or "unknown error"; a grown
  // cache alone counts as filed.
  if (ended() && s->lastCaptureResult().fileName.empty())
    return "the " + what +
           " was not saved: " + s->lastCaptureResult().error.value_or("unknown error");
  return std::nullopt;
}

bool ScriptRunner::waitForPhoto() {
  // A photo in flight is filed on the still-image queue, which then hands the thumbnail to the
  // main thread.
  ViewController* s = screen();
  const auto& controller = s ? s->cameraController() : nullptr;
  const auto& camera = controller ? controller->videoCamera() : nullptr;
  // With no camera or no photo output there is nothing in flight, so the wait succeeds.
  if (!camera || !camera->photoOutput()) return true;
  auto output = camera->photoOutput();
  // Returns false when the still image is still being captured after kCaptureTimeout.
  const bool done = platform::RunLoop::main().runUntil(
      [&] { return !output->isCapturingStillImage(); }, kCaptureTimeout);
  platform::RunLoop::main().drain();
  return done;
}

std::string ScriptRunner::stateJSON() const {
  ViewController* s = screen();
  nlohmann::json state;
  platform::ViewController* top = topScreen();
  // An empty string when no screen is on top.
  state["screen"] = top ? top->typeName() : "";
  state["title"] = top ? top->title() : "";
  if (auto* gallery = dynamic_cast<GalleryViewController*>(top)) {
    state["items"] = gallery->galleryItems().size();
    state["selecting"] = gallery->isSelecting();
    std::vector<int> chosen;
    for (const platform::IndexPath& ip : gallery->selectedIndexes()) chosen.push_back(ip.item);
    state["selectedItems"] = chosen;
  } else if (auto* preview = dynamic_cast<PreviewViewController*>(top)) {
    // The preview's shown title replaces the screen's title when its label exists.
    if (preview->navTitle) state["title"] = preview->navTitle->text();
    state["items"] = preview->galleryItems().size();
    state["page"] = preview->currentIndex();
  } else if (auto* alert = dynamic_cast<platform::AlertController*>(top)) {
    state["message"] = alert->message();
    std::vector<std::string> actions;
    for (const auto& action : alert->actions()) actions.push_back(action->title());
    state["actions"] = actions;
  } else if (auto* mail = dynamic_cast<platform::MailComposer*>(top)) {
    state["to"] = mail->toRecipients();
    state["subject"] = mail->subject();
    state["editing"] = mail->toField() && mail->toField()->isEditing();
  } else if (top == s) {
    // On the camera screen, items counts the cached media paths.
    state["items"] = AppDelegate::shared().allAssetPathsCache().size();
  }
  // Without the camera screen only the top screen's fields are reported.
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
  // A missing slider reports null, not a default value.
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
  if (SettingsViewController* settings = s->settingsScreen()) {
    const bool help = settings->howToUseView && !settings->howToUseView->isHidden();
    state["settingsPanel"] = help ? "help" : "main";
  } else {
    state["settingsPanel"] = nullptr;
  }
  // True when the thumbnail view exists and shows an image.
  state["thumbnail"] = s->previewImageView && s->previewImageView->image();
  state["media"] = AppDelegate::shared().allAssetPathsCache().size();
  return state.dump();
}

int runScriptFile(const std::string& path, std::ostream& out, std::ostream& err) {
  const ScriptRunner::Script script = ScriptRunner::parseFile(path);
  if (script.error) {
    err << "umbrix: " << path << ": " << script.error->description() << std::endl;
    // Status 2: the script could not be read or had a slip, and nothing ran.
    return 2;
  }
  ScriptRunner runner(out);
  const auto error = runner.run(script.steps);
  // The photo library may still be mirroring the last capture and recording it in the user
  // defaults: let it finish before the process ends.
  platform::PhotoLibrary::sharedPhotoLibrary().queue().sync([] {});
  platform::RunLoop::main().drain();
  if (error) {
    err << "umbrix: " << path << ": " << error->description() << std::endl;
    // Status 1: a step failed; the steps before it ran.
    return 1;
  }
  // Stopped before its end, the script did not do what it says: that is no success.
  if (const int signal = platform::stopSignal()) {
    err << "umbrix: " << path << ": stopped by signal " << signal;
    if (runner.stoppedAtLine() > 0) err << " during line " << runner.stoppedAtLine();
    err << "; no step after that ran" << std::endl;
    return 128 + signal;
  }
  return 0;
}

}  // namespace umbrix
