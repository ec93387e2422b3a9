#pragma once
// Alerts: a title, a message and actions (default, cancel, destructive) drawn as a modal
// panel over the screen. Choosing an action dismisses the alert, then runs its handler.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/controller.h"
#include "platform/ui/controls.h"

namespace platform {

enum class AlertActionStyle { Default, Cancel, Destructive };
enum class AlertControllerStyle { Alert, ActionSheet };

class AlertAction {
 public:
  using Handler = std::function<void(AlertAction&)>;
  static std::shared_ptr<AlertAction> actionWithTitle(std::string title, AlertActionStyle style,
                                                      Handler handler = {});
  const std::string& title() const { return title_; }
  AlertActionStyle style() const { return style_; }
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool e) { enabled_ = e; }
  void runHandler() {
    if (handler_) handler_(*this);
  }

 private:
  std::string title_;
  AlertActionStyle style_ = AlertActionStyle::Default;
  Handler handler_;
  bool enabled_ = true;
};

class AlertController : public ViewController {
 public:
  static std::shared_ptr<AlertController> alertControllerWithTitle(
      std::string title, std::string message,
      AlertControllerStyle style = AlertControllerStyle::Alert);
  AlertController();
  std::string typeName() const override { return "AlertController"; }

  const std::string& message() const { return message_; }
  void setMessage(std::string m) { message_ = std::move(m); }
  AlertControllerStyle preferredStyle() const { return style_; }
  void setPreferredStyle(AlertControllerStyle s) { style_ = s; }
  void addAction(std::shared_ptr<AlertAction> action);
  const std::vector<std::shared_ptr<AlertAction>>& actions() const { return actions_; }
  // The buttons, in the order of actions() (after the view loaded).
  const std::vector<Button*>& actionButtons() const { return buttons_; }
  // As if the user chose the action: dismisses (animated), then runs the handler.
  void chooseAction(const AlertAction* action);

  void loadView() override;
  void viewDidLayoutSubviews() override;
  // Escape chooses the cancelling action, if there is one (or, with an escape handler, closes
  // the alert and runs that instead). Every other key is the alert's: it stays up until
  // answered, and nothing under it hears the key.
  bool handleKeyCommand(KeyCommand command) override;
  // For a question that Escape leaves unanswered rather than answers with its cancelling action.
  void setEscapeHandler(std::function<void()> handler) { escapeHandler_ = std::move(handler); }

 protected:
  // Replaces the actions (before the view loaded), for sheets that order their own.
  void resetActions(std::vector<std::shared_ptr<AlertAction>> actions) {
    actions_ = std::move(actions);
  }

 private:
  std::string message_;
  AlertControllerStyle style_ = AlertControllerStyle::Alert;
  std::vector<std::shared_ptr<AlertAction>> actions_;
  std::function<void()> escapeHandler_;
  std::vector<Button*> buttons_;
  View* panel_ = nullptr;
  Label* titleLabel_ = nullptr;
  Label* messageLabel_ = nullptr;
  bool choosing_ = false;
};

}  // namespace platform
