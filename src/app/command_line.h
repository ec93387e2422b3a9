#pragma once
// The program's command line.

#include <optional>
#include <string>
#include <vector>

#include "denoise/noise_reduction.h"
#include "platform/av/capture/simulated_sensor.h"
#include "platform/base/device.h"
#include "platform/base/result.h"

namespace umbrix {

struct CommandLine {
  bool help = false;
  bool version = false;
  std::optional<std::string> home;  // --home DIR
  // --device NAME; none: chosen by profileToRun (the display's shape and size).
  std::optional<std::string> device;
  std::optional<platform::Size> windowSize;  // --window-size WxH (the desktop profile's points)
  bool headless = false;                     // --headless
  bool verbose = false;                      // --verbose: diagnostic log lines too
  std::optional<std::string> screenshot;     // --screenshot FILE
  std::optional<std::string> script;         // --script FILE
  std::optional<std::string> photoLibrary;   // --photo-library DIR
  std::optional<std::string> photoAccess;    // --photo-access allow|deny
  std::optional<unsigned long long> seed;    // --seed N
  std::optional<double> sceneLight;          // --scene-light FACTOR
  // --sensor-noise on|off, --scene-still, --shake PX, --scene-motion
  platform::SimulationOptions simulation;
  std::optional<denoise::NoiseReductionMode> noiseReduction;  // --noise-reduction auto|off
  std::optional<std::string> mode;                            // --mode NORM|HIGH|MAX
  bool night = false;              // --night: 'capture photo' merges a burst
  std::optional<int> nightFrames;  // --frames N: the burst's frame count, forced
  std::optional<double> seconds;   // --seconds N
  // --camera auto|simulated|DEVICE|file:PATH|pipeline:DESCRIPTION (none: auto)
  std::optional<std::string> camera;
  // --microphone auto|simulated|none|DEVICE|pipeline:DESCRIPTION (none: auto)
  std::optional<std::string> microphone;
  std::optional<std::string> launchUrl;  // a positional umbrix-korvane:// URL
  std::vector<std::string> command;      // capture photo | capture video | library | devices
};

// The options, or an error of domain "command line" (code EINVAL) saying what is wrong.
platform::Result<CommandLine> parseCommandLine(const std::vector<std::string>& arguments);
std::string usageText();

// The device profile to run as: the one named, else the desktop one when a window size is
// asked for, else the one that fits the display (`display`: none headless or without one).
std::string profileToRun(const CommandLine& options, std::optional<platform::DisplayInfo> display);

}  // namespace umbrix
