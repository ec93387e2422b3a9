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
#include "screen_geometry.h"
#include "screens/camera/camera_screen_base.h"
#include "screens/camera/drawer_view_controller.h"
#include "screens/settings/settings_view_controller.h"
#include "test_support.h"

using namespace umbrix;

namespace {

using platform::Device;
using platform::Rect;
using platform::View;
using screentest::expectClearOfEachOther;
using screentest::expectTextsFit;

// A device profile name for Device::configure, and whether to swap the screen's width and height
// to lay the screen out in landscape.
struct Profile {
  const char* name;
  bool landscape = false;
};
// Lets GoogleTest print a parameter in failure messages, e.g. {"ipad", true} as "ipad landscape".
void PrintTo(const Profile& p, std::ostream* out) {
  *out << p.name << (p.landscape ? " landscape" : "");
}

// Builds the camera screen from the "Main" layout for one device profile inside a fresh window and
// keeps window and drawer alive for the test; every test calls build first and may then call
// screenshot.
class CameraLayoutTest : public testsupport::MainLoopTest {
 protected:
  // Each test starts with no layout directory override and an empty layout cache, and with
  // CameraScreenBase registered as the screen class the layout's controller is made from.
  CameraLayoutTest() {
    platform::Layout::setDirectory({});
    platform::Layout::clearCache();
    CameraScreenBase::registerScreenClass<CameraScreenBase>();
  }
  // Puts the default device profile back and drops images resolved under the tested profile, so no
  // later test inherits either.
  ~CameraLayoutTest() override {
    Device::configure(Device::defaultProfileName());
    platform::clearImageNamedCache();
  }

  // Builds the screen for the device and arranges it as its first appearance does.
  std::shared_ptr<CameraScreenBase> build(const Profile& p) {
    // configure must come first: mainScreenSize, isPad and imageNamed below all answer for the
    // configured profile, and clearing the image cache makes names resolved under an earlier
    // profile be looked up again.
    EXPECT_TRUE(Device::configure(p.name));
    platform::clearImageNamedCache();
    auto made = platform::Layout::instantiateController("Main", "ViewController");
    // On failure the expectation records the layout's error message and build returns null, which
    // each caller's ASSERT_TRUE(screen) stops on.
    EXPECT_TRUE(made) << made.error().message;
    if (!made) return nullptr;
    auto screen = std::dynamic_pointer_cast<CameraScreenBase>(*made);
    EXPECT_TRUE(screen);
    if (!screen) return nullptr;
    platform::Size size = Device::mainScreenSize();
    // Landscape swaps the portrait size, e.g. a width of 768 and height of 1024 become 1024 by
    // 768.
    if (p.landscape) std::swap(size.width, size.height);
    window_ = std::make_shared<platform::Window>(Rect{{0, 0}, size});
    View* root = screen->view();
    root->setFrame(Rect{{0, 0}, size});
    // Only phones scale their views and fonts to the screen, and they do so before the window
    // takes the controller; the pad keeps the layout's own sizes.
    if (!Device::isPad()) {
      screen->resizeViews();
      screen->scaleFontSizes(root);
    }
    window_->setRootViewController(screen);
    window_->makeKeyAndVisible();
    // The sliders are set up only after the screen is in a key, visible window.
    if (screen->amplificationSlider) screen->amplificationSlider->initView();
    screen->positionColorSlider();
    // The timer panel starts hidden, the amplifier panel in its place.
    if (screen->viewTimer && screen->viewAmplifier) {
      screen->viewTimer->setAlpha(0);
      Rect a = screen->viewAmplifier->frame();
      // Moving the amplifier down by the timer panel's height puts it where the hidden panel was;
      // showEverything reverses exactly this shift on phones.
      a.origin.y += screen->viewTimer->frame().height();
      screen->viewAmplifier->setFrame(a);
    }
    // The pad's drawer is added before the single layout pass so that pass covers it too.
    if (Device::isPad()) addDrawer(*screen);
    window_->layoutIfNeeded();
    return screen;
  }

  void addDrawer(CameraScreenBase& screen) {
    // If instantiation fails, ASSERT_TRUE leaves this function early with drawer_ still null,
    // which the pad test's ASSERT_TRUE(drawer_) then stops on.
    auto made = platform::Layout::instantiate<DrawerViewController>("Main", "DrawerViewController");
    ASSERT_TRUE(made) << made.error().message;
    drawer_ = *made;
    View* drawerView = drawer_->view();
    // The mode label's centre, converted to window coordinates by the null target, becomes the
    // drawer's horizontal centre; trunc keeps the offset whole, so a drawer 301 wide starts 150
    // left of it, just below the top bar.
    const platform::Point c =
        screen.modeLabel->superview()->convertPointToView(screen.modeLabel->center(), nullptr);
    const Rect f = drawerView->frame();
    drawerView->setFrame(Rect::make(c.x - std::trunc(f.width() * 0.5),
                                    screen.topBar->frame().height(), f.width(), f.height()));
    // The screen's root view takes the drawer's view; drawer_ keeps the controller alive alongside
    // it.
    screen.view()->addSubview(drawer_->viewPtr());
  }

  void screenshot(const std::string& name) {
    const char* dir = std::getenv("UMBRIX_SCREENSHOT_DIR");
    // Without UMBRIX_SCREENSHOT_DIR nothing is drawn or written; with it, the directory is created
    // as needed and the window is drawn at the device's scale to <dir>/<name>.png.
    if (!dir) return;
    std::filesystem::create_directories(dir);
    auto surface = window_->snapshot(Device::mainScreenScale());
    EXPECT_TRUE(platform::writeSurfacePng(surface.get(), std::string(dir) + "/" + name + ".png"));
  }

  // Each build replaces both; they outlive build so the screen keeps its window and the pad its
  // drawer for the whole test.
  std::shared_ptr<platform::Window> window_;
  std::shared_ptr<DrawerViewController> drawer_;
};

TEST_F(CameraLayoutTest, PhoneLayoutHasEveryElementAndFitsEachPhone) {
  for (const char* name : {"iphone-se", "iphone-8", "iphone-x", "iphone-xr"}) {
    SCOPED_TRACE(name);
    auto screen = build({name});
    ASSERT_TRUE(screen);
    // Pointers of many types are stored as const void* so one map can hold them all, and the map
    // key names the outlet when its check fails.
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
    // The lines below dereference these three, so a missing one stops this profile instead of
    // crashing.
    ASSERT_TRUE(screen->viewTimer && screen->captureButton && screen->viewMods);

    // The seven timer values are the panel's only children, tagged 1 to 7.
    ASSERT_EQ(screen->viewTimer->subviews().size(), 7u);
    // Indexing by tag-1 ties order to tags: the first child must carry tag 1 and the seventh tag
    // 7.
    for (long tag = 1; tag <= 7; ++tag)
      EXPECT_EQ(screen->viewTimer->subviews()[tag - 1]->tag(), tag);
    // Closed, the mode panel is behind the top bar; the sliders stand in their places.
    EXPECT_LT(screen->viewMods->frame().minY(), screen->topBar->frame().height());
    EXPECT_EQ(screen->zoomSlider->superview(), screen->zoomSliderPlaceholder);
    EXPECT_EQ(screen->colorSlider->superview(), screen->colorSliderPlaceholder);
    // The slider's length matches its upright placeholder's height, so it spans the placeholder
    // end to end.
    EXPECT_NEAR(screen->zoomSlider->bounds().width(),
                screen->zoomSliderPlaceholder->bounds().height(), 1e-6);
    // The shutter must have a background image for the normal state.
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
    // Each pointer is cast to const void* so the initializer list has one element type; a failure
    // here does not name the element, only the trace's orientation.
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
    // The drawer's buttons and drawer view must all have been created by the layout.
    EXPECT_TRUE(drawer_->normButton() && drawer_->highButton() && drawer_->maxButton() &&
                drawer_->closeButton() && drawer_->drawerView());
    EXPECT_TRUE(screen->captureButton->imageForState(platform::ControlStateNormal));
    // The colour slider is as long as its place is high and stands upright on it.
    EXPECT_NEAR(screen->colorSlider->bounds().width(),
                screen->colorSliderPlaceholder->bounds().height(), 1e-6);
    // Centres the colour slider on its place before the overlap check, as the screen's layout pass
    // would.
    screen->colorSlider->setCenter(screen->colorSliderPlaceholder->center());

    expectClearOfEachOther(screen->view());
    const std::string name = landscape ? "camera-ipad-landscape" : "camera-ipad";
    screenshot(name);
    // The drawer is opened, the test clock moved half a second, and the window laid out again
    // before the second drawing.
    drawer_->openDrawer();
    advance(0.5);
    window_->layoutIfNeeded();
    screenshot(name + "-drawer");
    ASSERT_TRUE(drawer_->drawerView()->backgroundColor());
    // The drawer's background must be fully opaque, alpha at least 1.
    EXPECT_GE(drawer_->drawerView()->backgroundColor()->alpha, 1.0) << "the drawer is see-through";
  }
}

TEST_F(CameraLayoutTest, NamedImagesExist) {
  // Images are checked under one phone and the pad profile, clearing the cache after each
  // configure so every name is looked up for that device.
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

namespace {

// The white disc of the shutter: its radius in the button's image, which is 72 points wide.
constexpr double kShutterDiscRadius = 27.0 / 72.0;

// Reuses CameraLayoutTest's build and screenshot, running once for each Profile listed in
// INSTANTIATE_TEST_SUITE_P below.
class CameraTextLayoutTest : public CameraLayoutTest,
                             public ::testing::WithParamInterface<Profile> {
 protected:
  // The screen in its busiest state: the timer panel open, a recording's time on show, the
  // countdown on the shutter and the longest texts the labels take.
  void showEverything(CameraScreenBase& screen) {
    // On phones this undoes build's shift: the timer panel shows again and the amplifier moves
    // back up by its height. The pad keeps the panel hidden and the amplifier where build moved
    // it.
    if (screen.viewTimer && screen.viewAmplifier && !Device::isPad()) {
      screen.viewTimer->setAlpha(1);
      Rect a = screen.viewAmplifier->frame();
      a.origin.y -= screen.viewTimer->frame().height();
      screen.viewAmplifier->setFrame(a);
    }
    screen.viewTime->setHidden(false);
    screen.lblVideoTime->setText("00:00:00");
    if (screen.imgMargat) screen.imgMargat->setHidden(false);
    if (screen.recLabel) screen.recLabel->setHidden(false);
    screen.captureButtonTimerLabel->setHidden(false);
    screen.captureButtonTimerLabel->setText("00:30");
    screen.colorLabel->setText("GAMMA");
    screen.lblZoom->setText("x 5.0");
    screen.flashLabel->setText("OFF");
    screen.modeLabel->setText("HIGH");
    // The pad's colour slider stands on its place as the screen's layout pass puts it.
    if (Device::isPad()) screen.colorSlider->setCenter(screen.colorSliderPlaceholder->center());
    // One layout pass after all the texts and visibility changes, so the checks measure the
    // arranged frames.
    window_->layoutIfNeeded();
  }
};

TEST_P(CameraTextLayoutTest, TextsFitTheirFramesAndTheCountdownStaysOnTheShuttersDisc) {
  const Profile p = GetParam();
  auto screen = build(p);
  ASSERT_TRUE(screen);
  showEverything(*screen);
  // Each mode text in turn must fit the label's bounds with the label's font.
  for (const char* mode : {"NORM", "HIGH", "MAX"}) {
    screen->modeLabel->setText(mode);
    screentest::expectTextFits("modeLabel", mode, screen->modeLabel->font(),
                               screen->modeLabel->bounds(), 1);
  }
  expectTextsFit(screen->view());
  expectClearOfEachOther(screen->view(), Device::isPad() ? nullptr : screen->viewMods);
  // On the phone's top bar the widest mode keeps clear of the chevron beside it.
  if (!Device::isPad()) {
    const View* chevron = screen->modeChevron();
    ASSERT_TRUE(chevron);
    for (const char* mode : {"NORM", "HIGH", "MAX"}) {
      // The end is the label's left edge plus the measured width of the text, not the frame's
      // right edge; e.g. minX 100 and a text 48 wide give 148, which must lie at least
      // kModeChevronGap left of the chevron.
      const double end = screen->modeLabel->frame().minX() +
                         platform::measureText(mode, screen->modeLabel->font()).width;
      EXPECT_GE(chevron->frame().minX() - end, CameraScreenBase::kModeChevronGap)
          << mode << " touches the chevron";
    }
  }

  // The countdown's text, centred on the shutter, stays inside its white disc.
  platform::Label* countdown = screen->captureButtonTimerLabel;
  // Both rectangles are converted to window coordinates so their centres can be compared.
  const Rect button =
      screen->captureButton->convertRectToView(screen->captureButton->bounds(), nullptr);
  const Rect label = countdown->convertRectToView(countdown->bounds(), nullptr);
  const platform::Size text = platform::measureText(countdown->text(), countdown->font());
  // The disc's radius scales with the drawn button: 72 points wide gives 27.
  const double r = button.width() * kShutterDiscRadius;
  // dx is the horizontal distance from the button's centre to the farther end of the text centred
  // in the label; dy is half the text's height plus the vertical offset. hypot gives the text
  // box's farthest corner, e.g. a 30×14 text centred on the button yields dx 15, dy 7, about 16.6,
  // within 27.
  const double dx = std::max(std::fabs(label.midX() - text.width / 2 - button.midX()),
                             std::fabs(label.midX() + text.width / 2 - button.midX()));
  const double dy = text.height / 2 + std::fabs(label.midY() - button.midY());
  EXPECT_LE(std::hypot(dx, dy), r) << "\"" << countdown->text() << "\" spills off the disc";
  screenshot(std::string("texts-") + p.name + (p.landscape ? "-landscape" : ""));
}

// The phone's mode panel, open, is solid and hides whatever of the screen it lies over: no
// control shows partly through it or peeks out below it.
TEST_F(CameraLayoutTest, OpenModePanelCoversWhatItLiesOver) {
  // Each phone is built fresh, then its mode panel opened, checked, drawn and closed again.
  for (const char* name : {"iphone-se", "iphone-8", "iphone-x", "iphone-xr"}) {
    SCOPED_TRACE(name);
    auto screen = build({name});
    ASSERT_TRUE(screen && screen->viewMods);
    View* panel = screen->viewMods;
    ASSERT_TRUE(panel->backgroundColor());
    EXPECT_GE(panel->backgroundColor()->alpha, 1.0) << "the mode panel is see-through";
    // Opening the panel and laying out must leave its top at or below the top bar's bottom, within
    // 1e-6.
    panel->setFrame(screen->modePanelFrame(true));
    window_->layoutIfNeeded();
    EXPECT_GE(panel->frame().minY(), screen->topBar->frame().maxY() - 1e-6);
    const Rect cover = screentest::visibleRect(panel);
    std::vector<View*> visible;
    screentest::collectVisible(screen->view(), nullptr, visible);
    // Views inside the panel or the top bar are skipped, as are views that do not overlap the
    // panel or share no height with it; every other visible view must lie wholly inside the
    // panel's visible area.
    for (View* v : visible) {
      if (v->isDescendantOf(panel) || v->isDescendantOf(screen->topBar)) continue;
      const Rect r = screentest::visibleRect(v);
      if (!platform::rectIntersects(r, cover) || screentest::intersection(r, cover).height() <= 0)
        continue;
      EXPECT_TRUE(screentest::contains(cover, r)) << v->description() << " peeks out of the panel";
    }
    // The mode buttons fill the panel's height, their titles in its middle.
    for (platform::Button* b : {screen->btnNorm, screen->btnHigh, screen->btnMax})
      EXPECT_DOUBLE_EQ(b->frame().height(), panel->bounds().height()) << b->currentTitle();
    screenshot(std::string("modes-") + name);
    panel->setFrame(screen->modePanelFrame(false));
    // Closed again, the panel must end no lower than the top bar's bottom, within 1e-6.
    EXPECT_LE(panel->frame().maxY(), screen->topBar->frame().maxY() + 1e-6)
        << "closed, the panel shows under the top bar";
  }
}

INSTANTIATE_TEST_SUITE_P(EveryProfile, CameraTextLayoutTest,
                         ::testing::Values(Profile{"iphone-se"}, Profile{"iphone-8"},
                                           Profile{"iphone-x"}, Profile{"iphone-xr"},
                                           Profile{"ipad"}, Profile{"ipad", true}),
                         [](const auto& info) {
                           // GoogleTest parameter names allow only letters, digits and
                           // underscores, so "iphone-se" becomes "iphone_se" and {"ipad", true}
                           // becomes "ipad_landscape".
                           std::string n = info.param.name;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n + (info.param.landscape ? "_landscape" : "");
                         });

}  // namespace

namespace {

// Runs once for each phone profile listed in INSTANTIATE_TEST_SUITE_P below, reusing
// CameraLayoutTest's build and screenshot.
class PhoneSettingsLayoutTest : public CameraLayoutTest,
                                public ::testing::WithParamInterface<const char*> {};

// The phone's settings panel covers the whole screen, live picture and controls alike, and its
// texts (the main rows and the help) fit their frames.
TEST_P(PhoneSettingsLayoutTest, PanelCoversTheScreenAndItsTextsFit) {
  auto screen = build({GetParam()});
  ASSERT_TRUE(screen);
  View* panel = screen->viewSettings;
  ASSERT_TRUE(panel);
  panel->setHidden(false);
  window_->layoutIfNeeded();
  const Rect root = screen->view()->bounds();
  // Containment both ways means the panel's visible area equals the root view's bounds exactly.
  EXPECT_TRUE(screentest::contains(screentest::visibleRect(panel), root) &&
              screentest::contains(root, screentest::visibleRect(panel)))
      << "the panel leaves part of the screen uncovered";
  ASSERT_TRUE(panel->backgroundColor());
  // The panel's background must be fully opaque, alpha at least 1.
  EXPECT_GE(panel->backgroundColor()->alpha, 1.0) << "the camera screen shows through";

  SettingsViewController* settings = nullptr;
  std::vector<View*> pending = {panel};
  // Depth-first search through a stack of views for the first SettingsPanelView; its controller is
  // loaded on the spot, and the loop stops as soon as one is found.
  while (!pending.empty() && !settings) {
    View* v = pending.back();
    pending.pop_back();
    if (auto* host = dynamic_cast<SettingsPanelView*>(v)) {
      ASSERT_TRUE(host->loadController());
      settings = host->controller();
    }
    for (const auto& c : v->subviews()) pending.push_back(c.get());
  }
  ASSERT_TRUE(settings);
  // The freshly loaded controller's views are laid out before their texts are measured.
  window_->layoutIfNeeded();
  {
    SCOPED_TRACE("main");
    expectTextsFit(panel);
    expectClearOfEachOther(panel);
    screenshot(std::string("settings-") + GetParam());
  }
  // Calls the help button's action directly with no sender, switching the panel to its help page.
  settings->howToUseModeButton(nullptr);
  window_->layoutIfNeeded();
  {
    SCOPED_TRACE("help");
    expectTextsFit(panel);
    expectClearOfEachOther(panel);
    // One way back, the header's arrow.
    const platform::ImagePtr back = platform::imageNamed("ic_back");
    int arrows = 0;
    std::vector<View*> visible;
    screentest::collectVisible(screen->view(), nullptr, visible);
    for (View* v : visible)
      if (auto* b = dynamic_cast<platform::Button*>(v); b && b->currentImage() == back) ++arrows;
    EXPECT_EQ(arrows, 1) << "back arrows on the help";
    // Each heading's text is followed closely by its own, as drawn (centred in its frame).
    const auto& parts = settings->howToUseView->subviews();
    // Starting at 1 and stepping by 3 pairs children 1 and 2, then 4 and 5, and so on; i + 1 <
    // size keeps the text index in range, so 7 children check i = 1 and 4.
    for (std::size_t i = 1; i + 1 < parts.size(); i += 3) {
      auto* heading = dynamic_cast<platform::Label*>(parts[i].get());
      auto* text = dynamic_cast<platform::Label*>(parts[i + 1].get());
      ASSERT_TRUE(heading && text);
      const double textHeight =
          platform::measureText(text->text(), text->font(), text->bounds().width(), 0).height;
      const double headingHeight = platform::measureText(heading->text(), heading->font()).height;
      // The gap runs from the bottom of the heading's drawn text to the top of the body's; e.g.
      // heading midY 100 and height 20 end at 110, body midY 150 and height 60 start at 120,
      // giving 10, which passes.
      const double gap =
          (text->frame().midY() - textHeight / 2) - (heading->frame().midY() + headingHeight / 2);
      EXPECT_LE(gap, 10) << "under \"" << heading->text() << "\"";
      EXPECT_GE(gap, 0) << "under \"" << heading->text() << "\"";
    }
    screenshot(std::string("help-") + GetParam());
  }
}

// Names each instance by its phone with '-' turned into '_', e.g. "iphone_xr".
INSTANTIATE_TEST_SUITE_P(EveryPhone, PhoneSettingsLayoutTest,
                         ::testing::Values("iphone-se", "iphone-8", "iphone-x", "iphone-xr"),
                         [](const auto& info) {
                           std::string n = info.param;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

}  // namespace

namespace {

// Runs once for a phone and for the pad, counting dark pixels in a drawing of the screen over a
// white background.
class BrightPictureTest : public CameraLayoutTest, public ::testing::WithParamInterface<Profile> {
 protected:
  // Pixels darker than mid-grey in a rectangle (points) of the drawn screen.
  static int darkPixels(cairo_surface_t* surface, double scale, Rect r) {
    // The point rectangle is scaled to pixels and clamped to the surface, e.g. at scale 2 rows 10
    // to 40 become pixel rows 20 to 79. Each pixel's R, G and B are read from the converted bytes.
    const auto rgba = platform::rgbaFromSurface(surface);
    const int w = cairo_image_surface_get_width(surface);
    const int h = cairo_image_surface_get_height(surface);
    int dark = 0;
    for (int y = std::max(0, int(r.minY() * scale)); y < std::min(h, int(r.maxY() * scale)); ++y)
      for (int x = std::max(0, int(r.minX() * scale)); x < std::min(w, int(r.maxX() * scale));
           ++x) {
        const std::uint8_t* p = &rgba[(std::size_t(y) * w + x) * 4];
        // Weighted brightness 0.3 R + 0.59 G + 0.11 B below 100 of 255 counts as dark; pure white
        // weighs 255 and never counts.
        if (0.3 * p[0] + 0.59 * p[1] + 0.11 * p[2] < 100) ++dark;
      }
    return dark;
  }
};

// Over a white picture (the torch on, MAX) the white captions and the vertical slider tracks
// still show: each has dark edges to stand out with.
TEST_P(BrightPictureTest, CaptionsAndSliderTracksReadOnAWhitePicture) {
  auto screen = build(GetParam());
  ASSERT_TRUE(screen);
  // A hidden camera view over a white root stands in for the bright picture.
  screen->cameraView->setHidden(true);
  screen->view()->setBackgroundColor(platform::Color::white());
  if (Device::isPad()) screen->colorSlider->setCenter(screen->colorSliderPlaceholder->center());
  // The knobs at the top, out of the part of the tracks looked at.
  std::vector<std::pair<const char*, View*>> tracks = {{"colour", screen->colorSliderPlaceholder}};
  if (!Device::isPad()) tracks.push_back({"zoom", screen->zoomSliderPlaceholder});
  // Both sliders go to their maximum, which puts the knobs at the top; a missing slider is
  // skipped.
  for (UIKnobSlider* s : {screen->colorSlider, screen->zoomSlider})
    if (s) s->setValue(s->maximumValue());
  window_->layoutIfNeeded();
  const double scale = Device::mainScreenScale();
  auto surface = window_->snapshot(scale);
  for (platform::Label* label : {screen->colorLabel, screen->lblZoom}) {
    const Rect r = label->convertRectToView(label->bounds(), nullptr);
    // More than ten dark pixels must fall within each caption's frame.
    EXPECT_GT(darkPixels(surface.get(), scale, r), 10) << label->text() << " vanishes";
  }
  for (auto [what, place] : tracks) {
    Rect r = place->convertRectToView(place->bounds(), nullptr);
    // Only the lower 40% of each track's place is looked at, e.g. a place at y 100 and 200 high
    // becomes y 220, 80 high.
    r = Rect::make(r.minX(), r.minY() + r.height() * 0.6, r.width(), r.height() * 0.4);
    EXPECT_GT(darkPixels(surface.get(), scale, r), 10) << "the " << what << " track vanishes";
  }
  screenshot(std::string("bright-") + GetParam().name);
}

// Names each instance by its profile with '-' turned into '_'; the landscape flag is left out,
// since neither value sets it.
INSTANTIATE_TEST_SUITE_P(PhoneAndPad, BrightPictureTest,
                         ::testing::Values(Profile{"iphone-8"}, Profile{"ipad"}),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

}  // namespace
