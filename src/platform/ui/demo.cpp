/*
 * Builds and drives the demonstration screen. registerBindings maps the names used by the layout
 * to the outlet members and action methods. create builds the controller from the "Demo" layout.
 * The lifecycle and action methods then act only on the outlets the layout actually filled, and
 * skip any that are still nullptr.
 */
#include "platform/ui/demo.h"

#include <cstdio>

#include "platform/base/log.h"
#include "platform/ui/alert.h"
#include "platform/ui/application.h"
#include "platform/ui/layout.h"

namespace platform {

// Names ending in a colon go to methods that take the sender view; "toggleBox" goes to the one
// that takes none.
void DemoViewController::registerBindings() {
  Bindings<DemoViewController>::shared()
      .outlet("valueLabel", &DemoViewController::valueLabel)
      .outlet("slider", &DemoViewController::slider)
      .outlet("box", &DemoViewController::box)
      .outlet("spinner", &DemoViewController::spinner)
      .action("sliderChanged:", &DemoViewController::sliderChanged)
      .action("showAlert:", &DemoViewController::showAlert)
      .action("toggleBox", &DemoViewController::toggleBox);
}

std::shared_ptr<DemoViewController> DemoViewController::create() {
  // The result holds either the controller or an error carrying a message.
  auto result = Layout::instantiate<DemoViewController>("Demo", "DemoViewController");
  if (!result) {
    log("Could not build the demonstration screen: %@", result.error().message);
    return nullptr;
  }
  return *result;
}

void DemoViewController::viewDidLoad() {
  // Runs the slider action once by hand, so the label shows the slider's starting value before any
  // drag.
  if (slider) sliderChanged(slider);
}

void DemoViewController::viewDidAppear(bool) {
  if (spinner) spinner->startAnimating();
}

void DemoViewController::sliderChanged(View*) {
  if (!slider || !valueLabel) return;
  char text[32];
  // A value of 1.5 reads "x 1.5"; anything longer than the 32-byte buffer is cut short.
  std::snprintf(text, sizeof text, "x %.1f", slider->value());
  valueLabel->setText(text);
}

void DemoViewController::showAlert(View*) {
  auto alert = AlertController::alertControllerWithTitle(
      "Umbrix Camera", "The camera screens come next. This window draws, animates and answers.");
  alert->addAction(AlertAction::actionWithTitle("OK", AlertActionStyle::Cancel));
  presentViewController(alert, true);
}

void DemoViewController::toggleBox() {
  if (!box) return;
  // Read before animating so the block sets the opposite state: from identity the box turns 45
  // degrees at alpha 0.6, and from any other transform it returns to identity at full alpha.
  const bool turned = !box->transform().isIdentity();
  View::animate(0.3, [&] {
    box->setTransform(turned ? AffineTransform::identity()
                             : AffineTransform::makeRotation(M_PI / 4));
    box->setAlpha(turned ? 1.0 : 0.6);
  });
}

}  // namespace platform
