/*
 * Implements the modal alert. loadView builds a dimmed full-screen view holding a centred panel
 * with a title, a message and one button per action. viewDidLayoutSubviews sizes the labels to
 * their text and places the buttons. A choice comes from a button tap or from Escape, through
 * chooseAction or handleKeyCommand. Either way choosing_ is set so that only one choice is taken,
 * the alert is dismissed, and the handler runs in the dismissal's completion while a shared_ptr
 * keeps the controller alive.
 */
#include "platform/ui/alert.h"

#include <algorithm>

#include "platform/base/device.h"
#include "platform/ui/render.h"

namespace platform {

namespace {
// Labels get this width less 16 on each side, 238 points. Two side-by-side buttons each get half,
// 135 points.
constexpr double kPanelWidth = 270;
constexpr double kButtonHeight = 44;
const Color kTint = Color::rgba(0, 0.478, 1);
const Color kDestructive = Color::rgba(1, 0.231, 0.188);
}  // namespace

std::shared_ptr<AlertAction> AlertAction::actionWithTitle(std::string title, AlertActionStyle style,
                                                          Handler handler) {
  auto a = std::make_shared<AlertAction>();
  a->title_ = std::move(title);
  a->style_ = style;
  a->handler_ = std::move(handler);
  return a;
}

std::shared_ptr<AlertController> AlertController::alertControllerWithTitle(
    std::string title, std::string message, AlertControllerStyle style) {
  auto alert = std::make_shared<AlertController>();
  alert->setTitle(std::move(title));
  alert->message_ = std::move(message);
  alert->style_ = style;
  return alert;
}

AlertController::AlertController() {
  // OverFullScreen keeps the screen beneath visible behind the dimmed root view.
  setModalPresentationStyle(ModalPresentationStyle::OverFullScreen);
}

void AlertController::addAction(std::shared_ptr<AlertAction> action) {
  // Null actions are dropped, so actions_ and the buttons built from it never hold null.
  if (action) actions_.push_back(std::move(action));
}

bool AlertController::handleKeyCommand(KeyCommand command) {
  // choosing_ stops a second Escape, or a button tap, from acting while the dismissal is under
  // way.
  if (command == KeyCommand::Back && !choosing_ && escapeHandler_) {
    choosing_ = true;
    auto self = shared_from_this();  // alive until the handler ran
    // The handler runs only after the alert is gone, so a handler that presents another screen
    // does not collide with this one.
    dismissViewController(true, [self, handler = escapeHandler_] { handler(); });
    return true;
  }
  // Without an escape handler, the first Cancel-style action is chosen. With none, Escape does
  // nothing and the alert stays up.
  if (command == KeyCommand::Back && !choosing_)
    for (const auto& action : actions_)
      if (action->style() == AlertActionStyle::Cancel) {
        chooseAction(action.get());
        break;
      }
  // True for every key, so keys never reach the views under the alert.
  return true;
}

void AlertController::chooseAction(const AlertAction* action) {
  // Blocks a second choice during the dismissal animation.
  if (choosing_) return;
  auto it = std::find_if(actions_.begin(), actions_.end(),
                         [&](const auto& a) { return a.get() == action; });
  // Pointers that are not among this alert's actions, and disabled actions, are ignored.
  if (it == actions_.end() || !(*it)->isEnabled()) return;
  choosing_ = true;
  std::shared_ptr<AlertAction> chosen = *it;
  auto self = shared_from_this();  // alive until the handler ran
  dismissViewController(true, [self, chosen] { chosen->runHandler(); });
}

void AlertController::loadView() {
  auto root = std::make_shared<View>(Rect{{0, 0}, Device::mainScreenSize()});
  root->setBackgroundColor(Color::black(0.4));
  // The height of 100 is provisional; viewDidLayoutSubviews sets the panel's real frame.
  auto panel = std::make_shared<View>(Rect::make(0, 0, kPanelWidth, 100));
  panel->setBackgroundColor(Color::gray(0.97, 0.98));
  panel->layer().setCornerRadius(13);
  panel->layer().setMasksToBounds(true);
  root->addSubview(panel);
  // The stored pointers are not owning; the views belong to the view hierarchy built here.
  panel_ = panel.get();

  auto titleLabel = std::make_shared<Label>();
  titleLabel->setFont(Font::boldSystemFont(17));
  titleLabel->setTextAlignment(TextAlignment::Center);
  titleLabel->setNumberOfLines(0);
  titleLabel->setText(title());
  panel->addSubview(titleLabel);
  titleLabel_ = titleLabel.get();

  auto messageLabel = std::make_shared<Label>();
  messageLabel->setFont(Font::systemFont(13));
  messageLabel->setTextAlignment(TextAlignment::Center);
  messageLabel->setNumberOfLines(0);
  messageLabel->setText(message_);
  panel->addSubview(messageLabel);
  messageLabel_ = messageLabel.get();

  // Cleared so that loading the view again does not add to the old button pointers; the button
  // indexes match actions_.
  buttons_.clear();
  for (auto& action : actions_) {
    auto button = std::make_shared<Button>();
    button->setTitle(action->title());
    button->setTitleColor(action->style() == AlertActionStyle::Destructive ? kDestructive : kTint);
    button->titleLabel()->setFont(action->style() == AlertActionStyle::Cancel
                                      ? Font::boldSystemFont(17)
                                      : Font::systemFont(17));
    button->layer().setBorderColor(Color::gray(0.8));
    button->layer().setBorderWidth(0.5);
    button->setEnabled(action->isEnabled());
    AlertAction* raw = action.get();
    // Taps go through chooseAction, so they get the same single-choice and enabled checks as
    // programmatic choices.
    button->addTarget(ControlEvent::TouchUpInside, [this, raw](View*) { chooseAction(raw); });
    panel->addSubview(button);
    buttons_.push_back(button.get());
  }
  setView(root);
}

void AlertController::viewDidLayoutSubviews() {
  if (!panel_) return;
  const Rect b = view()->bounds();
  const double inner = kPanelWidth - 32;
  double y = 20;
  const Size titleSize = measureText(title(), titleLabel_->font(), inner, 0);
  titleLabel_->setFrame(Rect::make(16, y, inner, titleSize.height));
  // The 4-point gap between title and message is added only when there is a message.
  y += titleSize.height + (message_.empty() ? 0 : 4);
  const Size messageSize = measureText(message_, messageLabel_->font(), inner, 0);
  messageLabel_->setFrame(Rect::make(16, y, inner, messageSize.height));
  y += messageSize.height + 20;
  // Two actions side by side (cancel on the left), otherwise stacked with cancel last.
  std::vector<std::size_t> order(buttons_.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // The stable partition keeps the action order but moves Cancel-style actions last. [A, Cancel,
  // B] gives order [0, 2, 1], stacked with Cancel at the bottom.
  std::stable_partition(order.begin(), order.end(), [&](std::size_t i) {
    return actions_[i]->style() != AlertActionStyle::Cancel;
  });
  if (order.size() == 2) {
    // With two buttons, a Cancel action is now at order[1]; the swap moves it to the left half.
    // [Cancel, Delete] partitions to [1, 0] and swaps back to [0, 1].
    if (actions_[order[1]]->style() == AlertActionStyle::Cancel) std::swap(order[0], order[1]);
    buttons_[order[0]]->setFrame(Rect::make(0, y, kPanelWidth / 2, kButtonHeight));
    buttons_[order[1]]->setFrame(Rect::make(kPanelWidth / 2, y, kPanelWidth / 2, kButtonHeight));
    y += kButtonHeight;
  } else {
    for (std::size_t i : order) {
      buttons_[i]->setFrame(Rect::make(0, y, kPanelWidth, kButtonHeight));
      y += kButtonHeight;
    }
  }
  // The panel is centred on the root, with a height equal to the accumulated y.
  panel_->setFrame(Rect::make(b.midX() - kPanelWidth / 2, b.midY() - y / 2, kPanelWidth, y));
}

}  // namespace platform
