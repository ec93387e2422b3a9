// The iPhone fitting of the camera screen for each phone size, and the font scaling's walk
// through the view tree.

#include "screens/common/screen_scaling.h"

#include <gtest/gtest.h>

#include "platform/base/device.h"
#include "platform/ui/controls.h"
#include "test_support.h"

using namespace umbrix;

namespace {

using platform::Device;
using platform::Rect;
using platform::View;

// Each case configures a global profile, so the destructor restores the default one.
class ScreenScalingTest : public testsupport::MainLoopTest {
 protected:
  ~ScreenScalingTest() override { Device::configure(Device::defaultProfileName()); }
};

struct ScaleCase {
  const char* profile;
  double scale;
  Rect scaled;    // (10, 20, 100, 30) under resizeViewFrame
  double taller;  // its height under resizeViewFrameHeight
};

// Each factor equals a width over 320; for example, 375 / 320 = 1.171875. Every edge is multiplied
// and rounded up. At 1.171875 the frame (10, 20, 100, 30) becomes 11.7→12, 23.4→24, 117.2→118 and
// 35.2→36. At 1.29375 it becomes 12.9→13, 25.9→26, 129.4→130 and 38.8→39. The 2.4 results are
// exact.
TEST_F(ScreenScalingTest, FramesScaleByTheScreenWidthAndRoundUp) {
  const ScaleCase cases[] = {
      {"iphone-se", 1.0, Rect::make(10, 20, 100, 30), 30},
      {"iphone-8", 1.171875, Rect::make(12, 24, 118, 36), 36},
      {"iphone-x", 1.171875, Rect::make(12, 24, 118, 36), 36},
      {"iphone-xr", 1.29375, Rect::make(13, 26, 130, 39), 39},
      {"ipad", 2.4, Rect::make(24, 48, 240, 72), 72},
  };
  for (const ScaleCase& c : cases) {
    SCOPED_TRACE(c.profile);
    ASSERT_TRUE(Device::configure(c.profile));
    const double s = ScreenScaling::screenScaleFactor();
    EXPECT_DOUBLE_EQ(s, c.scale);
    auto whole = View::create(Rect::make(10, 20, 100, 30));
    ScreenScaling::resizeViewFrame(whole.get(), s);
    EXPECT_EQ(whole->frame(), c.scaled);
    auto heightOnly = View::create(Rect::make(10, 20, 100, 30));
    // resizeViewFrameHeight scales only the height, so the origin and width stay (10, 20, 100).
    ScreenScaling::resizeViewFrameHeight(heightOnly.get(), s);
    EXPECT_EQ(heightOnly->frame(), Rect::make(10, 20, 100, c.taller));
  }
}

// A camera-screen-like set of elements, drawn for the 320 x 568 screen.
struct PhoneScreen {
  std::shared_ptr<View> viewInfo = View::create(Rect::make(10, 20, 100, 30));
  std::shared_ptr<View> imgFocus = View::create<platform::ImageView>(Rect::make(0, 0, 65, 65));
  std::shared_ptr<View> zoomPlace = View::create(Rect::make(280, 120, 40, 200));
  std::shared_ptr<View> colorPlace = View::create(Rect::make(0, 120, 40, 200));
  std::shared_ptr<View> viewMain = View::create(Rect::make(0, 0, 320, 568));
  std::shared_ptr<View> viewBottom = View::create(Rect::make(0, 468, 320, 100));
  platform::LayoutConstraint top{"top", 20};
  platform::LayoutConstraint bottom{"bottom", 34};

  // The elements are raw pointers into this struct, so it must outlive the fitting call.
  ScreenScaling::PhoneLayoutElements elements() {
    return {viewInfo.get(),   imgFocus.get(), zoomPlace.get(), colorPlace.get(), viewMain.get(),
            viewBottom.get(), &top,           &bottom};
  }
};

struct FitCase {
  const char* profile;
  Rect main;           // viewMain afterwards
  double bottomY;      // viewBottom's y (its height stays 100)
  double top, bottom;  // the constraints' constants afterwards
  Rect info;           // viewInfo afterwards
  double placeHeight;  // the slider places' height afterwards
};

// On the se and 8 profiles the main area stays 320 × 568 and both constraints become 0. The bottom
// bar's y is the screen height minus its 100: 568 − 100 = 468, and 667 − 100 = 567. On the tall
// screens the main area starts at 31 and stops 34 above the bottom (812 − 31 − 34 = 747), the
// bottom bar sits at the main height minus 100 (647), and the constraints stay 20 and 34.
TEST_F(ScreenScalingTest, PhoneFittingPlacesMainAndBottomAreasForEachScreenHeight) {
  const FitCase cases[] = {
      // 320 x 568: nothing scales, the constraints are zeroed, the bottom sits at 568.
      {"iphone-se", Rect::make(0, 0, 320, 568), 468, 0, 0, Rect::make(10, 20, 100, 30), 200},
      {"iphone-8", Rect::make(0, 0, 320, 568), 567, 0, 0, Rect::make(12, 24, 118, 36), 235},
      // The tall screens: main area from 31 to 34 points above the bottom; constraints kept.
      {"iphone-x", Rect::make(0, 31, 320, 747), 647, 20, 34, Rect::make(12, 24, 118, 36), 235},
      {"iphone-xr", Rect::make(0, 31, 320, 831), 731, 20, 34, Rect::make(13, 26, 130, 39), 259},
  };
  for (const FitCase& c : cases) {
    SCOPED_TRACE(c.profile);
    ASSERT_TRUE(Device::configure(c.profile));
    PhoneScreen screen;
    ScreenScaling::fitPhoneLayout(screen.elements(), Device::mainScreenSize().height,
                                  ScreenScaling::screenScaleFactor());
    EXPECT_EQ(screen.viewMain->frame(), c.main);
    EXPECT_EQ(screen.viewBottom->frame(), Rect::make(0, c.bottomY, 320, 100));
    EXPECT_EQ(screen.top.constant(), c.top);
    EXPECT_EQ(screen.bottom.constant(), c.bottom);
    EXPECT_EQ(screen.viewInfo->frame(), c.info);
    // Only the slider places' height scales, rounded up: 200 × 1.171875 = 234.4 → 235, and 200 ×
    // 1.29375 = 258.75 → 259.
    EXPECT_EQ(screen.zoomPlace->frame(), Rect::make(280, 120, 40, c.placeHeight));
    EXPECT_EQ(screen.colorPlace->frame(), Rect::make(0, 120, 40, c.placeHeight));
  }
}

// Passing means no crash. An empty element set is run at both the 812 and 667 heights, and a null
// root is given to the font scaling.
TEST_F(ScreenScalingTest, PhoneFittingToleratesMissingElements) {
  ScreenScaling::fitPhoneLayout({}, 812, 1.171875);
  ScreenScaling::fitPhoneLayout({}, 667, 1.171875);
  ScreenScaling::scaleFontSizes(nullptr, 2);
}

// Builds a label in a named bold font so the test can check that scaling keeps the name.
std::shared_ptr<platform::Label> labelWithFont(double size) {
  auto label = View::create<platform::Label>(Rect::make(0, 0, 100, 20));
  label->setFont(platform::Font::fontWithName("DejaVu Sans-Bold", size));
  return label;
}

// Labels and buttons among the children and inside plain views are scaled, unrounded, keeping
// their font name; nothing inside an image view, a slider, a derived container or a label is.
TEST_F(ScreenScalingTest, FontScalingWalksPlainViewsOnly) {
  ASSERT_TRUE(Device::configure("iphone-xr"));
  const double s = ScreenScaling::screenScaleFactor();

  auto root = View::create(Rect::make(0, 0, 414, 896));
  auto label = labelWithFont(17);
  auto button = View::create<platform::Button>(Rect::make(0, 0, 80, 40));
  button->titleLabel()->setFont(platform::Font::systemFont(12));
  auto plain = View::create(Rect::make(0, 0, 200, 200));
  auto nested = labelWithFont(10);
  auto deeper = View::create(Rect::make(0, 0, 50, 50));
  auto deepest = labelWithFont(20);
  auto imageView = View::create<platform::ImageView>(Rect::make(0, 0, 50, 50));
  auto inImage = labelWithFont(17);
  auto derived = View::create<platform::Slider>(Rect::make(0, 0, 50, 50));
  auto inSlider = labelWithFont(17);
  auto inLabel = labelWithFont(17);
  root->addSubview(label);
  root->addSubview(button);
  root->addSubview(plain);
  plain->addSubview(nested);
  plain->addSubview(deeper);
  deeper->addSubview(deepest);
  plain->addSubview(imageView);
  imageView->addSubview(inImage);
  root->addSubview(derived);
  derived->addSubview(inSlider);
  label->addSubview(inLabel);

  // The walk scales fonts in direct children and inside plain views, at any depth. It does not
  // descend into image views, sliders or labels.
  ScreenScaling::scaleFontSizes(root.get(), s);

  // 17 × 1.29375 = 21.99375, kept unrounded, unlike frames.
  EXPECT_DOUBLE_EQ(label->font().pointSize, 21.99375);
  EXPECT_EQ(label->font().name, "DejaVu Sans-Bold");
  EXPECT_DOUBLE_EQ(button->titleLabel()->font().pointSize, 12 * 1.29375);
  EXPECT_DOUBLE_EQ(nested->font().pointSize, 10 * 1.29375);
  EXPECT_DOUBLE_EQ(deepest->font().pointSize, 20 * 1.29375);
  // Labels under an image view, a slider or another label keep their 17-point size.
  EXPECT_EQ(inImage->font().pointSize, 17);
  EXPECT_EQ(inSlider->font().pointSize, 17);
  EXPECT_EQ(inLabel->font().pointSize, 17);
}

}  // namespace
