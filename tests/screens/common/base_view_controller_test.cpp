// The iPad decoration of tagged views, pass after pass of the root view's layout.

#include "screens/common/base_view_controller.h"

#include <gtest/gtest.h>

#include "platform/base/device.h"
#include "test_support.h"

using namespace umbrix;

namespace {

using platform::Color;
using platform::Device;
using platform::Rect;
using platform::View;

// The tests switch the global device profile, so the destructor restores the default profile for
// later tests.
class BaseViewControllerTest : public testsupport::MainLoopTest {
 protected:
  ~BaseViewControllerTest() override { Device::configure(Device::defaultProfileName()); }

  // A screen whose root view holds `children`, laid out once.
  std::shared_ptr<BaseViewController> screenWith(std::vector<std::shared_ptr<View>> children) {
    auto screen = std::make_shared<BaseViewController>();
    auto root = View::create(Rect::make(0, 0, 768, 1024));
    for (auto& c : children) root->addSubview(c);
    screen->setView(root);
    layoutPass(*screen);
    return screen;
  }
  // setNeedsLayout makes layoutIfNeeded run a full pass even when nothing has changed, so each
  // call is a real repeat of the layout.
  static void layoutPass(BaseViewController& screen) {
    screen.view()->setNeedsLayout();
    screen.view()->layoutIfNeeded();
  }
  static std::shared_ptr<View> tagged(long tag, Rect frame) {
    auto v = View::create(frame);
    v->setTag(tag);
    return v;
  }
  // Collects only children whose exact class is SeparatorLineView, in subview order. Each one must
  // be separator grey and untagged.
  static std::vector<Rect> lineFrames(const View& v) {
    std::vector<Rect> frames;
    for (auto& c : v.subviews()) {
      if (!c->isMemberOfClass<SeparatorLineView>()) continue;
      EXPECT_EQ(c->backgroundColor(), BaseViewController::separatorGrey());
      EXPECT_EQ(c->tag(), 0);
      frames.push_back(c->frame());
    }
    return frames;
  }
};

// On iPad, tag 20000 gets a 0.5-high top line and a 1-high bottom line at height minus 1 (44 − 1 =
// 43). Tag 10000 gets only the top line. Three passes show the lines are not added again.
TEST_F(BaseViewControllerTest, PadLinesAreAddedOnceAndFollowTheBounds) {
  ASSERT_TRUE(Device::configure("ipad"));
  auto bar = tagged(20000, Rect::make(0, 100, 300, 44));
  auto header = tagged(10000, Rect::make(0, 200, 250, 30));
  auto screen = screenWith({bar, header});

  for (int pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE("pass " + std::to_string(pass));
    EXPECT_EQ(lineFrames(*bar),
              (std::vector<Rect>{Rect::make(0, 0, 300, 0.5), Rect::make(0, 43, 300, 1)}));
    EXPECT_EQ(lineFrames(*header), std::vector<Rect>{Rect::make(0, 0, 250, 0.5)});
    layoutPass(*screen);
  }
  // A wider bar keeps its two lines, now as wide as it is.
  bar->setFrame(Rect::make(0, 100, 500, 60));
  // After the frame becomes 500 × 60, the same two lines stretch to 500 wide, and the bottom line
  // moves to 60 − 1 = 59.
  layoutPass(*screen);
  EXPECT_EQ(lineFrames(*bar),
            (std::vector<Rect>{Rect::make(0, 0, 500, 0.5), Rect::make(0, 59, 500, 1)}));
}

// Tag 15000 gets a grey border with width 0, even though its width was 3. Tag 30000 gets a white
// 0.5 border, corner radius 5 and masking, even when nested under a decorated view. The untagged
// panel gets no lines.
TEST_F(BaseViewControllerTest, PadDecoratesNestedViewsAndBorders) {
  ASSERT_TRUE(Device::configure("ipad"));
  auto panel = View::create(Rect::make(0, 0, 400, 400));
  auto inner = tagged(10000, Rect::make(0, 50, 400, 40));
  auto grey = tagged(15000, Rect::make(0, 100, 100, 100));
  grey->layer().setBorderWidth(3);
  auto rounded = tagged(30000, Rect::make(0, 200, 100, 100));
  panel->addSubview(inner);
  panel->addSubview(grey);
  inner->addSubview(rounded);  // below a decorated view: reached through its lines' parent
  auto screen = screenWith({panel});

  EXPECT_EQ(lineFrames(*inner).size(), 1u);
  EXPECT_EQ(grey->layer().borderColor(), BaseViewController::separatorGrey());
  EXPECT_EQ(grey->layer().borderWidth(), 0);
  EXPECT_EQ(rounded->layer().borderColor(), Color::white());
  EXPECT_EQ(rounded->layer().borderWidth(), 0.5);
  EXPECT_EQ(rounded->layer().cornerRadius(), 5);
  EXPECT_TRUE(rounded->layer().masksToBounds());
  EXPECT_TRUE(lineFrames(*panel).empty());
}

// On a phone profile nothing is decorated, even with an explicit setFrames call after the layout
// pass.
TEST_F(BaseViewControllerTest, PhoneDecoratesNothing) {
  ASSERT_TRUE(Device::configure("iphone-8"));
  auto bar = tagged(20000, Rect::make(0, 100, 300, 44));
  auto rounded = tagged(30000, Rect::make(0, 200, 100, 100));
  auto screen = screenWith({bar, rounded});
  screen->setFrames(nullptr);
  EXPECT_TRUE(bar->subviews().empty());
  EXPECT_EQ(rounded->layer().borderWidth(), 0);
  EXPECT_FALSE(rounded->layer().masksToBounds());
}

}  // namespace
