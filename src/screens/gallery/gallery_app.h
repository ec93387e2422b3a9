#pragma once
// What the gallery screens ask of the application they are shown in: the captures, listed again
// when a screen comes up, and where the allowed orientations go. The application lives above the
// screens, so they ask through this interface; by default the one the application's delegate
// sets for the process.
//
// Main thread only, as the screens are.

#include <string>
#include <vector>

#include "platform/ui/ui_types.h"

namespace umbrix {

class GalleryApp {
 public:
  virtual ~GalleryApp() = default;
  // Lists the captures again: the media library may have changed since the last listing.
  virtual void reloadCaptures() = 0;
  // The captures as last listed (newest first) and saved since (a copy).
  virtual std::vector<std::string> captures() const = 0;
  // The orientations the application allows while the screen is shown.
  virtual void setAllowedOrientations(platform::InterfaceOrientationMask mask) = 0;

  // The process's application (the shared application delegate). Before one is set: no
  // captures, and the orientations are not kept anywhere.
  static GalleryApp& shared();
  static void setShared(GalleryApp* app);
};

}  // namespace umbrix
