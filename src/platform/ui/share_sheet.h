#pragma once
// The share sheet: what a screen hands to other programs (a picture, or a file by its URL),
// presented modally as a panel of activities. On the desktop the built-in activity opens a
// shared file with the desktop's program for it; further activities (saving a picture, mail)
// are added by the screens that need them with addActivity().

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/image/image.h"
#include "platform/ui/alert.h"

namespace platform {

struct ShareItem {
  ImagePtr image;   // a picture, or
  std::string url;  // a file URL ("file:///...") or any other URL
  static ShareItem picture(ImagePtr image) { return {std::move(image), {}}; }
  static ShareItem fileURL(std::string url) { return {nullptr, std::move(url)}; }
};

class ShareSheetController : public AlertController {
 public:
  using Perform = std::function<bool(const std::vector<ShareItem>& items)>;
  // Told once when the sheet closes: the chosen activity's title (empty when cancelled) and
  // whether the activity did its work.
  using Completion = std::function<void(const std::string& activity, bool completed)>;

  explicit ShareSheetController(std::vector<ShareItem> items);
  std::string typeName() const override { return "ShareSheetController"; }

  const std::vector<ShareItem>& activityItems() const { return items_; }
  // Adds an activity before the cancel choice; call before presenting.
  void addActivity(const std::string& title, Perform perform);
  void setCompletionHandler(Completion completion) { completion_ = std::move(completion); }

  // The built-in activity's title.
  static constexpr const char* kOpenActivity = "Open";

 private:
  void finish(const std::string& activity, bool completed);
  std::vector<ShareItem> items_;
  Completion completion_;
  std::shared_ptr<AlertAction> cancel_;
};

}  // namespace platform
