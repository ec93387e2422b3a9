// The camera screen's layouts, built for each device with a screen that does nothing but hold
// the elements, arranged as at the first appearance, and drawn. Every element the screen works
// with is there, the visible controls stay on the screen and clear of each other, and the
// images they name exist. With UMBRIX_SCREENSHOT_DIR set, the drawings are written there.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/base/device.h"
#include "platform/image/image_resources.h"
#include "platform/ui/layout.h"
#include "platform/ui/render.h"
#include "platform/ui/window.h"
#include "screens/camera/camera_screen_base.h"
#include "screens/camera/drawer_view_controller.h"
#include "test_support.h"

namespace {

using platform::Device;
using platform::Rect;
using platform::View;

struct Profile {
  const char* name;
  bool landscape = false;
};

class CameraLayoutTest : public testsupport::MainLoopTest {
 protected:
  CameraLayoutTest() {
    platform::Layout::setDirectory({});
    platform::Layout::clearCache();
    CameraScreenBase::registerScreenClass<CameraScreenBase>();
  }
  ~CameraLayoutTest() override {
    Device::configure(Device::defaultProfileName());
    platform::clearImageNamedCache();
  }

  // Builds the screen for the device and arranges it as its first appearance does.
  std::shared_ptr<CameraScreenBase> build(const Profile& p) {
    EXPECT_TRUE(Device::configure(p.name));
    platform::clearImageNamedCache();
    auto made = platform::Layout::instantiateController("Main", "ViewController");
    EXPECT_TRUE(made) << (made.error ? made.error->description() : "");
    if (!made) return nullptr;
    auto screen = std::dynamic_pointer_cast<CameraScreenBase>(made.value);
    EXPECT_TRUE(screen);
    if (!screen) return nullptr;
    platform::Size size = Device::mainScreenSize();
    if (p.landscape) std::swap(size.width, size.height);
    window_ = std::make_shared<platform::Window>(Rect{{0, 0}, size});
    View* root = screen->view();
    root->setFrame(Rect{{0, 0}, size});
    if (!Device::isPad()) {
      screen->resizeViews();
      screen->scaleFontSizes(root);
    }
    window_->setRootViewController(screen);
    window_->makeKeyAndVisible();
    if (screen->amplificationSlider) screen->amplificationSlider->initView();
    screen->positionColorSlider();
    // The timer panel starts hidden, the amplifier panel in its place.
    if (screen->viewTimer && screen->viewAmplifier) {
      screen->viewTimer->setAlpha(0);
      Rect a = screen->viewAmplifier->frame();
      a.origin.y += screen->viewTimer->frame().height();
      screen->viewAmplifier->setFrame(a);
    }
    if (Device::isPad()) addDrawer(*screen);
    window_->layoutIfNeeded();
    return screen;
  }

  void addDrawer(CameraScreenBase& screen) {
    auto made = platform::Layout::instantiate<DrawerViewController>("Main", "DrawerViewController");
    ASSERT_TRUE(made) << (made.error ? made.error->description() : "");
    drawer_ = made.value;
    View* drawerView = drawer_->view();
    const platform::Point c =
        screen.modeLabel->superview()->convertPointToView(screen.modeLabel->center(), nullptr);
    const Rect f = drawerView->frame();
    drawerView->setFrame(Rect::make(c.x - std::trunc(f.width() * 0.5),
                                    screen.topBar->frame().height(), f.width(), f.height()));
    screen.view()->addSubview(drawer_->viewPtr());
  }

  void screenshot(const std::string& name) {
    const char* dir = std::getenv("UMBRIX_SCREENSHOT_DIR");
    if (!dir) return;
    std::filesystem::create_directories(dir);
    auto surface = window_->snapshot(Device::mainScreenScale());
    EXPECT_TRUE(platform::writeSurfacePng(surface.get(), std::string(dir) + "/" + name + ".png"));
  }

  static bool shown(const View* v) {
    for (; v; v = v->superview())
      if (v->isHidden() || v->alpha() <= 0.01) return false;
    return true;
  }
  static bool insideControl(const View* v) {
    for (const View* p = v->superview(); p; p = p->superview())
      if (p->isKindOfClass<platform::Control>()) return true;
    return false;
  }
  // What the user sees and touches: controls, texts and pictures, outside other controls.
  // `behind`: a panel drawn under another one, out of sight.
  static void collect(View* v, const View* behind, std::vector<View*>& out) {
    for (auto& c : v->subviews()) {
      if (!shown(c.get()) || c.get() == behind) continue;
      const bool picture = c->isKindOfClass<platform::ImageView>() &&
                           static_cast<platform::ImageView*>(c.get())->image();
      if ((c->isKindOfClass<platform::Control>() || c->isKindOfClass<platform::Label>() ||
           picture) &&
          !insideControl(c.get()))
        out.push_back(c.get());
      collect(c.get(), behind, out);
    }
  }
  static Rect intersection(Rect a, Rect b) {
    const double x = std::max(a.minX(), b.minX()), y = std::max(a.minY(), b.minY());
    return Rect::make(x, y, std::max(0.0, std::min(a.maxX(), b.maxX()) - x),
                      std::max(0.0, std::min(a.maxY(), b.maxY()) - y));
  }
  static bool contains(Rect outer, Rect inner) {
    return inner.minX() >= outer.minX() - 1e-6 && inner.maxX() <= outer.maxX() + 1e-6 &&
           inner.minY() >= outer.minY() - 1e-6 && inner.maxY() <= outer.maxY() + 1e-6;
  }

  // Visible elements lie on the screen, and two of them overlap only where one is laid over the
  // other on purpose (a caption on its button, the thumbnail's button): the one holds the other.
  void expectClearOfEachOther(View* root, const View* behind = nullptr) {
    std::vector<View*> items;
    collect(root, behind, items);
    const Rect screen = root->bounds();
    std::vector<Rect> rects;
    std::vector<View*> seen;
    for (View* v : items) {
      // Only what the clipping views around it let through counts.
      Rect r = v->convertRectToView(v->bounds(), nullptr);
      for (const View* p = v->superview(); p; p = p->superview())
        if (p->clipsToBounds()) r = intersection(r, p->convertRectToView(p->bounds(), nullptr));
      if (r.width() <= 0 || r.height() <= 0) continue;
      rects.push_back(r);
      seen.push_back(v);
    }
    items = seen;
    for (std::size_t i = 0; i < items.size(); ++i) {
      EXPECT_TRUE(contains(screen, rects[i])) << items[i]->description() << " leaves the screen";
      for (std::size_t j = i + 1; j < items.size(); ++j) {
        if (!platform::rectIntersects(rects[i], rects[j])) continue;
        if (items[i]->isDescendantOf(items[j]) || items[j]->isDescendantOf(items[i])) continue;
        if (contains(rects[i], rects[j]) || contains(rects[j], rects[i])) continue;
        ADD_FAILURE() << items[i]->description() << " overlaps " << items[j]->description();
      }
    }
  }

  std::shared_ptr<platform::Window> window_;
  std::shared_ptr<DrawerViewController> drawer_;
};

TEST_F(CameraLayoutTest, PhoneLayoutHasEveryElementAndFitsEachPhone) {
  for (const char* name : {"iphone-se", "iphone-8", "iphone-x", "iphone-xr"}) {
    SCOPED_TRACE(name);
    auto screen = build({name});
    ASSERT_TRUE(screen);
    const std::map<std::string, const void*> elements = {
        {"cameraView", screen->cameraView},
        {"topBar", screen->topBar},
        {"viewMods", screen->viewMods},
        {"btnNorm", screen->btnNorm},
        {"btnHigh", screen->btnHigh},
        {"btnMax", screen->btnMax},
        {"modeLabel", screen->modeLabel},
        {"viewAmplifier", screen->viewAmplifier},
        {"amplificationSlider", screen->amplificationSlider},
        {"zoomSlider", screen->zoomSlider},
        {"zoomSliderPlaceholder", screen->zoomSliderPlaceholder},
        {"lblZoom", screen->lblZoom},
        {"colorSlider", screen->colorSlider},
        {"colorSliderPlaceholder", screen->colorSliderPlaceholder},
        {"colorLabel", screen->colorLabel},
        {"btnColorCamera", screen->btnColorCamera},
        {"btnGreenCamera", screen->btnGreenCamera},
        {"btnFlash", screen->btnFlash},
        {"flashLabel", screen->flashLabel},
        {"previewImageView", screen->previewImageView},
        {"imgFocus", screen->imgFocus},
        {"viewSettings", screen->viewSettings},
        {"viewInfo", screen->viewInfo},
        {"viewMain", screen->viewMain},
        {"viewBottom", screen->viewBottom},
        {"viewZoomSliderPlaceHolder", screen->viewZoomSliderPlaceHolder},
        {"bottomHeightConstarint", screen->bottomHeightConstarint},
        {"topHeightConstraint", screen->topHeightConstraint},
        {"captureButton", screen->captureButton},
        {"captureModeButton", screen->captureModeButton},
        {"btnPhotoVideo", screen->btnPhotoVideo},
        {"captureButtonTimerLabel", screen->captureButtonTimerLabel},
        {"viewTimer", screen->viewTimer},
        {"viewTime", screen->viewTime},
        {"lblVideoTime", screen->lblVideoTime},
        {"imgMargat", screen->imgMargat},
    };
    for (auto& [outlet, element] : elements) EXPECT_TRUE(element) << outlet;
    ASSERT_TRUE(screen->viewTimer && screen->captureButton && screen->viewMods);

    // The seven timer values are the panel's only children, tagged 1 to 7.
    ASSERT_EQ(screen->viewTimer->subviews().size(), 7u);
    for (long tag = 1; tag <= 7; ++tag)
      EXPECT_EQ(screen->viewTimer->subviews()[tag - 1]->tag(), tag);
    // Closed, the mode panel is behind the top bar; the sliders stand in their places.
    EXPECT_LT(screen->viewMods->frame().minY(), screen->topBar->frame().height());
    EXPECT_EQ(screen->zoomSlider->superview(), screen->zoomSliderPlaceholder);
    EXPECT_EQ(screen->colorSlider->superview(), screen->colorSliderPlaceholder);
    EXPECT_NEAR(screen->zoomSlider->bounds().width(),
                screen->zoomSliderPlaceholder->bounds().height(), 1e-6);
    EXPECT_TRUE(screen->captureButton->backgroundImageForState(platform::ControlStateNormal));

    // The closed mode panel lies behind the top bar.
    expectClearOfEachOther(screen->view(), screen->viewMods);
    screenshot(std::string("camera-") + name);
  }
}

TEST_F(CameraLayoutTest, PadLayoutHasEveryElementAndFitsBothOrientations) {
  for (bool landscape : {false, true}) {
    SCOPED_TRACE(landscape ? "landscape" : "portrait");
    auto screen = build({"ipad", landscape});
    ASSERT_TRUE(screen);
    ASSERT_TRUE(drawer_);
    for (const void* element : {(const void*)screen->cameraView,
                                (const void*)screen->topBar,
                                (const void*)screen->modeLabel,
                                (const void*)screen->viewAmplifier,
                                (const void*)screen->amplificationSlider,
                                (const void*)screen->zoomSlider,
                                (const void*)screen->lblZoom,
                                (const void*)screen->colorSlider,
                                (const void*)screen->colorSliderPlaceholder,
                                (const void*)screen->colorLabel,
                                (const void*)screen->btnColorCamera,
                                (const void*)screen->btnGreenCamera,
                                (const void*)screen->btnFlash,
                                (const void*)screen->flashLabel,
                                (const void*)screen->previewImageView,
                                (const void*)screen->imgFocus,
                                (const void*)screen->captureButton,
                                (const void*)screen->captureModeButton,
                                (const void*)screen->btnPhotoVideo,
                                (const void*)screen->captureButtonTimerLabel,
                                (const void*)screen->viewTimer,
                                (const void*)screen->viewTime,
                                (const void*)screen->lblVideoTime,
                                (const void*)screen->recLabel})
      EXPECT_TRUE(element);
    EXPECT_TRUE(drawer_->normButton() && drawer_->highButton() && drawer_->maxButton() &&
                drawer_->closeButton() && drawer_->drawerView());
    EXPECT_TRUE(screen->captureButton->imageForState(platform::ControlStateNormal));
    // The colour slider is as long as its place is high and stands upright on it.
    EXPECT_NEAR(screen->colorSlider->bounds().width(),
                screen->colorSliderPlaceholder->bounds().height(), 1e-6);
    screen->colorSlider->setCenter(screen->colorSliderPlaceholder->center());

    expectClearOfEachOther(screen->view());
    const std::string name = landscape ? "camera-ipad-landscape" : "camera-ipad";
    screenshot(name);
    drawer_->openDrawer();
    advance(0.5);
    window_->layoutIfNeeded();
    screenshot(name + "-drawer");
  }
}

TEST_F(CameraLayoutTest, NamedImagesExist) {
  for (const char* profile : {"iphone-8", "ipad"}) {
    Device::configure(profile);
    platform::clearImageNamedCache();
    for (const char* name :
         {"shot_btn", "capture_btn", "btnPhoto", "btnVideo", "slider_knob", "slider_horiz_bg",
          "icKnob", "bgSliderHoriz", "bgSliderVert", "focus", "focus_succeed", "focus_failed"})
      EXPECT_TRUE(platform::imageNamed(name)) << name << " on " << profile;
  }
}

}  // namespace
