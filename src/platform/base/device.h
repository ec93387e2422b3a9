#pragma once
// What the application knows of the device it runs as: chosen once at start-up from a profile.

#include <string>
#include <vector>

#include "platform/base/geometry.h"

namespace platform {

enum class InterfaceIdiom { Unspecified = -1, Phone = 0, Pad = 1 };

// Physical orientation of the device, numbered as the application's screens expect.
enum class DeviceOrientation {
  Unknown = 0,
  Portrait = 1,
  PortraitUpsideDown = 2,
  LandscapeLeft = 3,
  LandscapeRight = 4,
  FaceUp = 5,
  FaceDown = 6,
};

struct DeviceProfile {
  std::string name;
  InterfaceIdiom idiom;
  Size screenSize;  // points, portrait; a desktop's window is landscape
  double scale;
  // A desktop window: landscape, never turned, resized by the user, with layouts of its own
  // (falling back to the tablet's) and the camera's whole picture.
  bool desktop = false;
};

// The display a window opens on, in pixels (0 x 0 when none is known).
struct DisplayInfo {
  int width = 0;
  int height = 0;
};

class Device {
 public:
  static const std::vector<DeviceProfile>& profiles();
  static const DeviceProfile* profileNamed(const std::string& name);
  static const char* defaultProfileName() { return "iphone-8"; }
  static const char* desktopProfileName() { return "desktop"; }
  // The profile to run as when none is named: the desktop one on a landscape display at least
  // 1024 pixels wide, else the default phone (a portrait or small screen: a Linux phone).
  static const char* profileNameForDisplay(DisplayInfo display);
  // The desktop window's first size in points on a display: a 16:9 window two thirds as wide
  // as the display (1280 x 720 on 1920 x 1080), at least the smallest window (and so past a
  // display smaller than that, which the window system then fits).
  static Size desktopWindowSizeFor(DisplayInfo display);
  // The smallest desktop window its layouts are made for.
  static Size desktopMinimumWindowSize() { return {960, 600}; }

  // Applies a profile; false for an unknown name (nothing changes then).
  static bool configure(const std::string& profileName);
  static const DeviceProfile& profile();

  static InterfaceIdiom userInterfaceIdiom();
  static bool isPad() { return userInterfaceIdiom() == InterfaceIdiom::Pad; }
  // A desktop window (which is a pad in every other respect: drawer, settings sheet, controls).
  static bool isDesktop();
  // The suffix of the profile's own layouts: "~iPhone", "~iPad" or "~Desktop".
  static const char* layoutSuffix();
  // The desktop window's size in points, as the user resized it; ignored (false) by the other
  // profiles, whose screens keep their size, and for sizes below desktopMinimumWindowSize().
  static bool setWindowSize(Size points);
  // Main screen bounds in points (x = y = 0) and its scale factor.
  static Size mainScreenSize();
  static double mainScreenScale();
  // The layouts' screen scale factor: |min(width, height)| / 320.
  static double screenScaleFactor();

  static DeviceOrientation orientation();
  static void setOrientation(DeviceOrientation orientation);

  static std::string machineIdentifier();
  static void setMachineIdentifier(const std::string& identifier);
};

}  // namespace platform
