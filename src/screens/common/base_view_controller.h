#pragma once
// The common base of the camera screen, the mode drawer and the settings screen. On iPad it
// decorates views by their tags after every layout pass of the root view:
//   10000  a grey line 0.5 points high along the top edge
//   15000  grey layer border of width 0 (no visible border)
//   20000  a grey line 0.5 points high along the top edge and one 1 point high along the bottom
//   30000  white layer border 0.5 points wide, corner radius 5, contents clipped
// On iPhone it decorates nothing.

#include "platform/ui/controller.h"
#include "platform/ui/view.h"

namespace umbrix {

// A separator line drawn by BaseViewController. Tag 0, no children.
class SeparatorLineView : public platform::View {
 public:
  using platform::View::View;
  std::string typeName() const override { return "SeparatorLineView"; }
};

class BaseViewController : public platform::ViewController {
 public:
  static constexpr long kTagTopLine = 10000;
  static constexpr long kTagGreyBorder = 15000;
  static constexpr long kTagTopAndBottomLines = 20000;
  static constexpr long kTagRoundedWhiteBorder = 30000;
  // 104/255 grey of the lines and borders.
  static platform::Color separatorGrey();

  std::string typeName() const override { return "BaseViewController"; }
  void viewDidLoad() override;
  void didReceiveMemoryWarning() override;
  // Decorates the root view's tree; subclasses that override it call it first.
  void viewDidLayoutSubviews() override;

  // Decorates the tagged views below `view` (the root view when none). A view that already
  // carries its separator lines from an earlier pass keeps them, refitted to its current
  // bounds, instead of getting another set.
  void setFrames(platform::View* view = nullptr);
};

}  // namespace umbrix
