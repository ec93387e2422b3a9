/*
 * Binds the drawer's outlets and actions for the layouts and carries out the toggle, the mode
 * choice, the highlighting and the sliding. A tap on a mode button colours that button, reports
 * the mode to the delegate if it still exists, and then starts the close slide. Opening first
 * re-reads the camera's mode from the mode source, so the highlight is current before the panel
 * shows. Both directions go through slideTo, which animates only the panel's y and records the new
 * state in the animation's completion, guarded by a weak reference to the controller.
 */
#include "screens/camera/drawer_view_controller.h"

#include "platform/ui/layout.h"

namespace umbrix {

using platform::Button;
using platform::Color;
using platform::Rect;
using platform::View;

// The casts to Action pick the one-argument action overloads, because normButton, highButton and
// maxButton also name the getters that return the outlets, so the plain member pointer would be
// ambiguous.
void DrawerViewController::registerLayoutClass() {
  using Self = DrawerViewController;
  using Action = void (Self::*)(View*);
  platform::Bindings<Self>::shared()
      .outlet("drawerView", &Self::drawerView_)
      .outlet("normButton", &Self::normButton_)
      .outlet("highButton", &Self::highButton_)
      .outlet("maxButton", &Self::maxButton_)
      .outlet("closeButton", &Self::closeButton_)
      .action("drawerButton:", static_cast<Action>(&Self::drawerButton))
      .action("normButton:", static_cast<Action>(&Self::normButton))
      .action("highButton:", static_cast<Action>(&Self::highButton))
      .action("maxButton:", static_cast<Action>(&Self::maxButton));
  platform::Layout::registerControllerClass<Self>("DrawerViewController");
}

void DrawerViewController::viewWillAppear(bool animated) {
  BaseViewController::viewWillAppear(animated);
  // Re-colours on every appearance, so a mode changed elsewhere while the drawer was hidden shows
  // correctly.
  highlightMode();
}

void DrawerViewController::drawerButton(View*) {
  if (opened_) {
    closeDrawer();
  } else {
    openDrawer();
  }
}

void DrawerViewController::normButton(View*) {
  chooseMode(0);
}
void DrawerViewController::highButton(View*) {
  chooseMode(1);
}
void DrawerViewController::maxButton(View*) {
  chooseMode(2);
}

void DrawerViewController::chooseMode(std::int32_t mode) {
  colourButtons(mode);
  // The delegate is held weakly: if it is gone the choice is dropped, but the buttons are still
  // coloured and the drawer still closes.
  if (auto d = delegate_.lock()) d->drawerClosedWithMode(mode);
  closeDrawer();
}

void DrawerViewController::highlightMode() {
  if (modeSource_) colourButtons(modeSource_());
}

void DrawerViewController::colourButtons(std::int32_t mode) {
  if (mode < 0 || mode > 2) return;
  // Null outlets are skipped; for mode 1, for example, the high button turns yellow and the normal
  // and max buttons white.
  Button* const buttons[] = {normButton_, highButton_, maxButton_};
  for (std::int32_t i = 0; i < 3; ++i) {
    if (buttons[i])
      buttons[i]->setTitleColor(i == mode ? highlightColor() : Color::white(),
                                platform::ControlStateNormal);
  }
}

void DrawerViewController::openDrawer() {
  highlightMode();
  slideTo(kOpenY, true);
}

void DrawerViewController::closeDrawer() {
  slideTo(kClosedY, false);
}

// The panel pointer is taken when the slide starts; only y changes, x is reset to 0 and the size
// is kept.
void DrawerViewController::slideTo(double y, bool openedWhenDone) {
  View* panel = drawerView_;
  // The completion may come after the drawer was replaced; it must not outlive it.
  std::weak_ptr<platform::ViewController> self = weak_from_this();
  View::animate(
      kSlideDuration, 0, platform::AnimationCurve::EaseOut,
      [panel, y] {
        if (!panel) return;
        const Rect f = panel->frame();
        panel->setFrame(Rect::make(0, y, f.width(), f.height()));
      },
      [self, this, openedWhenDone](bool) {
        // `this` is used only after the lock succeeds; overlapping slides each set their own
        // target, so the state of whichever completes last remains.
        if (self.lock()) opened_ = openedWhenDone;
      });
}

}  // namespace umbrix
