/*
 * Holds the process-wide device state (chosen profile, orientation, desktop window size, machine
 * identifier) in statics behind one mutex, with orientation kept atomic. configure picks an entry
 * from a fixed profile table and drops the window size; profile() falls back to the default phone
 * when nothing was configured, and every screen query reads through it.
 */
#include "platform/base/device.h"

#include <sys/utsname.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>

namespace platform {

namespace {
std::mutex gMutex;
const DeviceProfile* gProfile = nullptr;
std::atomic<int> gOrientation{static_cast<int>(DeviceOrientation::Portrait)};
std::string gMachine;
// The desktop window's current size; none until it is set (the profile's own size then).
std::optional<Size> gWindowSize;
}  // namespace

// A function-local static built once whose elements never move, so the pointers profileNamed
// returns and gProfile holds stay valid.
const std::vector<DeviceProfile>& Device::profiles() {
  static const std::vector<DeviceProfile> all = {
      {"iphone-se", InterfaceIdiom::Phone, {320, 568}, 2},
      {"iphone-8", InterfaceIdiom::Phone, {375, 667}, 2},
      {"iphone-x", InterfaceIdiom::Phone, {375, 812}, 3},
      {"iphone-xr", InterfaceIdiom::Phone, {414, 896}, 2},
      {"ipad", InterfaceIdiom::Pad, {768, 1024}, 2},
      {"desktop", InterfaceIdiom::Pad, {1280, 720}, 1, true},
  };
  return all;
}

const DeviceProfile* Device::profileNamed(const std::string& name) {
  for (const auto& profile : profiles())
    if (profile.name == name) return &profile;
  return nullptr;
}

bool Device::configure(const std::string& profileName) {
  const DeviceProfile* found = profileNamed(profileName);
  if (!found) return false;
  std::lock_guard lock(gMutex);
  // A laptop's camera looks out of a landscape screen: the device stands as one held in
  // landscape, and a phone or tablet profile that follows it starts upright again.
  if (found->desktop)
    gOrientation.store(static_cast<int>(DeviceOrientation::LandscapeLeft));
  else if (gProfile && gProfile->desktop)
    gOrientation.store(static_cast<int>(DeviceOrientation::Portrait));
  gProfile = found;
  // A new profile forgets the size set for the previous desktop window, so mainScreenSize returns
  // the new profile's own size.
  gWindowSize.reset();
  return true;
}

const char* Device::profileNameForDisplay(DisplayInfo display) {
  const bool landscape = display.width > display.height;
  return landscape && display.width >= 1024 ? desktopProfileName() : defaultProfileName();
}

Size Device::desktopWindowSizeFor(DisplayInfo display) {
  const Size standard = profileNamed(desktopProfileName())->screenSize;
  if (display.width <= 0 || display.height <= 0) return standard;
  const Size least = desktopMinimumWindowSize();
  double width = std::round(display.width * 2.0 / 3.0);
  double height = std::round(width * 9 / 16);
  // A display less wide than 16:9: two thirds of its height instead.
  if (height > display.height * 2.0 / 3.0) {
    height = std::round(display.height * 2.0 / 3.0);
    width = std::round(height * 16 / 9);
  }
  // Each side is raised to its minimum on its own, so the result may not be 16:9: 1024 x 768 gives
  // 683 x 384, returned as 960 x 600.
  return {std::max(least.width, width), std::max(least.height, height)};
}

bool Device::isDesktop() {
  return profile().desktop;
}

const char* Device::layoutSuffix() {
  const DeviceProfile& p = profile();
  if (p.desktop) return "~Desktop";
  return p.idiom == InterfaceIdiom::Pad ? "~iPad" : "~iPhone";
}

bool Device::setWindowSize(Size points) {
  const Size least = desktopMinimumWindowSize();
  // The comparisons are negated so that a NaN width or height fails them and is rejected.
  if (!profile().desktop || !(points.width >= least.width) || !(points.height >= least.height) ||
      !std::isfinite(points.width) || !std::isfinite(points.height))
    return false;
  std::lock_guard lock(gMutex);
  gWindowSize = Size{std::round(points.width), std::round(points.height)};
  return true;
}

const DeviceProfile& Device::profile() {
  std::lock_guard lock(gMutex);
  // The first query made without configure settles on the phone profile, which a later configure
  // can still replace.
  if (!gProfile) gProfile = profileNamed(defaultProfileName());
  return *gProfile;
}

InterfaceIdiom Device::userInterfaceIdiom() {
  return profile().idiom;
}
Size Device::mainScreenSize() {
  const DeviceProfile& p = profile();
  // Locked only after profile() returns, since profile() takes the same non-recursive mutex.
  std::lock_guard lock(gMutex);
  return p.desktop && gWindowSize ? *gWindowSize : p.screenSize;
}
double Device::mainScreenScale() {
  return profile().scale;
}

double Device::screenScaleFactor() {
  // The profile's own screen: a resized desktop window keeps its controls' sizes.
  Size size = profile().screenSize;
  // iphone-8 (375 x 667) gives 375 / 320 = 1.171875; the desktop profile (1280 x 720) gives 2.25.
  return std::fabs(std::min(size.width, size.height)) / 320.0;
}

DeviceOrientation Device::orientation() {
  return static_cast<DeviceOrientation>(gOrientation.load());
}

void Device::setOrientation(DeviceOrientation orientation) {
  gOrientation.store(static_cast<int>(orientation));
}

std::string Device::machineIdentifier() {
  std::lock_guard lock(gMutex);
  // Queried from uname once and cached; a value from setMachineIdentifier is kept unless it is
  // empty, which makes the next call query again.
  if (gMachine.empty()) {
    utsname info{};
    gMachine = uname(&info) == 0 ? info.machine : "unknown";
  }
  return gMachine;
}

void Device::setMachineIdentifier(const std::string& identifier) {
  std::lock_guard lock(gMutex);
  gMachine = identifier;
}

}  // namespace platform
