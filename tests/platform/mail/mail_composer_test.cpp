// The mail composer: whether it exists, the MIME message it builds (read back with GMime), and
// Send through stand-in `sendmail` and `xdg-email` programs on PATH.

#include "platform/mail/mail_composer.h"

#include <gmime/gmime.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/run_loop.h"
#include "platform/image/image_codec.h"
#include "platform/ui/application.h"
#include "platform/ui/controls.h"
#include "platform/ui/text_field.h"
#include "platform/ui/window.h"
#include "test_support.h"

namespace {

using platform::MailComposer;
using platform::MailComposeResult;
using Outcomes = std::vector<std::optional<MailComposeResult>>;  // nothing: the mail failed

// Reads the whole file in binary mode so attachment bytes, including zero, CR and LF, come back
// unchanged for comparison.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// PATH is only a folder of stand-in programs; each writes its arguments and its input into
// numbered files in the folder "runs".
class MailTest : public testsupport::MainLoopTest, public platform::MailComposerDelegate {
 protected:
  MailTest() {
    std::filesystem::create_directories(bin_.file("runs"));
    // PATH is saved only when it is set; otherwise previousPath_ stays empty for the destructor.
    if (const char* old = std::getenv("PATH")) previousPath_ = old;
    setenv("PATH", bin_.path().c_str(), 1);
    // Files handed to a mail client stay in the test's folder.
    if (const char* old = std::getenv("TMPDIR")) previousTemp_ = old;
    // Temporary attachment files written for the mail client are placed under TMPDIR, so this
    // keeps them where the test can read them back.
    setenv("TMPDIR", bin_.path().c_str(), 1);
    // Only the stand-ins count, whatever this machine has installed.
    MailComposer::setSystemProgramFolders({});
  }
  // Undoes the constructor in reverse: the system program folders return to their defaults, PATH
  // is restored, and TMPDIR is restored or, if it was unset before, unset again.
  ~MailTest() override {
    MailComposer::setSystemProgramFolders(platform::MailComposer::defaultSystemProgramFolders());
    setenv("PATH", previousPath_.c_str(), 1);
    if (previousTemp_) {
      setenv("TMPDIR", previousTemp_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

  // Writes a shell script that names its output files by its own process id ($$), so every run
  // leaves a distinct pair. It prints each argument on its own line into runs/<pid>.args, copies
  // its standard input into runs/<pid>.input, then exits with exitStatus; for example, exitStatus
  // 75 gives "exit 75".
  void addProgram(const std::string& name, int exitStatus = 0) {
    const std::string file = bin_.file(name);
    const std::string runs = bin_.file("runs");
    testsupport::writeBytes(file,
                            "#!/bin/sh\nn=$$\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; "
                            "done >" +
                                runs + "/$n.args\n/bin/cat >" + runs + "/$n.input\nexit " +
                                std::to_string(exitStatus) + "\n");
    // Mode 0755 makes the script executable so the composer's program lookup accepts it.
    chmod(file.c_str(), 0755);
  }
  std::vector<std::filesystem::path> runs(const std::string& extension) const {
    std::vector<std::filesystem::path> found;
    for (const auto& e : std::filesystem::directory_iterator(bin_.file("runs")))
      if (e.path().extension() == extension) found.push_back(e.path());
    return found;
  }

  // Returns null when create refuses for lack of a transport. Recipients are left unset so each
  // test chooses them, and no recipients at all sends the draft path.
  std::shared_ptr<MailComposer> makeMail() {
    auto mail = MailComposer::create();
    if (!mail) return nullptr;
    mail->setMailComposeDelegate(this);
    mail->setSubject("Good iPhone app \xE2\x80\x94 caf\xC3\xA9");
    mail->setMessageBody("Hey! <a href=\"https://umbrix.app/camera/\">Umbrix &amp; co</a>", true);
    mail->addAttachmentData(icon_, "image/jpeg", "icon.jpeg");
    return mail;
  }

  // Send, and wait for the outcome to come back to the main thread.
  static void send(MailComposer& mail) {
    mail.send();
    // Blocks on the main run loop until isSending turns false, since the outcome is delivered
    // there and results_ is read right after.
    EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return !mail.isSending(); }));
  }

  // A mail that did not leave is recorded as no result, with its error.
  void mailComposeController(MailComposer&,
                             const platform::Result<MailComposeResult>& result) override {
    // A success records its value and clears lastError_; a failure records nullopt and keeps the
    // error for the checks on domain, code and message.
    results_.push_back(result ? std::optional(*result) : std::nullopt);
    lastError_ = result ? std::nullopt : std::optional(result.error());
  }

  // Bytes that show any damage: every value 0..255, twice.
  const std::string icon_ = [] {
    // 512 bytes holding each value from 0 to 255 twice, so truncation at a zero byte or any
    // line-ending conversion changes what is compared.
    std::string s;
    for (int round = 0; round < 2; ++round)
      for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
    return s;
  }();
  testsupport::TempDir bin_;
  std::string previousPath_;
  std::optional<std::string> previousTemp_;
  Outcomes results_;
  std::optional<platform::Error> lastError_;
};

// The message read back: GMime owns it; unref when done.
GMimeMessage* parse(const std::string& text) {
  // The memory stream wraps the text and the parser reads it; both are released once the message
  // is built, and the caller unrefs the message. A null result means the text did not parse, which
  // the tests assert against.
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(text.data(), text.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  g_object_unref(parser);
  g_object_unref(stream);
  return message;
}

// Writes the part's content through its data wrapper into a memory stream, giving the decoded
// bytes rather than base64. The bytes are copied into the string before the stream is released,
// because the byte array belongs to the stream.
std::string partBytes(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  GMimeStream* out = g_mime_stream_mem_new();
  g_mime_data_wrapper_write_to_stream(content, out);
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
  std::string s(reinterpret_cast<const char*>(bytes->data), bytes->len);
  g_object_unref(out);
  return s;
}

TEST_F(MailTest, ExistsOnlyWhereMailCanLeave) {
  EXPECT_EQ(MailComposer::create(), nullptr);
  EXPECT_EQ(MailComposer::availableTransport(), "");
  addProgram("xdg-email");
  EXPECT_EQ(MailComposer::availableTransport(), "xdg-email");
  EXPECT_NE(MailComposer::create(), nullptr);
  addProgram("sendmail");
  EXPECT_EQ(MailComposer::availableTransport(), "sendmail");
}

// sendmail usually lives in /usr/sbin, which most users' PATH leaves out.
TEST_F(MailTest, SendmailOutsidePathIsFoundInTheSystemFolders) {
  // sendmail exists only in bin_, and PATH now names an empty folder, so with no system folders
  // there is no transport. Adding bin_ as a system folder makes sendmail found without PATH.
  addProgram("sendmail");
  testsupport::TempDir elsewhere;
  setenv("PATH", elsewhere.path().c_str(), 1);
  EXPECT_EQ(MailComposer::create(), nullptr);
  MailComposer::setSystemProgramFolders({elsewhere.path(), bin_.path()});
  auto mail = makeMail();
  ASSERT_NE(mail, nullptr);
  mail->setToRecipients({"friend@example.org"});
  send(*mail);
  EXPECT_EQ(results_, Outcomes{MailComposeResult::Sent});
  EXPECT_EQ(runs(".input").size(), 1u);
}

TEST_F(MailTest, MessageReadsBackAsMixedHTMLWithTheAttachment) {
  addProgram("sendmail");
  auto mail = makeMail();
  ASSERT_NE(mail, nullptr);
  mail->setToRecipients({"friend@example.org"});
  // mimeMessage builds the message text without running any program, so it can be parsed directly.
  GMimeMessage* message = parse(mail->mimeMessage());
  ASSERT_NE(message, nullptr);
  EXPECT_STREQ(g_mime_message_get_subject(message), "Good iPhone app \xE2\x80\x94 caf\xC3\xA9");
  InternetAddressList* to = g_mime_message_get_to(message);
  ASSERT_EQ(internet_address_list_length(to), 1);
  EXPECT_STREQ(internet_address_mailbox_get_addr(
                   INTERNET_ADDRESS_MAILBOX(internet_address_list_get_address(to, 0))),
               "friend@example.org");

  GMimeObject* root = g_mime_message_get_mime_part(message);
  ASSERT_TRUE(GMIME_IS_MULTIPART(root));
  EXPECT_TRUE(
      g_mime_content_type_is_type(g_mime_object_get_content_type(root), "multipart", "mixed"));
  GMimeMultipart* mixed = GMIME_MULTIPART(root);
  // Exactly two parts in order: the HTML body first, the attachment second.
  ASSERT_EQ(g_mime_multipart_get_count(mixed), 2);

  GMimeObject* body = g_mime_multipart_get_part(mixed, 0);
  ASSERT_TRUE(GMIME_IS_TEXT_PART(body));
  EXPECT_TRUE(g_mime_content_type_is_type(g_mime_object_get_content_type(body), "text", "html"));
  char* html = g_mime_text_part_get_text(GMIME_TEXT_PART(body));
  EXPECT_STREQ(html, "Hey! <a href=\"https://umbrix.app/camera/\">Umbrix &amp; co</a>");
  g_free(html);

  GMimeObject* icon = g_mime_multipart_get_part(mixed, 1);
  ASSERT_TRUE(GMIME_IS_PART(icon));
  EXPECT_TRUE(g_mime_content_type_is_type(g_mime_object_get_content_type(icon), "image", "jpeg"));
  EXPECT_STREQ(g_mime_part_get_filename(GMIME_PART(icon)), "icon.jpeg");
  EXPECT_TRUE(g_mime_part_is_attachment(GMIME_PART(icon)));
  // Base64 is expected because the attachment holds every byte value.
  EXPECT_EQ(g_mime_part_get_content_encoding(GMIME_PART(icon)), GMIME_CONTENT_ENCODING_BASE64);
  EXPECT_EQ(partBytes(GMIME_PART(icon)), icon_);
  g_object_unref(message);
}

TEST_F(MailTest, SendHandsSendmailExactlyOneMessage) {
  addProgram("sendmail");
  auto mail = makeMail();
  ASSERT_NE(mail, nullptr);
  mail->setToRecipients({"friend@example.org"});
  send(*mail);
  ASSERT_EQ(results_, Outcomes{MailComposeResult::Sent});
  EXPECT_FALSE(lastError_);
  auto inputs = runs(".input");
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(readFile(runs(".args").at(0)), "-t\n-i\n");
  GMimeMessage* message = parse(readFile(inputs[0]));
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(internet_address_list_length(g_mime_message_get_to(message)), 1);
  g_object_unref(message);

  // Pressed again after it finished: nothing more goes out.
  send(*mail);
  // The second send after completion starts no program and produces no second delegate call.
  EXPECT_EQ(runs(".input").size(), 1u);
  EXPECT_EQ(results_.size(), 1u);
}

TEST_F(MailTest, ARefusedSubmissionReachesTheDelegateAsFailed) {
  addProgram("sendmail", 75);
  auto mail = makeMail();
  mail->setToRecipients({"friend@example.org"});
  send(*mail);
  // One outcome, and it is a failure: nullopt is how the fixture records an error.
  ASSERT_EQ(results_, Outcomes{std::nullopt});
  ASSERT_TRUE(lastError_);
  EXPECT_EQ(lastError_->domain, platform::MailError::kDomain);
  EXPECT_EQ(lastError_->code, platform::MailError::ProgramFailed);
  EXPECT_EQ(lastError_->message, "sendmail exited with status 75");
}

// A mail that cannot leave as it stands keeps its composer open, with the To field to edit:
// nothing is handed on and the delegate hears nothing until the user fixes it and sends.
TEST_F(MailTest, RecipientsAreTypedIntoTheToFieldBeforeSending) {
  addProgram("sendmail");
  // Presenting the composer needs a key, visible window whose root is the host controller.
  auto host = std::make_shared<platform::ViewController>();
  auto window = std::make_shared<platform::Window>(platform::Rect::make(0, 0, 320, 480));
  window->setRootViewController(host);
  window->makeKeyAndVisible();
  auto mail = makeMail();
  mail->setToRecipients({"old@example.org"});
  host->presentViewController(mail, false);
  // The presentation is given a step of the main loop before the To field is looked up.
  advance(1);
  platform::TextField* to = mail->toField();
  ASSERT_NE(to, nullptr);
  EXPECT_EQ(to->text(), "old@example.org");

  // Cleared: no recipient and no mail client to take a draft.
  to->becomeFirstResponder();
  for (int i = 0; i < 15; ++i) window->deleteBackward();
  // With no recipients and no xdg-email to take a draft, send hands nothing on: the delegate is
  // not called, the field keeps editing, and a problem text is set.
  send(*mail);
  EXPECT_TRUE(results_.empty());
  EXPECT_TRUE(to->isEditing());
  // Said on the screen, not only in the log.
  EXPECT_EQ(mail->problem(), "Not sent: the mail has no recipients.");

  // The text splits into two entries; "nobody" is kept as typed so that the complaint can name it.
  window->insertText("friend@example.org, nobody");
  EXPECT_EQ(mail->problem(), "") << "editing the field clears the complaint";
  send(*mail);
  EXPECT_TRUE(results_.empty()) << "\"nobody\" is not an address";
  EXPECT_TRUE(runs(".input").empty());
  EXPECT_EQ(mail->problem(), "Not sent: \"nobody\" is not a mail address.");

  for (int i = 0; i < 6; ++i) window->deleteBackward();
  window->insertText("pal@example.net");
  EXPECT_EQ(mail->toRecipients(),
            (std::vector<std::string>{"friend@example.org", "pal@example.net"}));
  send(*mail);
  ASSERT_EQ(results_, Outcomes{MailComposeResult::Sent});
  auto inputs = runs(".input");
  ASSERT_EQ(inputs.size(), 1u);
  GMimeMessage* message = parse(readFile(inputs[0]));
  ASSERT_NE(message, nullptr);
  InternetAddressList* list = g_mime_message_get_to(message);
  // Both recipients arrive, the edited one second.
  ASSERT_EQ(internet_address_list_length(list), 2);
  EXPECT_STREQ(internet_address_mailbox_get_addr(
                   INTERNET_ADDRESS_MAILBOX(internet_address_list_get_address(list, 1))),
               "pal@example.net");
  g_object_unref(message);
  // Dismissing and clearing the root lets the window release the composer before the fixture
  // restores PATH and TMPDIR.
  host->dismissViewController(false);
  window->setRootViewController(nullptr);
}

// The To field is read as mail addresses are written: names and quoted names holding commas
// keep each mailbox whole; an entry the parser cannot read, or reads only in part, stays as typed
// so that the complaint names it instead of it vanishing.
TEST(MailRecipients, TheToFieldIsReadWithTheMailParser) {
  struct Case {
    const char* text;
    std::vector<std::string> recipients;
  };
  const Case cases[] = {
      {"a@b.org, c@d.org", {"a@b.org", "c@d.org"}},
      {"a@b.org c@d.org;e@f.org", {"a@b.org", "c@d.org", "e@f.org"}},
      {"Ann Lee <ann@x.org>, bob@y.org", {"Ann Lee <ann@x.org>", "bob@y.org"}},
      {"\"Lee, Ann\" <ann@x.org>", {"\"Lee, Ann\" <ann@x.org>"}},
      {"a@b.org ann@", {"a@b.org ann@"}},
      {"friend@example.org, nobody", {"friend@example.org", "nobody"}},
      {"friend@example.org, ann@", {"friend@example.org", "ann@"}},
      {"   ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(MailComposer::recipientsFromText(c.text), c.recipients);
  }
  // mailboxAddress gives the bare address of exactly one mailbox, with or without a display name;
  // anything else gives an empty string, including two addresses, a missing local part or domain,
  // or empty text.
  const std::pair<const char*, const char*> addresses[] = {
      {"ann@x.org", "ann@x.org"},
      {"Ann Lee <ann@x.org>", "ann@x.org"},
      {"\"Lee, Ann\" <ann@x.org>", "ann@x.org"},
      {"nobody", ""},
      {"ann@", ""},
      {"@x.org", ""},
      {"a@b.org, c@d.org", ""},
      {"", ""}};
  for (const auto& [text, address] : addresses) {
    SCOPED_TRACE(text);
    EXPECT_EQ(MailComposer::mailboxAddress(text), address);
  }
}

TEST_F(MailTest, ANamedRecipientKeepsItsNameInTheSentMail) {
  addProgram("sendmail");
  auto mail = makeMail();
  ASSERT_NE(mail, nullptr);
  // Going through recipientsFromText keeps the quoted display name with its comma, which GMime
  // then reads back as the name.
  mail->setToRecipients(MailComposer::recipientsFromText("\"Lee, Ann\" <ann@x.org>, bob@y.org"));
  send(*mail);
  ASSERT_EQ(results_, Outcomes{MailComposeResult::Sent});
  auto inputs = runs(".input");
  ASSERT_EQ(inputs.size(), 1u);
  GMimeMessage* message = parse(readFile(inputs[0]));
  ASSERT_NE(message, nullptr);
  InternetAddressList* list = g_mime_message_get_to(message);
  ASSERT_EQ(internet_address_list_length(list), 2);
  InternetAddress* first = internet_address_list_get_address(list, 0);
  EXPECT_STREQ(internet_address_get_name(first), "Lee, Ann");
  EXPECT_STREQ(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(first)), "ann@x.org");
  g_object_unref(message);
}

// The composer shows the message as a reader sees it: the link's text in the message and the
// link itself as a link (a button opening its address), the attached icon as a small picture
// beside its name, and the status bar's clock dark on the white screen.
TEST_F(MailTest, ShowsTheLinkAsALinkAndTheAttachedPicture) {
  addProgram("sendmail");
  std::vector<std::string> opened;
  // The opener records each URL instead of opening it; it is reset to empty at the end of the
  // test.
  platform::Application::shared().setURLOpener([&](const std::string& url) {
    opened.push_back(url);
    return true;
  });
  auto host = std::make_shared<platform::ViewController>();
  auto window = std::make_shared<platform::Window>(platform::Rect::make(0, 0, 320, 480));
  window->setRootViewController(host);
  window->makeKeyAndVisible();
  auto mail = MailComposer::create();
  ASSERT_NE(mail, nullptr);
  mail->setMailComposeDelegate(this);
  mail->setSubject("Good app");
  mail->setMessageBody("Hey! <a href=\"https://umbrix.app/camera/\">Umbrix &amp; co</a>", true);
  // A real picture: a small orange JPEG.
  std::vector<std::uint8_t> rgba(16 * 16 * 4, 255);
  // The vector starts all 255, so red and alpha stay 255 while green is set to 128 and blue to 0
  // in each pixel.
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i + 1] = 128;
    rgba[i + 2] = 0;
  }
  mail->addAttachmentData(platform::encodeJPEG(*platform::Image::make(16, 16, rgba), 0.9),
                          "image/jpeg", "icon.jpeg");
  host->presentViewController(mail, false);
  advance(1);
  // Layout runs before the views are walked so the frames compared below are final.
  window->layoutIfNeeded();

  std::string shown;
  platform::Button* link = nullptr;
  platform::ImageView* picture = nullptr;
  // A depth-first walk of the composer's view tree using an explicit stack. It gathers every
  // label's text, the button whose title holds an https address, and an image view that has an
  // image; when more than one matches, the last one visited is kept.
  std::vector<platform::View*> pending = {mail->view()};
  while (!pending.empty()) {
    platform::View* v = pending.back();
    pending.pop_back();
    if (auto* label = dynamic_cast<platform::Label*>(v)) shown += label->text() + "\n";
    if (auto* b = dynamic_cast<platform::Button*>(v);
        b && b->currentTitle().find("https://") != std::string::npos)
      link = b;
    if (auto* image = dynamic_cast<platform::ImageView*>(v); image && image->image())
      picture = image;
    for (const auto& c : v->subviews()) pending.push_back(c.get());
  }
  EXPECT_NE(shown.find("Umbrix & co"), std::string::npos) << shown;
  // The angle-bracket address form belongs to the plain-text body sent to a mail client and must
  // not appear on screen.
  EXPECT_EQ(shown.find("<https://"), std::string::npos) << "a raw address in: " << shown;
  EXPECT_NE(shown.find("icon.jpeg"), std::string::npos) << shown;
  ASSERT_NE(link, nullptr) << "no link";
  link->sendActions(platform::ControlEvent::TouchUpInside);
  EXPECT_EQ(opened, std::vector<std::string>{"https://umbrix.app/camera/"});
  ASSERT_NE(picture, nullptr) << "the attached icon is not shown";
  EXPECT_GT(picture->image()->pixelWidth(), 1);
  // Both rects are in window coordinates: the picture must sit below the link and end within the
  // 480-point window.
  const platform::Rect p = picture->convertRectToView(picture->bounds(), nullptr);
  EXPECT_GE(p.minY(), link->convertRectToView(link->bounds(), nullptr).maxY());
  EXPECT_LE(p.maxY(), 480);
  // The status bar has dark content while the white composer is shown and loses it once the
  // composer is dismissed.
  EXPECT_TRUE(platform::Application::shared().statusBarDarkContent());

  host->dismissViewController(false);
  advance(1);
  EXPECT_FALSE(platform::Application::shared().statusBarDarkContent());
  platform::Application::shared().setURLOpener({});
  window->setRootViewController(nullptr);
}

TEST_F(MailTest, WithoutRecipientsTheDesktopMailClientGetsTheDraft) {
  // Both programs exist, but with no recipients the draft goes to xdg-email, the outcome is Saved,
  // and the single args file shows that sendmail never ran.
  addProgram("sendmail");
  addProgram("xdg-email");
  auto mail = makeMail();
  send(*mail);
  ASSERT_EQ(results_, Outcomes{MailComposeResult::Saved});
  auto args = runs(".args");
  ASSERT_EQ(args.size(), 1u);
  std::vector<std::string> words;
  std::stringstream lines(readFile(args[0]));
  for (std::string line; std::getline(lines, line);) words.push_back(line);
  // Seven arguments: the first is not checked, then subject, body and attach each followed by its
  // value, and no recipient argument at all.
  ASSERT_EQ(words.size(), 7u);  // no recipients
  EXPECT_EQ(words[1], "--subject");
  EXPECT_EQ(words[2], "Good iPhone app \xE2\x80\x94 caf\xC3\xA9");
  EXPECT_EQ(words[3], "--body");
  // The HTML body becomes plain text: the entity is decoded and the link's address follows its
  // text in angle brackets.
  EXPECT_EQ(words[4], "Hey! Umbrix & co <https://umbrix.app/camera/>");
  EXPECT_EQ(words[5], "--attach");
  EXPECT_EQ(std::filesystem::path(words[6]).filename(), "icon.jpeg");
  // The attached file, written under the test's TMPDIR, holds exactly the original 512 bytes.
  EXPECT_EQ(readFile(words[6]), icon_);
}

// A composer that no shared pointer owns cannot be kept alive for a worker: it sends at once.
TEST_F(MailTest, AComposerOwnedByNoSharedPointerSendsAtOnce) {
  // No shared pointer owns this composer, so it sends synchronously; the outcome is in results_
  // right after send returns, with no run loop turned.
  addProgram("sendmail");
  MailComposer mail;
  mail.setMailComposeDelegate(this);
  mail.setToRecipients({"friend@example.org"});
  mail.send();
  EXPECT_EQ(results_, Outcomes{MailComposeResult::Sent});
  EXPECT_EQ(runs(".input").size(), 1u);
}

// No delegate is set, yet cancel still dismisses the composer: after one loop step the host has
// nothing presented.
TEST_F(MailTest, CancelWithoutDelegateStillCloses) {
  addProgram("sendmail");
  auto host = std::make_shared<platform::ViewController>();
  platform::Window window(platform::Rect::make(0, 0, 320, 480));
  window.setRootViewController(host);
  window.makeKeyAndVisible();
  auto mail = MailComposer::create();
  host->presentViewController(mail, false);
  advance(1);
  ASSERT_EQ(host->presentedViewController(), mail.get());
  mail->cancel();
  advance(1);
  EXPECT_EQ(host->presentedViewController(), nullptr);
  window.setRootViewController(nullptr);
}

}  // namespace
