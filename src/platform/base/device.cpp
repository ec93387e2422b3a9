#include "platform/base/device.h"

#include <sys/utsname.h>

#include <atomic>
#include <cmath>
#include <mutex>

namespace platform {

namespace {
std::mutex gMutex;
const DeviceProfile* gProfile = nullptr;
std::atomic<int> gOrientation{static_cast<int>(DeviceOrientation::Portrait)};
std::string gMachine;
}  // namespace

const std::vector<DeviceProfile>& Device::profiles() {
  static const std::vector<DeviceProfile> all = {
      {"iphone-se", InterfaceIdiom::Phone, {320, 568}, 2},
      {"iphone-8", InterfaceIdiom::Phone, {375, 667}, 2},
      {"iphone-x", InterfaceIdiom::Phone, {375, 812}, 3},
      {"iphone-xr", InterfaceIdiom::Phone, {414, 896}, 2},
      {"ipad", InterfaceIdiom::Pad, {768, 1024}, 2},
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
  gProfile = found;
  return true;
}

const DeviceProfile& Device::profile() {
  std::lock_guard lock(gMutex);
  if (!gProfile) gProfile = profileNamed(defaultProfileName());
  return *gProfile;
}

InterfaceIdiom Device::userInterfaceIdiom() {
  return profile().idiom;
}
Size Device::mainScreenSize() {
  return profile().screenSize;
}
double Device::mainScreenScale() {
  return profile().scale;
}

double Device::screenScaleFactor() {
  Size size = mainScreenSize();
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
