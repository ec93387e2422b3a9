/*
 * Builds, shows and submits a mail from a composer screen. The caller sets to_, subject_, body_
 * and attachments_. loadView builds the bar, the To field, a problem label and a summary;
 * showMessage fills them and adds link buttons and attachment rows, which viewDidLayoutSubviews
 * stacks under the text. send checks recipients with needsEditing, copies the mail into an
 * Outgoing with its GMime text, and runs submit off the main thread: it pipes the MIME to sendmail
 * or hands the pieces to xdg-email. The outcome returns on the main queue to finish, and sending_
 * and finished_ keep send, cancel and finish to a single outcome.
 */
#include "platform/mail/mail_composer.h"

#include <gmime/gmime.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/base/dispatch.h"
#include "platform/base/log.h"
#include "platform/image/image_codec.h"
#include "platform/ui/application.h"
#include "platform/ui/controls.h"
#include "platform/ui/render.h"
#include "platform/ui/text_field.h"

namespace platform {

namespace {

// Guards the folder list, which setSystemProgramFolders may replace while findProgram copies it.
std::mutex foldersMutex;
// A function-local static, so the defaults are built on first use; callers hold foldersMutex.
std::vector<std::string>& systemFolders() {
  // Mail submission programs live in the system's folders, which a user's PATH often leaves
  // out (msmtp-mta and mail servers install /usr/sbin/sendmail).
  static std::vector<std::string> folders = MailComposer::defaultSystemProgramFolders();
  return folders;
}

// The program's full path: the first executable of that name on PATH, then in the system's
// folders; empty when there is none.
std::string findProgram(const std::string& program) {
  // PATH entries are searched before the system folders, so a program on PATH wins. With PATH
  // unset, only the system folders are searched.
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream entries(path);
    for (std::string dir; std::getline(entries, dir, ':');) dirs.push_back(dir);
  }
  {
    std::lock_guard lock(foldersMutex);
    dirs.insert(dirs.end(), systemFolders().begin(), systemFolders().end());
  }
  for (const std::string& dir : dirs) {
    // An empty entry is the working folder. Built by appending: GCC 12 at -O3 takes assigning
    // a literal to the reused string for an overlapping copy (-Wrestrict).
    std::string candidate = dir.empty() ? std::string(".") : dir;
    candidate += '/';
    candidate += program;
    // Only executability is checked; the first candidate that passes access(X_OK) is returned.
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

bool onPath(const std::string& program) {
  return !findProgram(program).empty();
}

// g_mime_init runs once, however many threads arrive first. Every GMime user in this file calls
// this before anything else.
void initMime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// "image/png" becomes ("image", "png"). A type with no slash, or with nothing before or after it,
// becomes application/octet-stream.
std::pair<std::string, std::string> splitType(const std::string& mimeType) {
  const size_t slash = mimeType.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == mimeType.size())
    return {"application", "octet-stream"};
  return {mimeType.substr(0, slash), mimeType.substr(slash + 1)};
}

// Runs `argv` with `input` on its standard input; the exit status, or -1 when it could not run.
int runWithInput(const std::vector<std::string>& args, const std::string& input) {
  // The child gets the pipe's read end as standard input and closes both original ends; the parent
  // keeps the write end.
  int fds[2];
  if (pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // The lookup uses findProgram, so PATH and the system folders apply. A missing program fails
  // like a failed spawn, returning -1.
  const std::string program = findProgram(args.at(0));
  const int spawned =
      program.empty() ? ENOENT
                      : posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its read end at once, so once the child exits, writes fail instead of
  // blocking.
  close(fds[0]);
  if (spawned != 0) {
    close(fds[1]);
    return -1;
  }
  // A program that stops reading early must not take this process down with SIGPIPE.
  sigset_t pipeSignal, previous;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  // SIGPIPE is blocked on this thread only. If a write hit a closed pipe, the pending signal is
  // taken below with a zero timeout, so it is not delivered when the old mask returns.
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  size_t written = 0;
  while (written < input.size()) {
    const ssize_t n = write(fds[1], input.data() + written, input.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // A zero return, or any error other than EINTR (such as EPIPE when the child is gone), ends
    // writing early.
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  // Closing the write end gives the child end-of-file; with empty input, as for xdg-email, it gets
  // it immediately.
  close(fds[1]);
  if (written < input.size()) {
    timespec none{0, 0};
    sigtimedwait(&pipeSignal, nullptr, &none);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  int status = 0;
  // The child is waited for even after a failed write, so it is reaped; EINTR retries the wait.
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  // A short write counts as failure even when the child exited with 0.
  if (written < input.size()) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string MailComposer::mailboxAddress(const std::string& text) {
  initMime();
  InternetAddressList* list = internet_address_list_parse(nullptr, text.c_str());
  std::string address;
  if (list && internet_address_list_length(list) == 1) {
    InternetAddress* only = internet_address_list_get_address(list, 0);
    if (INTERNET_ADDRESS_IS_MAILBOX(only)) {
      const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(only));
      const std::string candidate = addr ? addr : "";
      const size_t at = candidate.find('@');
      if (at != std::string::npos && at > 0 && at + 1 < candidate.size()) address = candidate;
    }
  }
  if (list) g_object_unref(list);
  return address;
}

// Builds a multipart/mixed message: first the body, as text/plain or text/html in
// quoted-printable, then each attachment in base64 with its file name and an attachment
// disposition. Each local reference is released once the part has been added.
std::string MailComposer::mimeMessage() const {
  initMime();
  GMimeMessage* message = g_mime_message_new(TRUE);
  // Each recipient as typed ("a@b" or "Name <a@b>"), read by the same parser as the header.
  InternetAddressList* toList = g_mime_message_get_to(message);
  for (const auto& recipient : to_) {
    // A recipient GMime cannot parse is left out of the header rather than failing the message.
    if (InternetAddressList* parsed = internet_address_list_parse(nullptr, recipient.c_str())) {
      internet_address_list_append(toList, parsed);
      g_object_unref(parsed);
    }
  }
  g_mime_message_set_subject(message, subject_.c_str(), "utf-8");
  GDateTime* now = g_date_time_new_now_local();
  g_mime_message_set_date(message, now);
  g_date_time_unref(now);

  GMimeMultipart* mixed = g_mime_multipart_new_with_subtype("mixed");
  GMimeTextPart* body = g_mime_text_part_new_with_subtype(bodyIsHTML_ ? "html" : "plain");
  g_mime_text_part_set_text(body, body_.c_str());
  g_mime_part_set_content_encoding(GMIME_PART(body), GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);
  g_mime_multipart_add(mixed, GMIME_OBJECT(body));
  g_object_unref(body);
  for (const auto& a : attachments_) {
    const auto [type, subtype] = splitType(a.mimeType);
    GMimePart* part = g_mime_part_new_with_type(type.c_str(), subtype.c_str());
    // The stream is made from the attachment's bytes. The wrapper and stream references are
    // released once the part holds the content.
    GMimeStream* data = g_mime_stream_mem_new_with_buffer(a.data.data(), a.data.size());
    GMimeDataWrapper* wrapper =
        g_mime_data_wrapper_new_with_stream(data, GMIME_CONTENT_ENCODING_DEFAULT);
    g_mime_part_set_content(part, wrapper);
    g_object_unref(wrapper);
    g_object_unref(data);
    g_mime_object_set_disposition(GMIME_OBJECT(part), GMIME_DISPOSITION_ATTACHMENT);
    g_mime_part_set_filename(part, a.fileName.c_str());
    g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
    g_mime_multipart_add(mixed, GMIME_OBJECT(part));
    g_object_unref(part);
  }
  g_mime_message_set_mime_part(message, GMIME_OBJECT(mixed));
  g_object_unref(mixed);

  GMimeStream* out = g_mime_stream_mem_new();
  // Writes the message into memory with default format options. The byte array belongs to the
  // stream, so its bytes are copied into text before the stream is released.
  g_mime_object_write_to_stream(GMIME_OBJECT(message), nullptr, out);
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
  std::string text(reinterpret_cast<const char*>(bytes->data), bytes->len);
  g_object_unref(out);
  g_object_unref(message);
  return text;
}

// Replaces the folders findProgram searches after PATH; later lookups use the new list.
void MailComposer::setSystemProgramFolders(std::vector<std::string> folders) {
  std::lock_guard lock(foldersMutex);
  systemFolders() = std::move(folders);
}

// Prefers sendmail; an empty string means neither program was found.
std::string MailComposer::availableTransport() {
  if (onPath("sendmail")) return "sendmail";
  if (onPath("xdg-email")) return "xdg-email";
  return {};
}

// Returns nullptr when canSendMail refuses. The composer is shared so that send can keep it alive
// across the background submit.
std::shared_ptr<MailComposer> MailComposer::create() {
  if (!canSendMail()) return nullptr;
  return std::make_shared<MailComposer>();
}

// The href of every anchor that had one, in document order, collected by the same scan
// readableText uses.
std::vector<std::string> MailComposer::linkAddresses(const std::string& html) {
  std::vector<std::string> found;
  readableText(html, false, &found);
  return found;
}

// A small tag scanner, not an HTML parser. Tags are dropped, except that <br> and </p> become
// newlines and an anchor's quoted href is kept until </a>, where it is collected and, with
// withAddresses, appended as " <href>". Five entities are decoded, and an unclosed "<" ends the
// text. With withAddresses, '<p>Hi<br>see <a href="page">this</a></p>' gives "Hi\nsee this
// <page>\n".
std::string MailComposer::readableText(const std::string& html, bool withAddresses,
                                       std::vector<std::string>* links) {
  std::string out;
  std::string pendingHref;
  size_t i = 0;
  while (i < html.size()) {
    const char c = html[i];
    if (c == '<') {
      const size_t end = html.find('>', i);
      if (end == std::string::npos) break;
      const std::string tag = html.substr(i + 1, end - i - 1);
      // Only "a" or "A" followed by a space opens a link, and only a quoted href value is taken.
      if (tag.rfind("a ", 0) == 0 || tag.rfind("A ", 0) == 0) {
        const size_t h = tag.find("href=");
        if (h != std::string::npos && h + 5 < tag.size()) {
          const char quote = tag[h + 5];
          const size_t close = tag.find(quote, h + 6);
          if ((quote == '"' || quote == '\'') && close != std::string::npos)
            pendingHref = tag.substr(h + 6, close - h - 6);
        }
      } else if ((tag == "/a" || tag == "/A") && !pendingHref.empty()) {
        if (withAddresses) out += " <" + pendingHref + ">";
        if (links) links->push_back(pendingHref);
        pendingHref.clear();
      } else if (tag == "br" || tag == "br/" || tag == "br /" || tag == "/p") {
        out += '\n';
      }
      i = end + 1;
      continue;
    }
    // An "&" that starts none of the five entities is copied as it is.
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

// Keeps the list and, once the view exists, mirrors it into the To field joined with ", ".
void MailComposer::setToRecipients(std::vector<std::string> recipients) {
  to_ = std::move(recipients);
  if (toField_) {
    std::string joined;
    for (size_t i = 0; i < to_.size(); ++i) joined += (i ? ", " : "") + to_[i];
    toField_->setText(joined);
  }
}

std::vector<std::string> MailComposer::recipientsFromText(const std::string& text) {
  // Entries end at commas and semicolons outside quotes and angle brackets (so that
  // "Lee, Ann" <ann@x.org> stays one); spaces between plain addresses are left to the mail
  // parser. An entry the parser cannot read as mailboxes is kept as typed, so that the
  // complaint names it instead of it vanishing from the list.
  initMime();
  std::vector<std::string> entries;
  std::string current;
  bool quoted = false;
  int angle = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    const char c = i < text.size() ? text[i] : ',';
    // Inside quotes, a backslash and the character after it are kept together, so an escaped quote
    // does not end the quoted part.
    if (c == '\\' && quoted && i + 1 < text.size()) {
      current += c;
      current += text[++i];
      continue;
    }
    if (c == '"') quoted = !quoted;
    if (!quoted && c == '<') ++angle;
    if (!quoted && c == '>' && angle > 0) --angle;
    if (!quoted && angle == 0 && (c == ',' || c == ';')) {
      entries.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  std::vector<std::string> found;
  for (const auto& entry : entries) {
    const auto first = entry.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    const std::string trimmed = entry.substr(first, entry.find_last_not_of(" \t") - first + 1);
    std::vector<std::string> mailboxes;
    InternetAddressList* list = internet_address_list_parse(nullptr, trimmed.c_str());
    for (int i = 0; list && i < internet_address_list_length(list); ++i) {
      InternetAddress* address = internet_address_list_get_address(list, i);
      if (!INTERNET_ADDRESS_IS_MAILBOX(address)) continue;
      // Each mailbox is written back unencoded, in GMime's form rather than as typed.
      char* written = internet_address_to_string(address, nullptr, FALSE);
      if (written && *written) mailboxes.emplace_back(written);
      g_free(written);
    }
    if (list) g_object_unref(list);
    // Every blank-separated word must come back as part of a mailbox; otherwise the parser
    // dropped something the user typed.
    size_t words = 0;
    bool inWord = false;
    bool inQuote = false;
    int depth = 0;
    for (const char c : trimmed) {
      if (c == '"') inQuote = !inQuote;
      if (!inQuote && c == '<') ++depth;
      if (!inQuote && c == '>' && depth > 0) --depth;
      const bool blank = (c == ' ' || c == '\t') && !inQuote && depth == 0;
      if (!blank && !inWord) ++words;
      inWord = !blank;
    }
    const bool named = trimmed.find('<') != std::string::npos;
    if (mailboxes.empty() || (!named && mailboxes.size() != words)) {
      found.push_back(trimmed);
    } else {
      for (auto& mailbox : mailboxes) found.push_back(std::move(mailbox));
    }
  }
  return found;
}

// Lays out a 320×480 root. Autoresizing masks stretch the bar, the field, the problem label and
// the summary with the width, and keep Send at the right edge.
void MailComposer::loadView() {
  auto root = View::create(Rect::make(0, 0, 320, 480));
  root->setBackgroundColor(Color::white());
  // The bar leaves room for the status bar shown while composing.
  auto bar = View::create(Rect::make(0, 0, 320, 64));
  bar->setBackgroundColor(Color::gray(0.94));
  bar->setAutoresizingMask(AutoresizingFlexibleWidth);
  auto cancelButton = View::create<Button>(Rect::make(8, 20, 80, 44));
  cancelButton->setTitle("Cancel");
  cancelButton->setTitleColor(Color::rgba(0, 0.48, 1));
  cancelButton->addTarget(ControlEvent::TouchUpInside, [this](View*) { cancel(); });
  auto sendButton = View::create<Button>(Rect::make(232, 20, 80, 44));
  sendButton->setTitle("Send");
  sendButton->setTitleColor(Color::rgba(0, 0.48, 1));
  sendButton->setAutoresizingMask(AutoresizingFlexibleLeftMargin);
  sendButton->addTarget(ControlEvent::TouchUpInside, [this](View*) { send(); });
  sendButton_ = sendButton.get();
  bar->addSubview(cancelButton);
  bar->addSubview(sendButton);
  root->addSubview(bar);

  auto toLabel = View::create<Label>(Rect::make(12, 72, 32, 32));
  toLabel->setText("To:");
  toLabel->setFont(Font::systemFont(14));
  toLabel->setTextColor(Color::gray(0.45));
  root->addSubview(toLabel);
  auto toField = View::create<TextField>(Rect::make(44, 72, 264, 32));
  toField->setFont(Font::systemFont(14));
  toField->setPlaceholder("friend@example.org");
  toField->layer().setBorderWidth(1);
  toField->layer().setBorderColor(Color::gray(0.8));
  toField->layer().setCornerRadius(5);
  toField->setAutoresizingMask(AutoresizingFlexibleWidth);
  // Each edit reparses the whole field into to_ and clears any problem shown, so a complaint
  // disappears as soon as the text changes.
  toField->addTarget(ControlEvent::EditingChanged, [this](View*) {
    to_ = recipientsFromText(toField_->text());
    showProblem({});
  });
  toField_ = toField.get();
  root->addSubview(toField);

  // Why the mail did not leave, under the field to fix.
  auto problem = View::create<Label>(Rect::make(12, 106, 296, 20));
  problem->setFont(Font::systemFont(12));
  problem->setTextColor(Color::rgba(0.85, 0.1, 0.1));
  problem->setAutoresizingMask(AutoresizingFlexibleWidth);
  problem->setHidden(true);
  problemLabel_ = problem.get();
  root->addSubview(problem);

  auto summary = View::create<Label>(Rect::make(12, 130, 296, 342));
  summary->setNumberOfLines(0);
  summary->setFont(Font::systemFont(14));
  summary->setTextColor(Color::black());
  summary->setAutoresizingMask(AutoresizingFlexibleWidth);
  summary_ = summary.get();
  root->addSubview(summary);
  setView(root);
}

// showMessage runs on every appearance and rebuilds the extras from the current fields.
void MailComposer::viewWillAppear(bool) {
  // The composer is white: the status bar's clock is drawn dark on it.
  Application::shared().setStatusBarDarkContent(true);
  showMessage();
}

void MailComposer::viewWillDisappear(bool) {
  Application::shared().setStatusBarDarkContent(false);
}

void MailComposer::viewDidLayoutSubviews() {
  // The message reads from the top, under the To field, however tall the screen.
  if (!summary_ || !isViewLoaded()) return;
  Rect frame = summary_->frame();
  // The summary is as tall as its text plus 2 points, but never reaches past the view's bottom;
  // room is 0 when its top is already below it.
  const double room = std::max(0.0, view()->bounds().height() - frame.minY());
  const double needed = measureText(summary_->text(), summary_->font(), frame.width(), 0).height;
  summary_->setFrame(
      Rect::make(frame.minX(), frame.minY(), frame.width(), std::min(room, std::ceil(needed) + 2)));
  // The links and attachments follow the text, one under the other.
  double y = summary_->frame().maxY() + 8;
  for (View* extra : extras_) {
    Rect f = extra->frame();
    f.origin.y = y;
    // Link buttons widen to the summary's width. Attachment rows keep the width showMessage gave
    // them.
    if (dynamic_cast<Button*>(extra)) f.size.width = frame.width();
    extra->setFrame(f);
    y = f.maxY() + 8;
  }
}

// Does nothing before loadView. Each call removes the previous link buttons and attachment rows
// before adding new ones, so repeated appearances do not stack them. The new views start at y 0
// and are placed by viewDidLayoutSubviews.
void MailComposer::showMessage() {
  if (!summary_) return;
  // Also refills the To field from to_.
  setToRecipients(to_);
  std::string text = "Subject: " + subject_ + "\n\n";
  text += bodyIsHTML_ ? readableText(body_, false) : body_;
  summary_->setText(text);
  for (View* extra : extras_) extra->removeFromSuperview();
  extras_.clear();
  const double left = summary_->frame().minX(), width = summary_->frame().width();
  // Each link as a link: its address in the link colour, opened when tapped.
  for (const std::string& address :
       bodyIsHTML_ ? linkAddresses(body_) : std::vector<std::string>{}) {
    auto link = View::create<Button>(Rect::make(left, 0, width, 24));
    link->setTitle(address);
    link->setTitleColor(Color::rgba(0, 0.48, 1));
    link->titleLabel()->setFont(Font::systemFont(14));
    link->setAutoresizingMask(AutoresizingFlexibleWidth);
    link->addTarget(ControlEvent::TouchUpInside,
                    [address](View*) { Application::shared().openURL(address); });
    extras_.push_back(link.get());
    view()->addSubview(link);
  }
  // Each attachment as a small picture (its type's name where it is no picture) and its name.
  for (const auto& a : attachments_) {
    auto row = View::create(Rect::make(left, 0, width, kAttachmentSide));
    row->setAutoresizingMask(AutoresizingFlexibleWidth);
    ImagePtr picture =
        a.mimeType.rfind("image/", 0) == 0 ? decodeImage(a.data, a.fileName) : nullptr;
    auto preview = View::create<ImageView>(Rect::make(0, 0, kAttachmentSide, kAttachmentSide));
    preview->setImage(picture);
    preview->setContentMode(ContentMode::ScaleAspectFit);
    preview->setBackgroundColor(Color::gray(0.94));
    preview->layer().setCornerRadius(6);
    preview->layer().setMasksToBounds(true);
    row->addSubview(preview);
    auto name = View::create<Label>(
        Rect::make(kAttachmentSide + 10, 0, width - kAttachmentSide - 10, kAttachmentSide));
    name->setText(a.fileName);
    name->setFont(Font::systemFont(13));
    name->setTextColor(Color::gray(0.35));
    row->addSubview(name);
    extras_.push_back(row.get());
    view()->addSubview(row);
  }
  view()->setNeedsLayout();
}

void MailComposer::cancel() {
  if (sending_) return;  // the mail is on its way; its outcome closes the composer
  finish(MailComposeResult::Cancelled);
}

namespace {

// A status below 0 is runWithInput's "could not run", and any other value is an exit status. For
// sendmail and 75 the message is "sendmail exited with status 75".
Error programError(const char* program, int status) {
  std::string text = program;
  if (status < 0) {
    text += " could not be run";
    return Error{MailError::kDomain, MailError::ProgramNotRun, std::move(text)};
  }
  text += " exited with status ";
  text += std::to_string(status);
  return Error{MailError::kDomain, MailError::ProgramFailed, std::move(text)};
}

}  // namespace

// Called from a background thread in send, and it reads only the Outgoing copy. With recipients
// and sendmail present, the MIME text goes to "sendmail -t -i" (recipients from the headers, a
// lone "." line not ending input), and exit 0 is Sent. Otherwise xdg-email opens the desktop
// client, and exit 0 is Saved. Without either program, the error names the reason.
Result<MailComposeResult> MailComposer::submit(const Outgoing& mail) {
  if (!mail.to.empty() && onPath("sendmail")) {
    const int status = runWithInput({"sendmail", "-t", "-i"}, mail.mime);
    if (status == 0) return MailComposeResult::Sent;
    return programError("sendmail", status);
  }
  if (onPath("xdg-email")) {
    // The desktop's mail client takes the text, the attachments as files, and the recipients.
    std::error_code ec;
    // The folder name carries the process id and the composer's tag, so two composers write to
    // different folders. Errors from creating it go to ec and are not checked.
    const auto folder = std::filesystem::temp_directory_path(ec) /
                        ("umbrix-mail-" + std::to_string(getpid()) + "-" + mail.tag);
    std::filesystem::create_directories(folder, ec);
    std::vector<std::string> args = {"xdg-email",  "--utf8", "--subject",
                                     mail.subject, "--body", mail.text};
    for (const auto& a : mail.attachments) {
      // Only the last part of the attachment's name is used, so the file lands inside this folder.
      const auto file = folder / std::filesystem::path(a.fileName).filename();
      std::ofstream(file, std::ios::binary)
          .write(a.data.data(), static_cast<std::streamsize>(a.data.size()));
      args.push_back("--attach");
      args.push_back(file.string());
    }
    // Recipients are passed as the bare addresses mailboxAddress gives.
    for (const auto& to : mail.to) args.push_back(mailboxAddress(to));
    const int status = runWithInput(args, {});
    if (status == 0) return MailComposeResult::Saved;
    return programError("xdg-email", status);
  }
  if (mail.to.empty())
    return Error{MailError::kDomain, MailError::NoRecipients, "the mail has no recipients"};
  return Error{MailError::kDomain, MailError::NoTransport, "no mail submission program"};
}

// Returns true when a recipient is not a single mailbox address, or when there are no recipients
// and xdg-email is absent. It then logs, shows the problem and focuses the To field. Only the
// first bad recipient is named.
bool MailComposer::needsEditing() {
  std::string problem;
  for (const auto& address : to_) {
    if (mailboxAddress(address).empty()) {
      problem = "\"" + address + "\" is not a mail address";
      break;
    }
  }
  if (problem.empty() && to_.empty() && !onPath("xdg-email"))
    problem = "the mail has no recipients";
  if (problem.empty()) return false;
  log("Mail not sent: %@", problem);
  std::string said = "Not sent: ";
  said += problem;
  said += '.';
  showProblem(said);
  if (toField_) toField_->becomeFirstResponder();
  return true;
}

// The text is kept in problem_ even before the view is loaded; an empty text hides the label.
void MailComposer::showProblem(const std::string& text) {
  problem_ = text;
  if (!problemLabel_) return;
  problemLabel_->setText(text);
  problemLabel_->setHidden(text.empty());
}

void MailComposer::send() {
  if (finished_ || sending_) return;  // a second press must not send the mail again
  if (needsEditing()) return;
  // From here on, cancel and further presses are ignored until the outcome clears sending_.
  sending_ = true;
  if (toField_) toField_->resignFirstResponder();
  if (sendButton_) {
    sendButton_->setTitle("Sending\u2026");
    sendButton_->setEnabled(false);
  }
  // Submission may wait on a mail server: it runs off the main thread, which stays responsive,
  // and the outcome comes back to it. The composer stays alive until then.
  auto mail = std::make_shared<Outgoing>();
  mail->to = to_;
  mail->subject = subject_;
  mail->text = bodyIsHTML_ ? readableText(body_) : body_;
  mail->attachments = attachments_;
  // Everything submit needs is copied now, on the main thread, so later edits to the composer do
  // not change the mail on its way.
  mail->mime = mimeMessage();
  // The composer's address, as text, names its temporary attachment folder.
  mail->tag = std::to_string(reinterpret_cast<std::uintptr_t>(this));
  // weak_from_this yields nothing when no shared_ptr owns the composer.
  auto self = std::static_pointer_cast<MailComposer>(weak_from_this().lock());
  if (!self) {
    // Not shared (built on the stack, say): nothing could keep it alive meanwhile, so the mail
    // is handed on here and now.
    const Result<MailComposeResult> result = submit(*mail);
    sending_ = false;
    if (!result) log("Mail not sent: %@", result.error().message);
    finish(result);
    return;
  }
  // self keeps the composer alive until the main-queue block has run finish. The result is held in
  // a shared_ptr so the inner block can capture it.
  DispatchQueue::concurrent().async([self, mail] {
    auto result = std::make_shared<Result<MailComposeResult>>(submit(*mail));
    DispatchQueue::main().async([self, result] {
      self->sending_ = false;
      if (!*result) log("Mail not sent: %@", result->error().message);
      self->finish(*result);
    });
  });
}

// Reports only once: a later cancel or a second outcome is ignored. Without a delegate, the
// composer dismisses itself.
void MailComposer::finish(const Result<MailComposeResult>& result) {
  if (finished_) return;
  finished_ = true;
  if (delegate_) {
    delegate_->mailComposeController(*this, result);
  } else {
    dismissViewController(true);
  }
}

}  // namespace platform
