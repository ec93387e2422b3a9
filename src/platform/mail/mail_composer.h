#pragma once
// The mail composer: an in-app screen that shows a prepared message (recipients, subject, body,
// attachment names) and closes with Cancel or Send. It exists only where this machine can hand
// mail on: a mail submission program (`sendmail`, on PATH or in /usr/sbin or /usr/lib) or a
// desktop mail client (`xdg-email`). Elsewhere create() yields nothing, and callers drop the mail
// silently.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/ui/controller.h"

namespace platform {

class Button;
class Label;
class TextField;
class MailComposer;

// How the composer closed; a mail that failed to leave is an error instead.
enum class MailComposeResult { Cancelled, Saved, Sent };

// The composer's errors are platform::Error values of domain "mail" with one of these codes.
struct MailError {
  static constexpr const char* kDomain = "mail";
  enum Code {
    ProgramNotRun = 1,  // the mail program could not be started
    ProgramFailed,      // it ran and refused the mail (its exit status is in the message)
    NoRecipients,
    NoTransport,
  };
};

class MailComposerDelegate {
 public:
  virtual ~MailComposerDelegate() = default;
  // The composer is done, with how it closed or why the mail did not leave; the delegate
  // dismisses it.
  virtual void mailComposeController(MailComposer& controller,
                                     const Result<MailComposeResult>& result) = 0;
};

struct MailAttachment {
  std::string data;
  std::string mimeType;
  std::string fileName;
};

class MailComposer : public ViewController {
 public:
  // The folders searched after PATH for the mail programs: /usr/sbin and /usr/lib, where
  // sendmail lives outside most users' PATH. Tests narrow them to their stand-ins.
  static void setSystemProgramFolders(std::vector<std::string> folders);
  static std::vector<std::string> defaultSystemProgramFolders() {
    return {"/usr/sbin", "/usr/lib"};
  }
  // Where the message can go: "sendmail", "xdg-email", or empty when nowhere.
  static std::string availableTransport();
  static bool canSendMail() { return !availableTransport().empty(); }
  // nullptr when this machine cannot send mail.
  static std::shared_ptr<MailComposer> create();

  std::string typeName() const override { return "MailComposer"; }

  void setMailComposeDelegate(MailComposerDelegate* delegate) { delegate_ = delegate; }
  MailComposerDelegate* mailComposeDelegate() const { return delegate_; }

  // The recipients; the screen's To field shows them and the user may edit them there.
  void setToRecipients(std::vector<std::string> recipients);
  const std::vector<std::string>& toRecipients() const { return to_; }
  // The To field's text as recipients ("a@b" or "Name <a@b>"; commas, semicolons or spaces
  // between them), read with the mail parser.
  static std::vector<std::string> recipientsFromText(const std::string& text);
  // The bare address of one recipient, or empty when it is no single well-formed mailbox.
  static std::string mailboxAddress(const std::string& recipient);
  void setSubject(std::string subject) { subject_ = std::move(subject); }
  const std::string& subject() const { return subject_; }
  void setMessageBody(std::string body, bool isHTML) {
    body_ = std::move(body);
    bodyIsHTML_ = isHTML;
  }
  const std::string& messageBody() const { return body_; }
  bool isBodyHTML() const { return bodyIsHTML_; }
  void addAttachmentData(std::string data, std::string mimeType, std::string fileName) {
    attachments_.push_back({std::move(data), std::move(mimeType), std::move(fileName)});
  }
  const std::vector<MailAttachment>& attachments() const { return attachments_; }

  // The screen's buttons. Send submits the message through `sendmail -t` when there are
  // recipients and a submission program; otherwise it hands the mail to the desktop's mail
  // client (xdg-email), where the user finishes it (the result is then "saved"). When the
  // mail cannot leave as it stands — no recipient for sendmail and no mail client, or a
  // recipient that is not an address — the composer stays open with the To field to edit.
  // Send hands the mail on off the main thread; the delegate hears the outcome on the main
  // thread afterwards. Cancel does nothing while the mail is being handed on.
  void cancel();
  void send();
  bool isSending() const { return sending_; }

  // The message as a standard MIME document: multipart/mixed with the body (text/html or
  // text/plain, UTF-8) and each attachment base64-encoded under its file name.
  std::string mimeMessage() const;

  // The body as plain text: tags dropped, entities decoded, each link followed by its address
  // in angle brackets.
  // `withAddresses` false: the links' texts only, for showing beside the links themselves;
  // `links` collects their addresses.
  static std::string readableText(const std::string& html, bool withAddresses = true,
                                  std::vector<std::string>* links = nullptr);
  // The addresses the body's links lead to, in order.
  static std::vector<std::string> linkAddresses(const std::string& html);

  void loadView() override;
  void viewWillAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;
  void viewDidLayoutSubviews() override;

  // What the message shows under its text: a button for each link, a picture (with its name
  // beside it) for each attached image. Rebuilt with the message.
  const std::vector<View*>& extras() const { return extras_; }

  // The To field (nullptr before the view is loaded).
  TextField* toField() const { return toField_; }
  // What the screen says about a mail that could not leave as it stands (empty: nothing).
  const std::string& problem() const { return problem_; }

 private:
  static constexpr double kAttachmentSide = 48;
  // What goes out, copied so that it can be handed on off the main thread.
  struct Outgoing {
    std::vector<std::string> to;
    std::string subject;
    std::string text;  // the body as plain text, for a mail client's draft
    std::vector<MailAttachment> attachments;
    std::string mime;
    std::string tag;  // names the draft's attachment folder
  };
  static Result<MailComposeResult> submit(const Outgoing& mail);
  void finish(const Result<MailComposeResult>& result);
  MailComposerDelegate* delegate_ = nullptr;
  std::vector<std::string> to_;
  std::string subject_;
  std::string body_;
  bool bodyIsHTML_ = false;
  std::vector<MailAttachment> attachments_;
  void showMessage();
  bool needsEditing();
  void showProblem(const std::string& text);
  Label* problemLabel_ = nullptr;
  std::string problem_;
  Label* summary_ = nullptr;
  std::vector<View*> extras_;
  TextField* toField_ = nullptr;
  Button* sendButton_ = nullptr;
  bool finished_ = false;
  bool sending_ = false;
};

}  // namespace platform
