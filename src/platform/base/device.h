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
  Size screenSize;  // points, portrait
  double scale;
};

class Device {
 public:
  static const std::vector<DeviceProfile>& profiles();
  static const DeviceProfile* profileNamed(const std::string& name);
  static const char* defaultProfileName() { return "iphone-8"; }

  // Applies a profile; false for an unknown name (nothing changes then).
  static bool configure(const std::string& profileName);
  static const DeviceProfile& profile();

  static InterfaceIdiom userInterfaceIdiom();
  static bool isPad() { return userInterfaceIdiom() == InterfaceIdiom::Pad; }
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
