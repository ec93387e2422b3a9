#pragma once
// What the camera screen asks of the application it is shown in: the captures it has, the launch
// request taken from a URL, and where the allowed orientations go. The application lives above
// the screens, so the screen asks through this interface and a process-wide pointer that the
// application's delegate sets.
//
// Main thread only, as the screen is.

#include <optional>
#include <string>

#include "platform/ui/ui_types.h"

namespace umbrix {

class CameraScreenApp {
 public:
  virtual ~CameraScreenApp() = default;
  // The newest capture in the gallery's order (the one the thumbnail shows and a tap opens);
  // none when there is none.
  virtual std::optional<std::string> newestCapture() const = 0;
  // Whether there is any capture to browse.
  virtual bool hasCaptures() const = 0;
  // The pending launch request ("photo", "video", "selfie"); empty when nothing is pending.
  virtual std::string launchRequest() const = 0;
  // The request has been carried out.
  virtual void clearLaunchRequest() = 0;
  // The orientations the application allows while the screen is shown.
  virtual void setAllowedOrientations(platform::InterfaceOrientationMask mask) = 0;

  // The process's application (the shared application delegate). Before one is set: no
  // captures, no launch request, and the orientations are not kept anywhere.
  static CameraScreenApp& shared();
  static void setShared(CameraScreenApp* app);
};

}  // namespace umbrix
