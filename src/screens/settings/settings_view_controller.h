#pragma once
// The settings screen: a main panel whose buttons open the usage help, the product's support
// page in the desktop's browser and a tell-a-friend mail, and the usage-help panel with a back
// button. On iPad the camera screen lays it over the picture; on iPhone the camera screen's own
// settings panel hosts the same screen through SettingsPanelView.

#include <memory>
#include <optional>
#include <string>

#include "platform/mail/mail_composer.h"
#include "platform/ui/controls.h"
#include "screens/common/base_view_controller.h"

namespace umbrix {

class SettingsViewController : public BaseViewController, public platform::MailComposerDelegate {
 public:
  // The product's pages.
  static constexpr const char* kSupportPageAddress = "https://umbrix.app/support/";
  static constexpr const char* kStorePageAddress = "https://umbrix.app/camera/";
  static constexpr const char* kMailSubject = "Good iPhone app";
  static constexpr const char* kMailText =
      "Hey! I found great app for the iPhone. I think you'll enjoy it";
  static constexpr const char* kStoreLinkText = "Umbrix Camera (Photo & Video)";
  static constexpr const char* kIconResource = "114.png";
  static constexpr const char* kAttachmentName = "icon.jpeg";

  // Registers the screen under "SettingsViewController" and the phone panel's host view under
  // "SettingsPanelView".
  static void registerLayoutClass();

  std::string typeName() const override { return "SettingsViewController"; }

  platform::View* settingsView = nullptr;
  platform::View* howToUseView = nullptr;
  platform::Button* backButton = nullptr;
  // The "Save to Pictures" row's subtitle: whether captures are copied to the photo library.
  platform::Label* photoAccessLabel = nullptr;
  // The "Noise reduction" row's subtitle: Auto or Off, as kept.
  platform::Label* noiseReductionLabel = nullptr;
  // The "Tell a friend" row: shown only where a mail program can take the mail.
  platform::View* tellFriendRow = nullptr;

  void howToUseModeButton(platform::View* sender);
  void switchBack(platform::View* sender);
  void appSupportButton(platform::View* sender);
  void tellFriendButton(platform::View* sender);
  // Turns copying into the photo library on or off (the answer to its access question).
  void photoAccessButton(platform::View* sender);
  // The row's subtitle for the library's current answer.
  void updatePhotoAccessLabel();
  // Switches noise reduction between Auto and Off, keeps the choice and applies it to the
  // camera.
  void noiseReductionButton(platform::View* sender);
  void updateNoiseReductionLabel();
  static constexpr const char* kNoiseReductionAuto = "Auto: a cleaner picture in the dark";
  static constexpr const char* kNoiseReductionOff = "Off: the sensor's picture as it is";
  static constexpr const char* kPhotoAccessAllowed = "On: also copied to your Pictures";
  static constexpr const char* kPhotoAccessDenied = "Off: kept in Umbrix Camera only";
  static constexpr const char* kPhotoAccessUndecided = "Off until you allow it";
  void viewDidLoad() override;
  // Tells the user on screen why something they asked for cannot happen.
  void presentProblem(const std::string& title, const std::string& message);
  void viewDidLayoutSubviews() override;
  // The help is shown in place of the settings' rows.
  bool showsHelp() const { return howToUseView && !howToUseView->isHidden(); }
  void mailComposeController(platform::MailComposer& controller,
                             const platform::Result<platform::MailComposeResult>& result) override;

  // `text` with every byte outside the URL character set written as %XX of its UTF-8 encoding.
  // Existing %XX escapes are kept, so an address is never escaped twice.
  static std::string percentEscaped(const std::string& text);
  // True for "scheme:rest" with a valid scheme and no spaces or control characters.
  static bool isValidURL(const std::string& url);
  // The mail's HTML body: the greeting and a link to the store page.
  static std::string mailBody();

 private:
  static constexpr double kHelpMargin = 16;
  static constexpr double kHelpTextGap = 4;
  static constexpr double kHelpSectionGap = 20;
  void stackHelp();
  // The rows of the main panel follow each other at the layout's spacing, with no hole where a
  // row is hidden.
  void stackRows();
};

// A view of the iPhone camera screen's settings panel that shows the settings screen inside it,
// built from the "SettingsViewController" scene of the same layout when first laid out.
class SettingsPanelView : public platform::View {
 public:
  using platform::View::View;
  std::string typeName() const override { return "SettingsPanelView"; }
  void layoutSubviews() override;
  SettingsViewController* controller() const { return controller_.get(); }
  // Builds the hosted screen now if it is not there yet; false when the layout has no scene.
  bool loadController();

 private:
  std::shared_ptr<SettingsViewController> controller_;
  bool failed_ = false;
};

}  // namespace umbrix
