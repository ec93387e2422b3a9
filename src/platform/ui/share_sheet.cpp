/*
 * Builds a share sheet as an action-sheet panel of activities. The constructor adds the built-in
 * open activity when any item carries a URL, then the cancel action. addActivity slots each
 * further activity in just before cancel. Every choice, cancel included, ends in finish, which
 * passes the chosen title and its outcome to the completion handler when one is set.
 */
#include "platform/ui/share_sheet.h"

#include "platform/ui/application.h"

namespace platform {

ShareSheetController::ShareSheetController(std::vector<ShareItem> items)
    : items_(std::move(items)) {
  setPreferredStyle(AlertControllerStyle::ActionSheet);
  bool urls = false;
  for (const auto& item : items_) urls = urls || !item.url.empty();
  if (urls) {
    addActivity(kOpenActivity, [](const std::vector<ShareItem>& items) {
      bool opened = false;
      for (const auto& item : items)
        if (!item.url.empty()) opened = Application::shared().openURL(item.url) || opened;
      return opened;
    });
  }
  cancel_ = AlertAction::actionWithTitle("Cancel", AlertActionStyle::Cancel,
                                         [this](AlertAction&) { finish({}, false); });
  addAction(cancel_);
}

void ShareSheetController::addActivity(const std::string& title, Perform perform) {
  auto action = AlertAction::actionWithTitle(
      title, AlertActionStyle::Default,
      [this, title, perform](AlertAction&) { finish(title, perform ? perform(items_) : false); });
  // Activities go before the cancel choice.
  std::vector<std::shared_ptr<AlertAction>> rest;
  for (const auto& a : actions()) rest.push_back(a);
  // The new activity goes in front of cancel only while cancel is the last action; otherwise it is
  // appended.
  if (!rest.empty() && rest.back() == cancel_) {
    rest.insert(rest.end() - 1, action);
  } else {
    rest.push_back(action);
  }
  resetActions(std::move(rest));
}

void ShareSheetController::finish(const std::string& activity, bool completed) {
  if (completion_) completion_(activity, completed);
}

}  // namespace platform
