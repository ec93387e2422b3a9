/*
 * Drives the settings screen: it binds the layout's outlets and actions, switches between the rows
 * panel and the help panel, toggles photo-library copying and noise reduction, opens the support
 * page and composes a tell-a-friend mail. On load, the subtitles are filled in, the mail row is
 * hidden when no mail program exists, and the visible rows are restacked. The help is restacked on
 * every layout pass. SettingsPanelView builds the same controller from the layout on its first
 * layout pass and hosts its view, trying only once when the scene cannot be built.
 */
#include "screens/settings/settings_view_controller.h"

#include <cctype>

#include "camera/camera_controller.h"
#include "camera/noise_reduction_setting.h"
#include "platform/base/log.h"
#include "platform/image/image_codec.h"
#include "platform/image/image_resources.h"
#include "platform/photos/photo_library.h"
#include "platform/ui/alert.h"
#include "platform/ui/application.h"
#include "platform/ui/layout.h"
#include "platform/ui/render.h"
#include "platform/ui/scroll.h"

namespace umbrix {

using platform::Rect;
using platform::View;

void SettingsViewController::registerLayoutClass() {
  // Each outlet and action is bound by the name the layout file uses, and an action name ends in a
  // colon because its method takes the sending view. An outlet left unbound keeps its null
  // default, which is why every method here checks its outlets before use.
  platform::Bindings<SettingsViewController>::shared()
      .outlet("settingsView", &SettingsViewController::settingsView)
      .outlet("howToUseView", &SettingsViewController::howToUseView)
      .outlet("backButton", &SettingsViewController::backButton)
      .outlet("photoAccessLabel", &SettingsViewController::photoAccessLabel)
      .outlet("tellFriendRow", &SettingsViewController::tellFriendRow)
      .outlet("noiseReductionLabel", &SettingsViewController::noiseReductionLabel)
      .action("noiseReductionButton:", &SettingsViewController::noiseReductionButton)
      .action("howToUseModeButton:", &SettingsViewController::howToUseModeButton)
      .action("switchBack:", &SettingsViewController::switchBack)
      .action("appSupportButton:", &SettingsViewController::appSupportButton)
      .action("tellFriendButton:", &SettingsViewController::tellFriendButton)
      .action("photoAccessButton:", &SettingsViewController::photoAccessButton);
  platform::Layout::registerControllerClass<SettingsViewController>("SettingsViewController");
  platform::Layout::registerViewClass("SettingsPanelView",
                                      [] { return View::create<SettingsPanelView>(); });
}

// ---- panels -----------------------------------------------------------------------------------

void SettingsViewController::howToUseModeButton(View*) {
  // Only visibility changes here, and switchBack undoes exactly these three steps.
  if (settingsView) settingsView->setHidden(true);
  if (howToUseView) howToUseView->setHidden(false);
  if (backButton) backButton->setHidden(false);
}

void SettingsViewController::switchBack(View*) {
  if (settingsView) settingsView->setHidden(false);
  if (howToUseView) howToUseView->setHidden(true);
  if (backButton) backButton->setHidden(true);
}

// ---- photo library access ---------------------------------------------------------------------

void SettingsViewController::viewDidLoad() {
  BaseViewController::viewDidLoad();
  updatePhotoAccessLabel();
  updateNoiseReductionLabel();
  // The row's visibility is settled before stackRows, which skips hidden rows, so no gap is left
  // where the row was.
  if (tellFriendRow) tellFriendRow->setHidden(!platform::MailComposer::canSendMail());
  stackRows();
}

void SettingsViewController::stackRows() {
  if (!settingsView) return;
  const auto rows = settingsView->subviews();
  if (rows.size() < 2) return;
  // The spacing is the one the layout gives its first two rows.
  const double gap = rows[1]->frame().minY() - rows[0]->frame().maxY();
  // Example: rows at y 10–50 and 60–100 give a gap of 10; if the second row is hidden, the third
  // is moved to start at 60. The first row's top is the starting point even when that row itself
  // is hidden.
  double y = rows[0]->frame().minY();
  for (const auto& row : rows) {
    if (row->isHidden()) continue;
    Rect f = row->frame();
    f.origin.y = y;
    row->setFrame(f);
    y = f.maxY() + gap;
  }
}

void SettingsViewController::presentProblem(const std::string& title, const std::string& message) {
  auto alert = platform::AlertController::alertControllerWithTitle(title, message);
  alert->addAction(
      platform::AlertAction::actionWithTitle("OK", platform::AlertActionStyle::Cancel));
  presentViewController(alert, true);
}

void SettingsViewController::viewDidLayoutSubviews() {
  BaseViewController::viewDidLayoutSubviews();
  // The help is restacked after every layout pass because the text heights depend on the widths
  // the layout has just given the labels.
  stackHelp();
}

void SettingsViewController::stackHelp() {
  // The help is sections of an icon, a heading and a text. Each text sits right under its
  // heading and is as tall as it reads at the width it has; the sections follow each other.
  auto* scroll = dynamic_cast<platform::ScrollView*>(howToUseView);
  if (!scroll) return;
  const auto children = scroll->subviews();
  double y = kHelpMargin;
  // Children are read in groups of three in subview order; one or two children left over after the
  // last full group are not moved.
  for (std::size_t i = 0; i + 2 < children.size(); i += 3) {
    auto* icon = dynamic_cast<platform::ImageView*>(children[i].get());
    auto* heading = dynamic_cast<platform::Label*>(children[i + 1].get());
    auto* text = dynamic_cast<platform::Label*>(children[i + 2].get());
    if (!icon || !heading || !text) return;  // not the help's sections: left as laid out
    Rect h = heading->frame();
    h.origin.y = y;
    heading->setFrame(h);
    Rect f = icon->frame();
    f.origin.y = y;
    icon->setFrame(f);
    Rect t = text->frame();
    t.origin.y = h.maxY() + kHelpTextGap;
    t.size.height = platform::measureText(text->text(), text->font(), t.width(), 0).height;
    text->setFrame(t);
    // Example: a heading 20 tall at y 16 puts its text at 40; if the text measures 50 tall it ends
    // at 90, so the next section starts at 90 + 20 = 110, unless the icon reaches lower.
    y = std::max(t.maxY(), f.maxY()) + kHelpSectionGap;
  }
  // The content height is where a next section would start, so the last section keeps the section
  // gap below it.
  scroll->setContentSize({scroll->bounds().width(), y});
}

void SettingsViewController::updatePhotoAccessLabel() {
  if (!photoAccessLabel) return;
  // Only Authorized reads as on; NotDetermined gets its own text, and every other status reads as
  // off.
  switch (platform::PhotoLibrary::sharedPhotoLibrary().authorizationStatus()) {
    case platform::PhotoAuthorizationStatus::Authorized:
      photoAccessLabel->setText(kPhotoAccessAllowed);
      break;
    case platform::PhotoAuthorizationStatus::NotDetermined:
      photoAccessLabel->setText(kPhotoAccessUndecided);
      break;
    default:
      photoAccessLabel->setText(kPhotoAccessDenied);
      break;
  }
}

void SettingsViewController::photoAccessButton(View*) {
  platform::PhotoLibrary& library = platform::PhotoLibrary::sharedPhotoLibrary();
  const bool allowed =
      library.authorizationStatus() == platform::PhotoAuthorizationStatus::Authorized;
  // The button flips between Authorized and Denied; from NotDetermined or any other status it sets
  // Authorized.
  library.setAuthorizationStatus(allowed ? platform::PhotoAuthorizationStatus::Denied
                                         : platform::PhotoAuthorizationStatus::Authorized);
  updatePhotoAccessLabel();
}

// ---- noise reduction ---------------------------------------------------------------------------

void SettingsViewController::updateNoiseReductionLabel() {
  if (!noiseReductionLabel) return;
  noiseReductionLabel->setText(noiseReductionSetting() == denoise::NoiseReductionMode::Off
                                   ? kNoiseReductionOff
                                   : kNoiseReductionAuto);
}

void SettingsViewController::noiseReductionButton(View*) {
  const auto mode = noiseReductionSetting() == denoise::NoiseReductionMode::Off
                        ? denoise::NoiseReductionMode::Auto
                        : denoise::NoiseReductionMode::Off;
  // The choice is kept before the label is updated, because updateNoiseReductionLabel reads the
  // kept setting back rather than taking mode.
  keepNoiseReductionSetting(mode);
  CameraController::sharedController()->setNoiseReduction(mode);
  updateNoiseReductionLabel();
}

// ---- support page -----------------------------------------------------------------------------

std::string SettingsViewController::percentEscaped(const std::string& text) {
  // Letters, digits and the characters that may stand in a URL as they are.
  static const std::string kept = "-._~:/?#[]@!$&'()*+,;=";
  auto isHex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // Works byte by byte, so a multibyte UTF-8 character is escaped one byte at a time: é becomes
  // %C3%A9, a space becomes %20 and a bare percent sign becomes %25.
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80 &&
        (std::isalnum(byte) || kept.find(static_cast<char>(byte)) != std::string::npos)) {
      out += static_cast<char>(byte);
    } else if (byte == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])) {
      out += '%';
    } else {
      out += '%';
      out += digits[byte >> 4];
      out += digits[byte & 0xF];
    }
  }
  return out;
}

bool SettingsViewController::isValidURL(const std::string& url) {
  const size_t colon = url.find(':');
  // A scheme needs at least one character before the colon and something after it: "a:b" passes,
  // while ":b" and "a:" fail.
  if (colon == std::string::npos || colon == 0 || colon + 1 >= url.size()) return false;
  if (!std::isalpha(static_cast<unsigned char>(url[0]))) return false;
  for (size_t i = 1; i < colon; ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  for (const char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  return true;
}

void SettingsViewController::appSupportButton(View*) {
  // The address is escaped before it is checked, so stray spaces or non-ASCII characters are
  // written as escapes instead of failing the check.
  const std::string url = percentEscaped(kSupportPageAddress);
  if (!isValidURL(url)) {
    platform::log("The support page address is no URL: %@", url);
    return;
  }
  // A false result means nothing took the address, and the user gets an alert naming it rather
  // than a button that does nothing.
  if (!platform::Application::shared().openURL(url)) {
    std::string message = "No web browser or desktop opener could show ";
    message += url;
    message += '.';
    presentProblem("Cannot Open the Support Page", message);
  }
}

// ---- tell a friend ----------------------------------------------------------------------------

std::string SettingsViewController::mailBody() {
  // The link text writes the ampersand as &amp; because the body goes to the composer as HTML.
  return std::string(kMailText) + " <a href=\"" + kStorePageAddress + "\">" +
         "Umbrix Camera (Photo &amp; Video)" + "</a>";
}

void SettingsViewController::tellFriendButton(View*) {
  auto composer = platform::MailComposer::create();
  if (!composer) {
    // The row is hidden where no mail program exists; one removed meanwhile still says so.
    presentProblem("No Mail Program",
                   "Install a mail program (sendmail, such as msmtp-mta) or a desktop mail "
                   "client to tell a friend.");
    return;
  }
  composer->setMailComposeDelegate(this);
  composer->setSubject(kMailSubject);
  composer->setMessageBody(mailBody(), true);
  // The icon goes out as a JPEG, so its bytes match the type and name the recipient sees.
  if (auto icon = platform::imageNamed(kIconResource)) {
    // An empty encoding is treated as failure, and the mail goes without the attachment.
    std::string jpeg = platform::encodeJPEG(*icon, 0.9);
    if (!jpeg.empty()) composer->addAttachmentData(std::move(jpeg), "image/jpeg", kAttachmentName);
  } else {
    platform::log("The mail goes without its icon: %@ is missing", std::string(kIconResource));
  }
  platform::Application::shared().setStatusBarHidden(false);
  presentViewController(composer, true);
}

void SettingsViewController::mailComposeController(
    platform::MailComposer& controller, const platform::Result<platform::MailComposeResult>&) {
  platform::Application::shared().setStatusBarHidden(true);
  controller.dismissViewController(true);
}

// ---- the phone panel's host ---------------------------------------------------------------------

bool SettingsPanelView::loadController() {
  if (controller_) return true;
  if (failed_) return false;
  auto made =
      platform::Layout::instantiate<SettingsViewController>("Main", "SettingsViewController");
  if (!made) {
    // failed_ latches, so a scene the layout cannot build is tried and logged once rather than on
    // every layout pass.
    failed_ = true;
    platform::log("Could not build the settings panel: %@", made.error().message);
    return false;
  }
  controller_ = *made;
  View* content = controller_->view();
  // The hosted view fills the panel now and, through the flexible masks, keeps filling it when the
  // panel resizes.
  content->setFrame(bounds());
  content->setAutoresizingMask(platform::AutoresizingFlexibleWidth |
                               platform::AutoresizingFlexibleHeight);
  addSubview(controller_->viewPtr());
  return true;
}

void SettingsPanelView::layoutSubviews() {
  // The controller is built lazily on the first layout pass, when the panel has bounds to size the
  // hosted view to.
  loadController();
}

}  // namespace umbrix
