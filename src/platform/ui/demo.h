#pragma once
// The demonstration screen shown while the application has no screens of its own
// (resources/layouts/Demo.json): a few controls wired by name, to see that drawing, touches,
// animation and alerts work.

#include "platform/ui/controller.h"
#include "platform/ui/controls.h"

namespace platform {

class DemoViewController : public ViewController {
 public:
  std::string typeName() const override { return "DemoViewController"; }
  void viewDidLoad() override;
  void viewDidAppear(bool animated) override;

  void sliderChanged(View* sender);
  void showAlert(View* sender);
  void toggleBox();

  Label* valueLabel = nullptr;
  Slider* slider = nullptr;
  View* box = nullptr;
  BusyIndicator* spinner = nullptr;

  // The screen built from its layout resource; nullptr (and a log line) when that fails.
  static std::shared_ptr<DemoViewController> create();

  // Fills the outlet and action table (the layout loader knows the class itself).
  static void registerBindings();
};

}  // namespace platform
