#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/command_line.h"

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
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (!options.headless && !(display && *display) && !(wayland && *wayland)) {
    std::fprintf(stderr,
                 "umbrix: no display found. Run with --headless --screenshot FILE.png to render "
                 "the screen into a picture, or see --help.\n");
    return 0;
  }
  std::fprintf(stderr, "umbrix: the camera screen is not built yet; see --help.\n");
  return 0;
}
