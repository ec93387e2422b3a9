#pragma once
// The camera screen built from its layout as the root of a navigation stack in a window, over
// a camera controller of its own on the simulated camera, driven on the test clock.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/app_delegate.h"
#include "camera/camera_controller.h"
#include "pipeline/vizel_context.h"
#include "platform/av/capture/capture_device.h"
#include "platform/base/device.h"
#include "platform/base/notification_center.h"
#include "platform/ui/application.h"
#include "platform/ui/layout.h"
#include "platform/ui/window.h"
#include "screens/camera/view_controller.h"
#include "test_support.h"

namespace {

using namespace umbrix;
using platform::Color;
using platform::Device;
using platform::Rect;

constexpr std::int64_t kBack = 1;
constexpr std::int64_t kFront = 2;

// Makes the layouts build the camera screen over `camera` rather than the process-wide
// controller.
inline void registerCameraScreenOver(const std::shared_ptr<CameraController>& camera) {
  ViewController::registerLayoutClass();
  platform::Layout::registerControllerClass(
      "ViewController",
      platform::Layout::ControllerFactory{
          [camera] { return std::make_shared<ViewController>(camera); },
          [](platform::ViewController* c) -> void* { return static_cast<ViewController*>(c); },
          &platform::Bindings<ViewController>::shared()});
}

// The layout's initial scene (the navigation stack with the camera screen at its root) shown in
// a window of the device's screen size; nothing when the layout cannot be built.
struct ShownStack {
  std::shared_ptr<platform::NavigationController> navigation;
  std::shared_ptr<platform::Window> window;
};
inline ShownStack showInitialStack() {
  auto made = platform::Layout::instantiateInitialController("Main");
  EXPECT_TRUE(made) << made.error().message;
  ShownStack shown;
  shown.navigation = std::dynamic_pointer_cast<platform::NavigationController>(*made);
  if (!shown.navigation) return shown;
  shown.window = std::make_shared<platform::Window>(Rect{{0, 0}, Device::mainScreenSize()});
  shown.window->setRootViewController(shown.navigation);
  shown.window->makeKeyAndVisible();
  shown.window->layoutIfNeeded();
  return shown;
}

class CameraScreenTest : public testsupport::MainLoopTest {
 protected:
  // `smallSensors`: the built-in sensors at a quarter of their size, for tests that capture.
  explicit CameraScreenTest(const char* profile = "iphone-8", bool smallSensors = false) {
    Device::configure(profile);
    platform::SimulatedCameraSettings s;
    s.seed = 3;
    s.pacing = platform::FramePacing::OnDemand;
    if (smallSensors) {
      for (auto position :
           {platform::CaptureDevicePosition::Back, platform::CaptureDevicePosition::Front}) {
        auto sensor = platform::SimulatedCamera::defaultSensorTraits(position);
        for (auto& [preset, size] : sensor.presetSizes) size = {size.first / 4, size.second / 4};
        (position == platform::CaptureDevicePosition::Back ? s.backSensor : s.frontSensor) = sensor;
      }
    }
    platform::SimulatedCamera::configure(s);
    platform::Layout::setDirectory({});
    platform::Layout::clearCache();
    camera_ = std::make_shared<CameraController>();
    registerCameraScreenOver(camera_);
    app().setWidgetType("");
    app().setAllAssetPathsCache({});
  }
  ~CameraScreenTest() override {
    if (window_) window_->setRootViewController(nullptr);
    screen_.reset();
    navigation_.reset();
    window_.reset();
    app().setWidgetType("");
    app().setAllAssetPathsCache({});
    Device::configure(Device::defaultProfileName());
  }
  static AppDelegate& app() { return AppDelegate::shared(); }

  // The screen shown as the root of a navigation stack, through its first appearance.
  void show() {
    ShownStack shown = showInitialStack();
    navigation_ = shown.navigation;
    window_ = shown.window;
    ASSERT_TRUE(navigation_);
    ASSERT_EQ(navigation_->viewControllers().size(), 1u);
    screen_ = std::dynamic_pointer_cast<ViewController>(navigation_->viewControllers().front());
    ASSERT_TRUE(screen_);
    advance(0.5);
  }
  void activate(const std::string& request) {
    app().setWidgetType(request);
    platform::NotificationCenter::defaultCenter().post(
        platform::kApplicationDidBecomeActiveNotification);
  }
  void tap(platform::Control* control) {
    control->sendActions(platform::ControlEvent::TouchUpInside);
  }
  void slide(platform::Slider* slider, float value) {
    slider->setValue(value);
    slider->sendActions(platform::ControlEvent::ValueChanged);
  }
  std::int64_t position() const { return camera_->videoCamera()->cameraPosition(); }
  double exposure() const { return camera_->exposureFilter()->exposure(); }
  platform::AffineTransform zoom() const { return camera_->transformFilter()->affineTransform(); }

  std::shared_ptr<CameraController> camera_;
  std::shared_ptr<ViewController> screen_;
  std::shared_ptr<platform::NavigationController> navigation_;
  std::shared_ptr<platform::Window> window_;
};

}  // namespace
