// The knob slider's knob and track for each device, built from images of known sizes:
// knobs 40 (iPhone, scaled) and 34 (iPad) points, tracks 6 (horizontal), 4 (vertical) and
// 8 (iPad) points high.

#include "screens/camera/ui_knob_slider.h"

#include <gtest/gtest.h>

#include "platform/base/device.h"
#include "platform/ui/render.h"
#include "screen_test_support.h"
#include "test_support.h"

using namespace umbrix;

namespace {

using platform::Device;
using platform::Rect;
using platform::Size;
using platform::View;

class UIKnobSliderTest : public testsupport::MainLoopTest {
 protected:
  UIKnobSliderTest() {
    resources_.addImage("icKnob", 40, 40, "#ff0000");
    resources_.addImage("slider_knob", 34, 34, "#ff0000");
    resources_.addImage("bgSliderHoriz", 200, 6, "#0000ff");
    resources_.addImage("bgSliderVert", 200, 4, "#00ff00");
    resources_.addImage("slider_horiz_bg", 300, 8, "#0000ff");
  }
  ~UIKnobSliderTest() override { Device::configure(Device::defaultProfileName()); }

  // Equal to a billionth of a point: rasterised sizes carry rounding in the last bits.
  static void expectNear(Rect actual, Rect expected) {
    EXPECT_NEAR(actual.minX(), expected.minX(), 1e-9);
    EXPECT_NEAR(actual.minY(), expected.minY(), 1e-9);
    EXPECT_NEAR(actual.width(), expected.width(), 1e-9);
    EXPECT_NEAR(actual.height(), expected.height(), 1e-9);
  }
  static void expectNear(Size actual, Size expected) {
    expectNear(Rect{{0, 0}, actual}, Rect{{0, 0}, expected});
  }

  static std::size_t imageViews(const View& v) {
    std::size_t n = 0;
    for (auto& c : v.subviews()) n += c->isKindOfClass<platform::ImageView>() ? 1 : 0;
    return n;
  }

  screentest::ScopedResources resources_;
};

struct SetupCase {
  const char* profile;
  bool vertical;
  double knob;  // side of the knob in points
  Rect track;   // for a slider framed (0, 0, 200, 34)
  Size trackImage;
};

TEST_F(UIKnobSliderTest, KnobAndTrackFollowTheDevice) {
  const SetupCase cases[] = {
      // iPhone horizontal: centred on the knob's height, 2 points lower on the 568 screen.
      {"iphone-se", false, 25, Rect::make(0, 2 + 9.5, 198, 6), {200, 6}},
      {"iphone-8", false, 29.296875, Rect::make(0, 11.6484375, 198, 6), {200, 6}},
      {"iphone-x", false, 29.296875, Rect::make(0, 11.6484375, 198, 6), {200, 6}},
      // iPhone vertical: centred on the slider's height, 1 point higher on 568 and 667.
      {"iphone-se", true, 25, Rect::make(0, 14, 199, 4), {200, 4}},
      {"iphone-8", true, 29.296875, Rect::make(0, 14, 199, 4), {200, 4}},
      {"iphone-x", true, 29.296875, Rect::make(0, 15, 199, 4), {200, 4}},
      {"iphone-xr", true, 32.34375, Rect::make(0, 15, 199, 4), {200, 4}},
      // iPad: unscaled knob, the horizontal track in both directions.
      {"ipad", false, 34, Rect::make(0, 13, 200, 8), {300, 8}},
      {"ipad", true, 34, Rect::make(0, 0, 200, 8), {300, 8}},
  };
  for (const SetupCase& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + (c.vertical ? " vertical" : " horizontal"));
    ASSERT_TRUE(Device::configure(c.profile));
    platform::clearImageNamedCache();
    auto slider = View::create<UIKnobSlider>(Rect::make(0, 0, 200, 34));
    c.vertical ? slider->initVertView() : slider->initView();

    for (unsigned state : {platform::ControlStateNormal, platform::ControlStateHighlighted}) {
      auto knob = slider->thumbImageForState(state);
      ASSERT_TRUE(knob);
      expectNear(platform::imagePointSize(*knob), Size{c.knob, c.knob});
    }
    ASSERT_TRUE(slider->bgView());
    EXPECT_EQ(slider->subviews().front().get(), slider->bgView().get());
    expectNear(slider->bgView()->frame(), c.track);
    ASSERT_TRUE(slider->bgView()->image());
    expectNear(platform::imagePointSize(*slider->bgView()->image()), c.trackImage);
  }
}

// A second set-up moves the one track view and keeps the image chosen the first time.
TEST_F(UIKnobSliderTest, SecondSetUpReusesTheTrackView) {
  ASSERT_TRUE(Device::configure("iphone-8"));
  auto slider = View::create<UIKnobSlider>(Rect::make(0, 0, 200, 34));
  slider->initView();
  auto first = slider->bgView();
  slider->setFrame(Rect::make(0, 0, 150, 40));
  slider->initView();
  EXPECT_EQ(imageViews(*slider), 1u);
  EXPECT_EQ(slider->bgView(), first);
  EXPECT_NEAR(slider->bgView()->frame().width(), 148, 1e-9);

  slider->initVertView();
  EXPECT_EQ(imageViews(*slider), 1u);
  expectNear(platform::imagePointSize(*slider->bgView()->image()), Size{200, 6});
  // Now centred on the slider's 40 points, 1 point higher on the 667 screen.
  expectNear(slider->bgView()->frame(), Rect::make(0, 16, 149, 6));
}

TEST_F(UIKnobSliderTest, MissingImagesLeaveAPlainSlider) {
  screentest::ScopedResources empty;
  ASSERT_TRUE(Device::configure("iphone-8"));
  auto slider = View::create<UIKnobSlider>(Rect::make(0, 0, 200, 34));
  slider->initView();
  slider->initVertView();
  EXPECT_FALSE(slider->thumbImageForState(platform::ControlStateNormal));
  EXPECT_EQ(imageViews(*slider), 1u);
}

// Drawn: the track image under the knob, the knob where the value puts it.
TEST_F(UIKnobSliderTest, DrawsTheKnobOverTheTrackImage) {
  ASSERT_TRUE(Device::configure("iphone-se"));
  auto root = View::create(Rect::make(0, 0, 240, 60));
  root->setBackgroundColor(platform::Color::black());
  auto slider = View::create<UIKnobSlider>(Rect::make(20, 10, 200, 25));
  slider->setMinimumTrackTintColor(std::nullopt);
  slider->setMaximumTrackTintColor(std::nullopt);
  slider->setValue(0);
  root->addSubview(slider);
  slider->initView();  // track at y = 2 + 9.5 in the slider, 198 long

  auto surface = platform::renderViewTree(*root, {240, 60}, 1.0);
  auto at = [&](int x, int y) {
    cairo_surface_flush(surface.get());
    const unsigned char* data = cairo_image_surface_get_data(surface.get());
    const int stride = cairo_image_surface_get_stride(surface.get());
    const auto v = *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4);
    return std::array<int, 3>{int((v >> 16) & 0xff), int((v >> 8) & 0xff), int(v & 0xff)};
  };
  using RGB = std::array<int, 3>;
  EXPECT_EQ(at(20 + 150, 10 + 14), (RGB{0, 0, 255}));  // the track, away from the knob
  EXPECT_EQ(at(20 + 12, 10 + 12), (RGB{255, 0, 0}));   // the knob at the minimum, over it
  EXPECT_EQ(at(20 + 150, 10 + 4), (RGB{0, 0, 0}));     // above the track
}

}  // namespace
