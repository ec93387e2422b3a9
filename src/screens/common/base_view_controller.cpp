/*
 * On iPad, after each layout pass of the root view, setFrames walks the view tree and decorates
 * each child by its tag with grey separator lines or layer borders, then descends into any child
 * that has children of its own. placeLines finds a view's existing lines by their
 * SeparatorLineView type through linesOf, so later passes refit the same lines to the new bounds
 * instead of stacking more. On iPhone setFrames returns at once.
 */
#include "screens/common/base_view_controller.h"

#include <vector>

#include "platform/base/device.h"

namespace umbrix {

using platform::Color;
using platform::Rect;
using platform::View;

Color BaseViewController::separatorGrey() {
  return Color::gray(104.0 / 255.0);
}

void BaseViewController::viewDidLoad() {
  platform::ViewController::viewDidLoad();
}

void BaseViewController::didReceiveMemoryWarning() {
  platform::ViewController::didReceiveMemoryWarning();
}

void BaseViewController::viewDidLayoutSubviews() {
  platform::ViewController::viewDidLayoutSubviews();
  // Runs after every layout pass, so the lines follow bounds changes such as a rotation.
  setFrames(nullptr);
}

namespace {

// The separator lines a view carries, in the order they were added: top first.
std::vector<View*> linesOf(View& view) {
  std::vector<View*> lines;
  for (const auto& child : view.subviews())
    if (child->isMemberOfClass<SeparatorLineView>()) lines.push_back(child.get());
  return lines;
}

void addLine(View& view, Rect frame) {
  auto line = View::create<SeparatorLineView>(frame);
  line->setBackgroundColor(BaseViewController::separatorGrey());
  view.addSubview(line);
}

// Puts the tag's lines on `view`, or refits the ones an earlier pass added.
void placeLines(View& view, bool bottomLine) {
  const Rect b = view.bounds();
  const Rect top = Rect::make(0, 0, b.width(), 0.5);
  // The bottom line fills the last point row; a bounds height of 44 puts it at y 43.
  const Rect bottom = Rect::make(0, b.height() - 1, b.width(), 1.0);
  std::vector<View*> lines = linesOf(view);
  // No lines yet means this is the first pass over this view.
  if (lines.empty()) {
    addLine(view, top);
    if (bottomLine) addLine(view, bottom);
    return;
  }
  // The first line was added first, so it is always the top one.
  lines[0]->setFrame(top);
  if (bottomLine) {
    if (lines.size() > 1) {
      lines[1]->setFrame(bottom);
    } else {
      // A view that has only its top line gets the missing bottom one here.
      addLine(view, bottom);
    }
  }
}

}  // namespace

void BaseViewController::setFrames(View* view) {
  if (!platform::Device::isPad()) return;
  if (!view) view = this->view();
  if (!view) return;
  // By index: the decoration adds children to the children, never to `view` itself.
  for (std::size_t i = 0; i < view->subviews().size(); ++i) {
    View* child = view->subviews()[i].get();
    // Lines added by earlier passes are skipped, so they are neither decorated nor walked.
    if (child->isMemberOfClass<SeparatorLineView>()) continue;
    const long tag = child->tag();
    if (tag == kTagGreyBorder) {
      child->layer().setBorderColor(separatorGrey());
      child->layer().setBorderWidth(0);
    }
    if (tag == kTagTopLine || tag == kTagTopAndBottomLines)
      placeLines(*child, tag == kTagTopAndBottomLines);
    if (tag == kTagRoundedWhiteBorder) {
      child->layer().setBorderColor(Color::white());
      child->layer().setBorderWidth(0.5);
      child->layer().setCornerRadius(5);
      child->layer().setMasksToBounds(true);
    }
    if (!child->subviews().empty()) setFrames(child);
  }
}

}  // namespace umbrix
