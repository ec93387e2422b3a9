#pragma once
// Running the launched application: headless (optionally writing a screenshot) or in an SDL2
// desktop window, both driven by the main run loop.

#include <functional>
#include <optional>
#include <string>

#include "platform/ui/application.h"

namespace platform {

struct HostOptions {
  std::string title = "Umbrix Camera";
  // Headless: render the screen into this PNG and return.
  std::optional<std::string> screenshot;
  // Real time to let the run loop settle (launch animations) before the screenshot.
  double settleSeconds = 0.5;
  // Headless screenshot: after settling, waits (real time, at most readyTimeoutSeconds) until
  // this says the screen shows what it should (the camera's first picture); without it the
  // screenshot is taken after settling. When the wait runs out the screenshot is still written
  // and the run fails with a message saying what never came.
  std::function<bool()> contentReady;
  std::string contentReadyDescription = "the screen's content";
  // Long enough for a camera on a machine busy with other work; a camera that never delivers
  // still ends the run.
  double readyTimeoutSeconds = 60;
  // Used when the application has not launched yet: the hosts then launch it themselves
  // (the installed root screen, else the "Main" layout, else the "Demo" layout).
  LaunchOptions launch;
  // The process's exit status once the application has ended (0 when not given); used when the
  // display goes away and the window host has to end the process itself.
  std::function<int()> exitStatus;
  // A desktop window: sized to the display unless the user named a size already.
  bool fitDesktopWindowToDisplay = true;
};

// The size of the display a window would open on, in pixels; none without a display (or when
// the window system cannot say).
std::optional<DisplayInfo> primaryDisplay();

// Typical use from the process entry:
//   platform::Device::configure(profile);
//   platform::Application::shared().setRootViewController(screen);  // optional
//   platform::HostOptions host;
//   host.screenshot = screenshotPath;                                // headless only
//   return headless ? platform::runHeadless(host) : platform::runWindow(host);

// Headless: with a screenshot path, settles, waits for the content, writes the PNG and
// returns 0 (1 when it could not be written or the content never came); without one, serves the run
// loop until SIGINT/SIGTERM.
int runHeadless(const HostOptions& options);

// The desktop window: the application's name as title, its icon, mouse and touch as touches,
// Ctrl+Q, closing the window, SIGINT or SIGTERM quits, Ctrl+Left/Right/Up/Down turn the
// simulated device. A window destroyed from outside quits like a closed one; a display that
// goes away ends the application as well, and the process with options.exitStatus.
// Returns the process exit status (1 when no window could be opened).
int runWindow(const HostOptions& options);

}  // namespace platform
