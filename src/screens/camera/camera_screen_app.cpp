/*
 * Gives the camera screen its application through an atomic pointer, falling back to an empty
 * NoApp until setShared stores one.
 */
#include "screens/camera/camera_screen_app.h"

#include <atomic>

namespace umbrix {

namespace {

// A screen shown without an application.
class NoApp : public CameraScreenApp {
 public:
  std::optional<std::string> newestCapture() const override { return std::nullopt; }
  bool hasCaptures() const override { return false; }
  std::string launchRequest() const override { return {}; }
  void clearLaunchRequest() override {}
  void setAllowedOrientations(platform::InterfaceOrientationMask) override {}
};

std::atomic<CameraScreenApp*> gShared{nullptr};

}  // namespace

CameraScreenApp& CameraScreenApp::shared() {
  // Acquire pairs with setShared's release, so the app is seen as it was when stored.
  if (CameraScreenApp* app = gShared.load(std::memory_order_acquire)) return *app;
  // Built on first fallback and kept for the process; setShared(nullptr) returns callers to it.
  static NoApp none;
  return none;
}

void CameraScreenApp::setShared(CameraScreenApp* app) {
  gShared.store(app, std::memory_order_release);
}

}  // namespace umbrix
