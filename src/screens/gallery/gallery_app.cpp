/*
 * Keeps the process's gallery application in an atomic pointer and hands out an empty, do-nothing
 * application until one is set, so screens can always call through a reference.
 */
#include "screens/gallery/gallery_app.h"

#include <atomic>

namespace umbrix {

namespace {

// A screen shown without an application.
class NoApp : public GalleryApp {
 public:
  void reloadCaptures() override {}
  std::vector<std::string> captures() const override { return {}; }
  void setAllowedOrientations(platform::InterfaceOrientationMask) override {}
};

std::atomic<GalleryApp*> gShared{nullptr};

}  // namespace

GalleryApp& GalleryApp::shared() {
  if (GalleryApp* app = gShared.load(std::memory_order_acquire)) return *app;
  // Built on first use; it lists no captures and ignores orientations.
  static NoApp none;
  return none;
}

void GalleryApp::setShared(GalleryApp* app) {
  gShared.store(app, std::memory_order_release);
}

}  // namespace umbrix
