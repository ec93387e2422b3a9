#include "platform/mail/mail_composer.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "platform/base/log.h"
#include "platform/ui/controls.h"

namespace platform {

namespace {

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace

std::string MailComposer::availableTransport() {
  if (onPath("sendmail")) return "sendmail";
  if (onPath("xdg-email")) return "xdg-email";
  return {};
}

std::shared_ptr<MailComposer> MailComposer::create() {
  if (!canSendMail()) return nullptr;
  return std::make_shared<MailComposer>();
}

std::string MailComposer::readableText(const std::string& html) {
  std::string out;
  std::string pendingHref;
  size_t i = 0;
  while (i < html.size()) {
    const char c = html[i];
    if (c == '<') {
      const size_t end = html.find('>', i);
      if (end == std::string::npos) break;
      const std::string tag = html.substr(i + 1, end - i - 1);
      if (tag.rfind("a ", 0) == 0 || tag.rfind("A ", 0) == 0) {
        const size_t h = tag.find("href=");
        if (h != std::string::npos && h + 5 < tag.size()) {
          const char quote = tag[h + 5];
          const size_t close = tag.find(quote, h + 6);
          if ((quote == '"' || quote == '\'') && close != std::string::npos)
            pendingHref = tag.substr(h + 6, close - h - 6);
        }
      } else if ((tag == "/a" || tag == "/A") && !pendingHref.empty()) {
        out += " <" + pendingHref + ">";
        pendingHref.clear();
      } else if (tag == "br" || tag == "br/" || tag == "br /" || tag == "/p") {
        out += '\n';
      }
      i = end + 1;
      continue;
    }
    if (c == '&') {
      static const std::pair<const char*, char> entities[] = {
          {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}};
      bool matched = false;
      for (const auto& [name, ch] : entities) {
        const std::string n = name;
        if (html.compare(i, n.size(), n) == 0) {
          out += ch;
          i += n.size();
          matched = true;
          break;
        }
      }
      if (matched) continue;
    }
    out += c;
    ++i;
  }
  return out;
}

void MailComposer::loadView() {
  auto root = View::create(Rect::make(0, 0, 320, 480));
  root->setBackgroundColor(Color::white());
  auto bar = View::create(Rect::make(0, 0, 320, 44));
  bar->setBackgroundColor(Color::gray(0.94));
  bar->setAutoresizingMask(AutoresizingFlexibleWidth);
  auto cancelButton = View::create<Button>(Rect::make(8, 0, 80, 44));
  cancelButton->setTitle("Cancel");
  cancelButton->setTitleColor(Color::rgba(0, 0.48, 1));
  cancelButton->addTarget(ControlEvent::TouchUpInside, [this](View*) { cancel(); });
  auto sendButton = View::create<Button>(Rect::make(232, 0, 80, 44));
  sendButton->setTitle("Send");
  sendButton->setTitleColor(Color::rgba(0, 0.48, 1));
  sendButton->setAutoresizingMask(AutoresizingFlexibleLeftMargin);
  sendButton->addTarget(ControlEvent::TouchUpInside, [this](View*) { send(); });
  bar->addSubview(cancelButton);
  bar->addSubview(sendButton);
  root->addSubview(bar);
  auto summary = View::create<Label>(Rect::make(12, 52, 296, 420));
  summary->setNumberOfLines(0);
  summary->setFont(Font::systemFont(14));
  summary->setTextColor(Color::black());
  summary->setAutoresizingMask(AutoresizingFlexibleWidth | AutoresizingFlexibleHeight);
  summary_ = summary.get();
  root->addSubview(summary);
  setView(root);
}

void MailComposer::viewWillAppear(bool) {
  if (!summary_) return;
  std::string text = "To: ";
  for (size_t i = 0; i < to_.size(); ++i) text += (i ? ", " : "") + to_[i];
  text += "\nSubject: " + subject_ + "\n\n";
  text += bodyIsHTML_ ? readableText(body_) : body_;
  for (const auto& a : attachments_) text += "\n\nAttachment: " + a.fileName;
  summary_->setText(text);
}

void MailComposer::cancel() {
  finish(MailComposeResult::Cancelled);
}

void MailComposer::send() {
  // Submission is not wired up yet: say so rather than pretend the mail went out.
  log("Mail could not be sent: no submission is available in this build");
  finish(MailComposeResult::Failed, std::string("sending is not available"));
}

void MailComposer::finish(MailComposeResult result, std::optional<std::string> error) {
  if (finished_) return;
  finished_ = true;
  if (delegate_) {
    delegate_->mailComposeController(*this, result, error);
  } else {
    dismissViewController(true);
  }
}

}  // namespace platform
