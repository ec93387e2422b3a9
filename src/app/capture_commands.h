#pragma once
// The commands that work without a display:
//   umbrix capture photo [--mode NORM|HIGH|MAX]   takes a photo
//   umbrix capture video [--seconds S]            records S seconds (5 unless given)
//   umbrix library                                lists the media library, newest first
//   umbrix devices                                lists the cameras and microphones
// Both capture commands file the capture in the media library of --home (with its thumbnail),
// mirror it into the photo library of --photo-library (the access question is answered by
// --photo-access allow|deny; without it access is refused) and print the saved file's name.
// --camera and --microphone choose the devices, --scene-light and --seed set up the simulated
// camera. A camera that stops during a recording ends it early; what was recorded is saved.
// SIGINT or SIGTERM during a recording ends it early too, and it is filed as usual; before the
// capture began it ends the command.
//
// Every command first files the recordings that earlier runs left unfinished (a crash, a kill)
// and says so on standard error, as the application's launch does.
//
// Each returns the process's exit status: 0 when the capture was saved (a refused photo-library
// copy is reported on standard error but still 0), 1 when nothing could be saved.

#include <optional>
#include <string>

#include "app/command_line.h"
#include "platform/base/result.h"

namespace umbrix {

int runCaptureCommand(const CommandLine& options);
int runLibraryCommand(const CommandLine& options);
int runDevicesCommand(const CommandLine& options);

// Sets up the simulated camera and chooses the camera and microphone as the options say, for
// every way the program runs. An error names the choice that cannot be used.
platform::Result<void> setUpCaptureDevices(const CommandLine& options);

}  // namespace umbrix
