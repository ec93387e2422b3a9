#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/capture_commands.h"
#include "app/command_line.h"
#include "platform/base/device.h"
#include "platform/base/paths.h"
#include "platform/ui/application.h"
#include "platform/ui/demo.h"
#include "platform/ui/host.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  umbrix::ParseResult parsed = umbrix::parseCommandLine(arguments);
  if (!parsed.options) {
    std::fprintf(stderr, "umbrix: %s\n\n%s", parsed.error.c_str(), umbrix::usageText().c_str());
    return 2;
  }
  const umbrix::CommandLine& options = *parsed.options;
  if (options.help) {
    std::fputs(umbrix::usageText().c_str(), stdout);
    return 0;
  }
  if (options.version) {
    std::printf("umbrix %s\n", UMBRIX_VERSION);
    return 0;
  }
  // The commands that need no display.
  if (!options.command.empty()) {
    if (options.command.front() == "capture") return umbrix::runCaptureCommand(options);
    if (options.command.front() == "library") return umbrix::runLibraryCommand(options);
  }
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (!options.headless && !(display && *display) && !(wayland && *wayland)) {
    std::fprintf(stderr,
                 "umbrix: no display found. Without one, 'umbrix capture photo|video' takes a "
                 "capture with the simulated camera, 'umbrix library' lists the captures, and "
                 "--headless --screenshot FILE.png renders the screen into a picture; see "
                 "--help.\n");
    return 0;
  }
  if (!platform::Device::configure(options.device)) {
    std::fprintf(stderr, "umbrix: unknown device profile \"%s\"\n", options.device.c_str());
    return 2;
  }
  platform::Paths::setHome(platform::Paths::resolveHome(options.home));
  // Until the camera screen is in place the demonstration screen stands in for it.
  platform::Application::shared().setRootViewController(platform::DemoViewController::create());
  platform::HostOptions host;
  host.screenshot = options.screenshot;
  if (options.launchUrl) host.launch.url = *options.launchUrl;
  return options.headless ? platform::runHeadless(host) : platform::runWindow(host);
}
