/*
 * Turns the program's words into a CommandLine and checks them, returning an error of domain
 * "command line" for the first thing that fails. parseCommandLine walks the words once. Flags set
 * fields, value options take the next word and check its form, and any other "--" word is refused.
 * Words that look like URLs must pass launchURLProblem, and the remaining words form the command.
 * After the walk it checks combinations: a known command, --frames only with --night, --night only
 * for 'capture photo', and --window-size only for a desktop profile. profileToRun then picks the
 * device profile from those options and the display, and usageText is the text main prints for
 * --help and after a parse error.
 */
#include "app/command_line.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "app/launch_url.h"
#include "platform/base/device.h"

namespace umbrix {

namespace {
// A finite number written out in full; inf, nan and numbers past the double range are none.
bool parseDouble(const std::string& text, double& out) {
  // strtod skips leading whitespace, so " 2" is accepted, while "2x" leaves end on 'x' and is
  // refused. The empty check matters because on "" strtod parses nothing and end already sits on
  // the terminating '\0'.
  char* end = nullptr;
  // strtod only sets errno on a range error, so a stale ERANGE from earlier code would otherwise
  // refuse a good number.
  errno = 0;
  out = std::strtod(text.c_str(), &end);
  // isfinite refuses "inf" and "nan", which strtod parses without setting errno.
  return !text.empty() && end && *end == '\0' && errno != ERANGE && std::isfinite(out);
}

// A recording shorter than a few frames holds no picture, and the run loop's timers cannot wait
// past a day.
constexpr double kShortestRecording = 0.1;
// 24 * 60 * 60 = 86400, the upper bound named in the --seconds message.
constexpr double kLongestRecording = 24 * 60 * 60;
// Past this a window's picture no longer fits in memory comfortably.
constexpr unsigned kLargestWindow = 8192;
}  // namespace

// The first failure ends the parse, so later words are not examined; a word given twice keeps its
// last value.
platform::Result<CommandLine> parseCommandLine(const std::vector<std::string>& arguments) {
  CommandLine options;
  auto fail = [](std::string message) {
    return platform::Error{"command line", EINVAL, std::move(message)};
  };
  // i is also advanced by value(), so an option's value is never looked at again as a word of its
  // own.
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& arg = arguments[i];
    // The next word is taken whatever it looks like, so "--home --verbose" sets home to
    // "--verbose". It returns false only when the option is the last word, e.g. ["--seconds"]
    // gives "--seconds needs a value".
    auto value = [&](std::string& out) {
      if (i + 1 >= arguments.size()) return false;
      out = arguments[++i];
      return true;
    };
    std::string text;
    if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--version") {
      options.version = true;
    } else if (arg == "--verbose") {
      options.verbose = true;
    } else if (arg == "--headless") {
      options.headless = true;
    } else if (arg == "--scene-still") {
      options.simulation.pan = false;
    } else if (arg == "--scene-motion") {
      options.simulation.movingObject = true;
    } else if (arg == "--night") {
      options.night = true;
    } else if (arg == "--home" || arg == "--device" || arg == "--screenshot" || arg == "--script" ||
               arg == "--photo-library" || arg == "--photo-access" || arg == "--seed" ||
               arg == "--scene-light" || arg == "--mode" || arg == "--seconds" ||
               arg == "--camera" || arg == "--microphone" || arg == "--sensor-noise" ||
               arg == "--shake" || arg == "--noise-reduction" || arg == "--frames" ||
               arg == "--window-size") {
      if (!value(text)) return fail(arg + " needs a value");
      // An empty folder or file name would quietly mean the default or the working folder.
      if (text.empty() && (arg == "--home" || arg == "--screenshot" || arg == "--script" ||
                           arg == "--photo-library"))
        return fail(arg + " needs a non-empty value");
      if (arg == "--home") {
        options.home = text;
      } else if (arg == "--device") {
        if (!platform::Device::profileNamed(text))
          return fail("unknown device '" + text +
                      "' (iphone-se, iphone-8, iphone-x, iphone-xr, ipad, desktop)");
        options.device = text;
      } else if (arg == "--window-size") {
        const platform::Size least = platform::Device::desktopMinimumWindowSize();
        unsigned width = 0, height = 0;
        char tail = 0;
        // The trailing %c makes sscanf return 3 when anything follows the height: "1280x720" gives
        // 2 and passes, "1280x720p" gives 3 and "1280" gives 1, both refused. A negative width
        // wraps to a huge unsigned value and fails the kLargestWindow bound.
        if (std::sscanf(text.c_str(), "%ux%u%c", &width, &height, &tail) != 2 ||
            width < least.width || height < least.height || width > kLargestWindow ||
            height > kLargestWindow)
          return fail("--window-size takes WIDTHxHEIGHT in points, from 960x600 to 8192x8192");
        // The size is kept in points as doubles, the form platform::Size takes.
        options.windowSize = platform::Size{double(width), double(height)};
      } else if (arg == "--screenshot") {
        options.screenshot = text;
      } else if (arg == "--script") {
        options.script = text;
      } else if (arg == "--photo-library") {
        options.photoLibrary = text;
      } else if (arg == "--photo-access") {
        if (text != "allow" && text != "deny") return fail("--photo-access takes allow or deny");
        options.photoAccess = text;
      } else if (arg == "--seed") {
        char* end = nullptr;
        unsigned long long seed = std::strtoull(text.c_str(), &end, 10);
        // strtoull leaves end on '\0' for an empty string, so emptiness is tested separately;
        // "12a" stops at 'a' and is refused.
        if (text.empty() || *end != '\0') return fail("--seed takes a whole number");
        options.seed = seed;
      } else if (arg == "--scene-light") {
        double light;
        // parseDouble has already ruled out non-numbers and infinities; this adds the sign, so 0
        // and -1 are refused and 0.5 dims.
        if (!parseDouble(text, light) || light <= 0)
          return fail("--scene-light takes a positive number");
        options.sceneLight = light;
      } else if (arg == "--sensor-noise") {
        if (text != "on" && text != "off") return fail("--sensor-noise takes on or off");
        options.simulation.noise = text == "on";
      } else if (arg == "--shake") {
        double pixels;
        // Both ends are inclusive, so 0 (no shake) and 64 are accepted.
        if (!parseDouble(text, pixels) || pixels < 0 || pixels > 64)
          return fail("--shake takes a number of pixels from 0 to 64");
        options.simulation.shakePixels = pixels;
      } else if (arg == "--noise-reduction") {
        // The name lookup yields an empty optional for an unknown name, and that emptiness is the
        // error test.
        options.noiseReduction = denoise::noiseReductionModeNamed(text);
        if (!options.noiseReduction) return fail("--noise-reduction takes auto or off");
      } else if (arg == "--frames") {
        char* end = nullptr;
        const long frames = std::strtol(text.c_str(), &end, 10);
        // "3" passes; "0", "16" and "3.5" are refused ('.' is left in end).
        if (text.empty() || *end != '\0' || frames < 1 || frames > 15)
          return fail("--frames takes a whole number of frames from 1 to 15");
        options.nightFrames = int(frames);
      } else if (arg == "--mode") {
        // The comparison is case-sensitive, so "norm" is refused.
        if (text != "NORM" && text != "HIGH" && text != "MAX")
          return fail("--mode takes NORM, HIGH or MAX");
        options.mode = text;
      } else if (arg == "--camera" || arg == "--microphone") {
        // Whether the device exists is known only once it is looked for; the form is checked
        // here.
        const bool camera = arg == "--camera";
        // rfind(prefix, 0) == 0 is a prefix test. "file:/a.mp4" is accepted for --camera but
        // refused for --microphone, and "none" is accepted only for --microphone. Bare "file:" or
        // "pipeline:" with nothing after is refused for both.
        if (text.empty() || text == "pipeline:" || text == "file:" || (camera && text == "none") ||
            (!camera && text.rfind("file:", 0) == 0))
          return fail(arg + (camera ? " takes auto, simulated, a camera's id, file:PATH or "
                                      "pipeline:DESCRIPTION"
                                    : " takes auto, simulated, none, a microphone's id or "
                                      "pipeline:DESCRIPTION"));
        (camera ? options.camera : options.microphone) = text;
      } else if (arg == "--seconds") {
        double seconds;
        // Both bounds are inclusive: 0.1 and 86400 pass, 0.05 does not.
        if (!parseDouble(text, seconds) || seconds < kShortestRecording ||
            seconds > kLongestRecording)
          return fail("--seconds takes a positive number of seconds from 0.1 to 86400");
        options.seconds = seconds;
      }
    } else if (arg.rfind("--", 0) == 0) {
      return fail("unknown option " + arg);
    } else if (looksLikeURL(arg)) {
      // Only URLs of the launch scheme naming a known request get past here; any other URL-shaped
      // word ends the parse with the reason.
      if (auto problem = launchURLProblem(arg)) return fail(*problem);
      options.launchUrl = arg;
    } else {
      // Plain words, and single-dash words other than "-h", collect here and are judged as a whole
      // below. For example ["-v"] becomes "unknown command '-v'".
      options.command.push_back(arg);
    }
  }
  if (!options.command.empty()) {
    const auto& c = options.command;
    // The words must match exactly. ["library", "x"] has two words and is refused, and the message
    // names c[0], giving "unknown command 'library'".
    const bool known =
        (c.size() == 2 && c[0] == "capture" && (c[1] == "photo" || c[1] == "video")) ||
        (c.size() == 1 && (c[0] == "library" || c[0] == "devices"));
    if (!known) return fail("unknown command '" + c[0] + "'");
  }
  // photo is true only for 'capture photo'; with no command, or any other, --night is refused
  // below.
  const bool photo = options.command.size() == 2 && options.command[1] == "photo";
  // This is checked before --night's own rule, so "--frames 3" alone reports the missing --night.
  if (options.nightFrames && !options.night) return fail("--frames goes with --night");
  if (options.night && !photo) return fail("--night is for 'capture photo'");
  if (options.windowSize && options.device &&
      !platform::Device::profileNamed(*options.device)->desktop)
    return fail("--window-size is for the desktop profile, not " + *options.device);
  return options;
}

// --device wins over --window-size, which wins over the display. Example: --window-size 1280x720
// with no --device gives the desktop profile even on a portrait display.
std::string profileToRun(const CommandLine& options, std::optional<platform::DisplayInfo> display) {
  if (options.device) return *options.device;
  if (options.windowSize) return platform::Device::desktopProfileName();
  // Without a display, a default DisplayInfo is handed to the same lookup, so the choice still
  // comes from profileNameForDisplay.
  return platform::Device::profileNameForDisplay(display.value_or(platform::DisplayInfo{}));
}

std::string usageText() {
  return R"(Usage: umbrix [OPTIONS] [URL]
       umbrix capture photo|video [OPTIONS]
       umbrix library [OPTIONS]
       umbrix devices

Umbrix Camera: a low-light camera with a live filtered picture, photos, videos and a gallery.
Without a command it opens the camera in a window; with --headless it renders without one.

Options:
  --home DIR            the application's home folder (default: $UMBRIX_HOME, else
                        $XDG_DATA_HOME/umbrix, else ~/.local/share/umbrix)
  --device NAME         device profile: iphone-se, iphone-8, iphone-x, iphone-xr, ipad, or
                        desktop (a landscape window showing the camera's whole picture).
                        Default: desktop in a window on a landscape display at least 1024
                        pixels wide, else iphone-8 (also headless and for the commands)
  --window-size WxH     the desktop window's size in points (default: two thirds of the
                        display, 1280x720 on 1920x1080; headless 1280x720)
  --headless            run without a window
  --screenshot FILE     render the screen into a PNG file once the first camera frame is
                        shown, and exit
  --script FILE         run a headless script (see README)
  --photo-library DIR   keep photo and video copies together in DIR (default: the Pictures and
                        Videos folders, each under "Umbrix Camera")
  --photo-access allow|deny
                        answer to the photo library's access question on the command line
  --camera auto|simulated|DEVICE|file:PATH|pipeline:DESCRIPTION
                        the camera: the first real one (auto, the default; else the
                        simulated one), a device from 'umbrix devices', a movie played in a
                        loop, or a GStreamer source description
  --microphone auto|simulated|none|DEVICE|pipeline:DESCRIPTION
                        the microphone: the first real one (auto; a movie camera's own sound;
                        else the simulated one), none, a device, or a GStreamer description
  --seed N              make the simulated camera repeatable
  --scene-light FACTOR  brighten (>1) or dim (<1) the simulated scene
  --sensor-noise on|off the simulated sensor's noise (off: the same frames without noise,
                        the ground truth of a measurement)
  --scene-still         stop the simulated scene's slow pan
  --shake PX            shake the simulated camera by about PX pixels a frame
  --scene-motion        send a textured box across the simulated room
  --noise-reduction auto|off
                        reduce the noise of the live picture and of videos over time (auto:
                        in HIGH and MAX or when the picture is noisy; off: never) for this
                        run, in place of the Settings choice
  --mode NORM|HIGH|MAX  amplification mode for 'capture'
  --night               'capture photo' takes a burst and merges it into one clean photo
  --frames N            the night burst's frame count (1 to 15; default: by light and motion)
  --seconds N           length of a 'capture video' recording
  --verbose             also log the diagnostic lines (exposure set, frames dropped, sizes);
                        UMBRIX_LOG=debug does the same
  --version             print the version
  --help                print this text
  URL                   a launch request such as umbrix-korvane://video

Keys in the window:
  Space, Enter          take a photo, or start and stop a recording
  Escape                go back, close the settings or the player, cancel an alert
  Left, Right           the previous or next item in the full-screen preview
  Delete                delete the item shown (after the usual confirmation)
  F11                   full screen on and off
  Ctrl+Q                quit
  Ctrl+Left, Ctrl+Right, Ctrl+Up, Ctrl+Down
                        turn the simulated device
  The mouse acts as a finger; its wheel scrolls the help and the gallery and turns the
  preview's pages. The window may be resized and maximised: a desktop window's screens are
  laid out again for its size, a phone's or tablet's screen is scaled to fit.
)";
}

}  // namespace umbrix
