// The settings screen on its own, built from each device's layout: the two panels, the support
// page handed to the desktop, and the tell-a-friend mail with its composer.

#include "screens/settings/settings_view_controller.h"

#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "camera/noise_reduction_setting.h"
#include "platform/base/device.h"
#include "platform/base/log.h"
#include "platform/base/run_loop.h"
#include "platform/base/user_defaults.h"
#include "platform/image/image_codec.h"
#include "platform/photos/photo_library.h"
#include "platform/ui/alert.h"
#include "platform/ui/application.h"
#include "platform/ui/layout.h"
#include "platform/ui/window.h"
#include "settings_test_support.h"
#include "test_support.h"

using namespace umbrix;

namespace {

using platform::Application;
using platform::Device;
using platform::MailComposer;
using platform::View;

using settingstest::rowButton;

// Each test runs once per device profile given as the parameter. The constructor configures that
// device, empties the layout directory and cache, and registers the controller's layout class so
// "Main" can build it. It swaps in a URL opener that records each address in opened_ and answers
// with openerSucceeds_. The status bar starts hidden; the mail tests check that the composer shows
// it and that closing the composer hides it again.
class SettingsScreenTest : public testsupport::MainLoopTest,
                           public ::testing::WithParamInterface<const char*> {
 protected:
  SettingsScreenTest() {
    Device::configure(GetParam());
    // Both calls come after Device::configure, so show() instantiates its layout afresh under this
    // test's profile.
    platform::Layout::setDirectory({});
    platform::Layout::clearCache();
    SettingsViewController::registerLayoutClass();
    Application::shared().setURLOpener([this](const std::string& url) {
      opened_.push_back(url);
      return openerSucceeds_;
    });
    Application::shared().setStatusBarHidden(true);
  }
  ~SettingsScreenTest() override {
    // The window lets go of the controller before either is released. The opener is removed
    // because its lambda captures this fixture, which is gone once the test ends. The profile goes
    // back to the default for the tests that follow.
    if (window_) window_->setRootViewController(nullptr);
    screen_.reset();
    window_.reset();
    Application::shared().setURLOpener({});
    Device::configure(Device::defaultProfileName());
  }

  void show() {
    // Builds the controller from the "Main" layout and puts it in a window of the configured
    // screen size. Half a second of test time then passes for layout and animations. The last
    // check fixes which back control each device's layout must offer.
    auto made =
        platform::Layout::instantiate<SettingsViewController>("Main", "SettingsViewController");
    ASSERT_TRUE(made) << made.error().message;
    screen_ = *made;
    window_ = std::make_shared<platform::Window>(platform::Rect{{0, 0}, Device::mainScreenSize()});
    window_->setRootViewController(screen_);
    window_->makeKeyAndVisible();
    window_->layoutIfNeeded();
    advance(0.5);
    ASSERT_TRUE(screen_->settingsView && screen_->howToUseView);
    // The phone's panel goes back with the camera screen's header arrow, the tablet's with
    // its own.
    ASSERT_EQ(screen_->backButton != nullptr, Device::isPad());
  }
  void press(const std::string& title) {
    // Fires the row's button as a finished touch, without hit testing, so a hidden row can still
    // be pressed, as the tell-a-friend test does.
    platform::Button* button = rowButton(screen_->settingsView, title);
    ASSERT_NE(button, nullptr) << "no row \"" << title << "\"";
    button->sendActions(platform::ControlEvent::TouchUpInside);
  }
  MailComposer* composer() const {
    // Null both when nothing is presented and when the presented controller is something else,
    // such as an alert.
    return dynamic_cast<MailComposer*>(screen_->presentedViewController());
  }

  std::shared_ptr<SettingsViewController> screen_;
  std::shared_ptr<platform::Window> window_;
  std::vector<std::string> opened_;
  // The answer the recording opener gives; set to false to make the desktop refuse an address.
  bool openerSucceeds_ = true;
};

// Every TEST_P below runs three times, once under each of these profiles.
INSTANTIATE_TEST_SUITE_P(Devices, SettingsScreenTest,
                         ::testing::Values("iphone-8", "ipad", "desktop"));

TEST_P(SettingsScreenTest, HelpAndBackSwitchPanels) {
  show();
  // Opens on the main panel.
  EXPECT_FALSE(screen_->settingsView->isHidden());
  EXPECT_TRUE(screen_->howToUseView->isHidden());
  if (screen_->backButton) {
    EXPECT_TRUE(screen_->backButton->isHidden());
  }

  press("How to use");
  EXPECT_TRUE(screen_->settingsView->isHidden());
  EXPECT_FALSE(screen_->howToUseView->isHidden());
  EXPECT_TRUE(screen_->showsHelp());
  if (screen_->backButton) {
    EXPECT_FALSE(screen_->backButton->isHidden());
  }

  // Where the layout has no back button, the test calls the controller's switchBack action
  // directly.
  if (screen_->backButton) {
    screen_->backButton->sendActions(platform::ControlEvent::TouchUpInside);
  } else {
    screen_->switchBack(nullptr);
  }
  EXPECT_FALSE(screen_->settingsView->isHidden());
  EXPECT_TRUE(screen_->howToUseView->isHidden());
  EXPECT_FALSE(screen_->showsHelp());
  if (screen_->backButton) {
    EXPECT_TRUE(screen_->backButton->isHidden());
  }
}

// "Save to Pictures" changes the photo library's kept answer both ways and says which holds.
TEST_P(SettingsScreenTest, SaveToPicturesTurnsCopyingOnAndOff) {
  testsupport::TempDir pictures;
  // The shared library now keeps its answer in this folder. It starts undecided there, and each
  // press flips it between Authorized and Denied.
  platform::PhotoLibrary::resetSharedLibrary(pictures.path());
  auto& library = platform::PhotoLibrary::sharedPhotoLibrary();
  show();
  ASSERT_NE(screen_->photoAccessLabel, nullptr);
  EXPECT_EQ(screen_->photoAccessLabel->text(), SettingsViewController::kPhotoAccessUndecided);
  press("Save to Pictures");
  EXPECT_EQ(library.authorizationStatus(), platform::PhotoAuthorizationStatus::Authorized);
  EXPECT_EQ(screen_->photoAccessLabel->text(), SettingsViewController::kPhotoAccessAllowed);
  press("Save to Pictures");
  EXPECT_EQ(library.authorizationStatus(), platform::PhotoAuthorizationStatus::Denied);
  EXPECT_EQ(screen_->photoAccessLabel->text(), SettingsViewController::kPhotoAccessDenied);
  // Kept: a library opened afresh on the same folder has the answer.
  platform::PhotoLibrary::resetSharedLibrary(pictures.path());
  EXPECT_EQ(platform::PhotoLibrary::sharedPhotoLibrary().authorizationStatus(),
            platform::PhotoAuthorizationStatus::Denied);
  // The library is pointed away from the folder before the TempDir removes it at the end of the
  // test.
  platform::PhotoLibrary::resetSharedLibrary("");
}

// "Noise reduction" switches between Auto and Off, says which holds, and the choice is kept in
// the user defaults for the next start.
TEST_P(SettingsScreenTest, NoiseReductionRowTogglesAndIsKept) {
  // Rereads the defaults from the fixture's fresh home, so the label starts on Auto.
  platform::UserDefaults::resetStandard();
  show();
  ASSERT_NE(screen_->noiseReductionLabel, nullptr);
  EXPECT_EQ(screen_->noiseReductionLabel->text(), SettingsViewController::kNoiseReductionAuto);
  press("Noise reduction");
  EXPECT_EQ(screen_->noiseReductionLabel->text(), SettingsViewController::kNoiseReductionOff);
  platform::UserDefaults::resetStandard();  // as the next start reads it
  EXPECT_EQ(noiseReductionSetting(), denoise::NoiseReductionMode::Off);
  press("Noise reduction");
  EXPECT_EQ(screen_->noiseReductionLabel->text(), SettingsViewController::kNoiseReductionAuto);
  platform::UserDefaults::resetStandard();
  EXPECT_EQ(noiseReductionSetting(), denoise::NoiseReductionMode::Auto);
}

TEST_P(SettingsScreenTest, HelpCoversEveryFeatureWithPictures) {
  show();
  std::string text;
  int pictures = 0;
  // Only direct subviews of the help panel count. Label texts are joined with newlines, and an
  // image view counts only when it holds an image.
  for (const auto& v : screen_->howToUseView->subviews()) {
    if (auto* label = dynamic_cast<platform::Label*>(v.get())) text += label->text() + "\n";
    if (auto* image = dynamic_cast<platform::ImageView*>(v.get()); image && image->image())
      ++pictures;
  }
  for (const char* topic : {"NORM", "HIGH", "MAX", "green", "slider", "timer", "Gallery"})
    EXPECT_NE(text.find(topic), std::string::npos) << topic;
  EXPECT_GE(pictures, 5);
}

TEST_P(SettingsScreenTest, SupportButtonHandsTheEscapedAddressToTheDesktop) {
  show();
  // The opener is called even when it fails, so the second press still adds to opened_, and
  // opened_[1] is the address the alert must name. The alert's single action closes it once test
  // time has passed.
  press("Support page");
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0],
            SettingsViewController::percentEscaped(SettingsViewController::kSupportPageAddress));
  // The escaped address must itself pass isValidURL.
  EXPECT_TRUE(SettingsViewController::isValidURL(opened_[0]));

  // A desktop that cannot open it: the user is told on screen, naming the page, and the alert
  // goes with its button.
  openerSucceeds_ = false;
  press("Support page");
  EXPECT_EQ(opened_.size(), 2u);
  advance(0.5);
  auto* alert = dynamic_cast<platform::AlertController*>(screen_->presentedViewController());
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->title(), "Cannot Open the Support Page");
  EXPECT_NE(alert->message().find(opened_[1]), std::string::npos) << alert->message();
  ASSERT_EQ(alert->actions().size(), 1u);
  alert->chooseAction(alert->actions()[0].get());
  advance(0.5);
  EXPECT_EQ(screen_->presentedViewController(), nullptr);
}

TEST_P(SettingsScreenTest, TellFriendIsHiddenWhereMailCannotBeSent) {
  settingstest::ScopedPath path;  // neither sendmail nor xdg-email
  show();
  // rowButton still finds the button although the row is hidden, because hiding leaves the row
  // among the subviews.
  platform::Button* button = rowButton(screen_->settingsView, "Tell a friend");
  ASSERT_NE(button, nullptr);
  ASSERT_NE(screen_->tellFriendRow, nullptr);
  EXPECT_TRUE(screen_->tellFriendRow->isHidden());
  // The rows left close up: no hole where the hidden one was.
  std::vector<platform::Rect> shown;
  for (const auto& row : screen_->settingsView->subviews())
    if (!row->isHidden()) shown.push_back(row->frame());
  ASSERT_GE(shown.size(), 3u);
  // At least three shown rows give two gaps to compare, and each gap must equal the first. For
  // example, rows 44 high at minY 0, 50 and 100 leave gaps of 6 and 6.
  for (std::size_t i = 2; i < shown.size(); ++i)
    EXPECT_DOUBLE_EQ(shown[i].minY() - shown[i - 1].maxY(), shown[1].minY() - shown[0].maxY())
        << "row " << i;
  // Reached anyway (the mail program went away while the screen was up): said on screen.
  press("Tell a friend");
  advance(1);
  auto* alert = dynamic_cast<platform::AlertController*>(screen_->presentedViewController());
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->title(), "No Mail Program");
  // Unlike the composer, the alert leaves the status bar hidden.
  EXPECT_TRUE(Application::shared().isStatusBarHidden());
}

TEST_P(SettingsScreenTest, TellFriendIsShownWhereAMailProgramExists) {
  for (const char* program : {"sendmail", "xdg-email"}) {
    SCOPED_TRACE(program);
    // Each iteration gets its own ScopedPath, so only that one program is on the PATH, and show()
    // builds a new screen under it.
    settingstest::ScopedPath path;
    path.addProgram(program);
    show();
    ASSERT_NE(screen_->tellFriendRow, nullptr);
    EXPECT_FALSE(screen_->tellFriendRow->isHidden());
    // The window drops the screen before the next iteration replaces screen_ and window_.
    window_->setRootViewController(nullptr);
  }
}

TEST_P(SettingsScreenTest, TellFriendComposesTheMailAndAnyOutcomeClosesIt) {
  for (auto how : {"cancel", "send"}) {
    SCOPED_TRACE(how);
    settingstest::ScopedPath path;
    path.addProgram("xdg-email");
    // show() runs only in the first iteration, so the second composes from the screen that the
    // cancelled composer returned to.
    if (!screen_) show();
    press("Tell a friend");
    MailComposer* mail = composer();
    ASSERT_NE(mail, nullptr);
    // The composer shows the status bar while it is up; it must be hidden again once the composer
    // closes.
    EXPECT_FALSE(Application::shared().isStatusBarHidden());
    advance(1);

    EXPECT_EQ(mail->subject(), "Good iPhone app");
    EXPECT_TRUE(mail->isBodyHTML());
    const std::string& body = mail->messageBody();
    // rfind with position 0 only matches at the start, so this checks that the body begins with
    // the sentence and the opening of its link.
    EXPECT_EQ(body.rfind("Hey! I found great app for the iPhone. I think you'll enjoy it <a ", 0),
              0u);
    const size_t link = body.find("<a ");
    // A second "<a " after the first one would mean two links.
    EXPECT_EQ(body.find("<a ", link + 1), std::string::npos) << "one link";
    EXPECT_NE(body.find(std::string("href=\"") + SettingsViewController::kStorePageAddress + "\""),
              std::string::npos);
    // readableText of everything from the link on must give the name followed by the store address
    // in angle brackets.
    EXPECT_EQ(MailComposer::readableText(body.substr(link)),
              std::string("Umbrix Camera (Photo & Video) <") +
                  SettingsViewController::kStorePageAddress + ">");

    ASSERT_EQ(mail->attachments().size(), 1u);
    const auto& icon = mail->attachments()[0];
    EXPECT_EQ(icon.fileName, "icon.jpeg");
    EXPECT_EQ(icon.mimeType, "image/jpeg");
    // The bytes are what the name and the type say.
    auto info = platform::readJPEGInfo(icon.data);
    ASSERT_TRUE(info.has_value());
    EXPECT_NE(platform::decodeJPEG(icon.data), nullptr);

    // The message as it leaves: one HTML body with one link, then the JPEG under its name.
    const std::string text = mail->mimeMessage();
    // The sent form is parsed back with GMime. It must be a multipart of exactly two parts: first
    // the HTML body, identical to messageBody(), then the icon with its file name and JPEG type.
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(text.data(), text.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    g_object_unref(parser);
    g_object_unref(stream);
    ASSERT_NE(message, nullptr);
    EXPECT_STREQ(g_mime_message_get_subject(message), "Good iPhone app");
    GMimeObject* root = g_mime_message_get_mime_part(message);
    ASSERT_TRUE(GMIME_IS_MULTIPART(root));
    ASSERT_EQ(g_mime_multipart_get_count(GMIME_MULTIPART(root)), 2);
    GMimeObject* html = g_mime_multipart_get_part(GMIME_MULTIPART(root), 0);
    EXPECT_TRUE(g_mime_content_type_is_type(g_mime_object_get_content_type(html), "text", "html"));
    // g_mime_text_part_get_text returns a newly allocated string, released with g_free after the
    // comparison.
    char* sentBody = g_mime_text_part_get_text(GMIME_TEXT_PART(html));
    EXPECT_EQ(sentBody, body);
    g_free(sentBody);
    GMimeObject* sentIcon = g_mime_multipart_get_part(GMIME_MULTIPART(root), 1);
    EXPECT_STREQ(g_mime_part_get_filename(GMIME_PART(sentIcon)), "icon.jpeg");
    EXPECT_TRUE(
        g_mime_content_type_is_type(g_mime_object_get_content_type(sentIcon), "image", "jpeg"));
    g_object_unref(message);

    if (std::string(how) == "cancel") {
      mail->cancel();
    } else {
      mail->send();
      // Sending ends asynchronously. runUntil turns the main loop until isSending() is false, and
      // the check expects it to report that this happened.
      EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return !mail->isSending(); }));
    }
    advance(1);
    // Either outcome dismisses the composer and hides the status bar again.
    EXPECT_EQ(screen_->presentedViewController(), nullptr);
    EXPECT_TRUE(Application::shared().isStatusBarHidden());
  }
}

// Characters that belong in a URL stay as they are, including query and fragment. A space becomes
// %20, and each byte of a multi-byte UTF-8 character gets its own %XX. A % already followed by two
// hex digits is kept, while a lone % or one before non-hex characters becomes %25.
TEST(SettingsAddress, PercentEscapingKeepsURLsAndEscapesTheRestAsUTF8) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://umbrix.app/support/?a=1&b=2#top", "https://umbrix.app/support/?a=1&b=2#top"},
      {"https://umbrix.app/help me", "https://umbrix.app/help%20me"},
      {"https://umbrix.app/caf\xC3\xA9", "https://umbrix.app/caf%C3%A9"},
      {"https://umbrix.app/a%20b", "https://umbrix.app/a%20b"},  // already escaped: kept
      {"https://umbrix.app/100%", "https://umbrix.app/100%25"},  // a lone % is escaped
      {"https://umbrix.app/%zz", "https://umbrix.app/%25zz"},
      {"https://umbrix.app/\"<q>\"", "https://umbrix.app/%22%3Cq%3E%22"},
  };
  for (const auto& c : cases) EXPECT_EQ(SettingsViewController::percentEscaped(c.in), c.out);
}

// An address needs a scheme that starts with a letter and something after the colon. An empty
// string, no scheme, an empty scheme, a leading digit, a bare "https:" and a space all fail.
TEST(SettingsAddress, OnlyWellFormedAddressesCountAsURLs) {
  EXPECT_TRUE(SettingsViewController::isValidURL("https://umbrix.app/support/"));
  EXPECT_TRUE(SettingsViewController::isValidURL("mailto:help@umbrix.app"));
  for (const char* bad : {"", "umbrix.app/support", "://x", "1http://x", "https:", "http://a b"})
    EXPECT_FALSE(SettingsViewController::isValidURL(bad)) << bad;
}

}  // namespace
