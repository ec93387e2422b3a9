/*
 * Builds the two prompts the photo library calls, as alerts shown over whatever screen is on top.
 * Each prompt composes its texts, from the chosen folder or from how many photos and videos are
 * going, then hands them to ask(). ask() moves to the main queue, finds the topmost screen and
 * presents an AlertController with a "no" action and a "yes" action, each passing its answer back
 * through the callback. The access prompt also lets Escape leave the question unanswered, while
 * the deletion prompt lets Escape choose Cancel.
 */
#include "platform/photos/photo_library_alerts.h"

#include <memory>
#include <string>

#include "platform/base/dispatch.h"
#include "platform/base/log.h"
#include "platform/ui/alert.h"
#include "platform/ui/application.h"

namespace platform {

namespace {

using Answer = PhotoLibrary::Answer;

// The screen that is on top of the key window: an alert must come over everything shown.
ViewController* topScreen() {
  // Starts from the key window's root and follows each presented screen down to the last one, so
  // the alert is presented over the screen that is actually visible.
  Window* window = Application::shared().keyWindow();
  ViewController* top = window ? window->rootViewController() : nullptr;
  while (top && top->presentedViewController()) top = top->presentedViewController();
  return top;
}

// Asks on the main thread; without a screen to ask over, the answer is no. With `unanswered`,
// Escape puts the question away and runs it instead of answering no.
void ask(std::string title, std::string message, std::string no, std::string yes,
         AlertActionStyle yesStyle, Answer answer, std::function<void()> unanswered = {}) {
  // The prompts are called on the library's queue, but alerts must be built and presented on the
  // main thread, so everything is copied into the block.
  DispatchQueue::main().async([title = std::move(title), message = std::move(message),
                               no = std::move(no), yes = std::move(yes), yesStyle,
                               answer = std::move(answer), unanswered = std::move(unanswered)] {
    ViewController* over = topScreen();
    if (!over) {
      log("Photo library: no screen to ask \"%@\" over; answering no", title);
      // A refusal when nothing is shown leaves the library's request answered rather than waiting
      // forever.
      answer(false);
      return;
    }
    auto alert = AlertController::alertControllerWithTitle(title, message);
    // Cancel style lets Escape choose this action when no escape handler is set, as in the
    // deletion prompt.
    alert->addAction(AlertAction::actionWithTitle(no, AlertActionStyle::Cancel,
                                                  [answer](AlertAction&) { answer(false); }));
    alert->addAction(
        AlertAction::actionWithTitle(yes, yesStyle, [answer](AlertAction&) { answer(true); }));
    // Only the access prompt passes `unanswered`, so only there does Escape differ from "no".
    if (unanswered) alert->setEscapeHandler(unanswered);
    over->presentViewController(alert, true);
  });
}

// counted(3, "photo", "photos") gives "3 photos"; counted(1, ...) gives "1 photo".
std::string counted(int n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// For example, (1, 0) gives "this photo", (0, 1) "this video", (2, 0) "2 photos", (2, 1) "3
// items". (0, 0) reaches the videos == 0 branch and reads "0 photos".
std::string deletionQuestion(int photos, int videos) {
  std::string what;
  if (photos + videos == 1) {
    what = photos == 1 ? "this photo" : "this video";
  } else if (videos == 0) {
    what = counted(photos, "photo", "photos");
  } else if (photos == 0) {
    what = counted(videos, "video", "videos");
  } else {
    what = std::to_string(photos + videos) + " items";
  }
  return "Allow Umbrix Camera to delete " + what + "?";
}

std::string accessQuestionTitle(const std::string& folder) {
  // With no chosen folder, the fixed texts that scripts match on are used unchanged.
  if (folder.empty()) return PhotoLibraryAlertText::kAccessTitle;
  return "Umbrix Camera would like to add to " + folder;
}

std::string accessQuestionMessage(const std::string& folder) {
  if (folder.empty()) return PhotoLibraryAlertText::kAccessMessage;
  return "Your photos and videos are then also copied into " + folder +
         ", where other programs find them. You can change this later in the settings.";
}

PhotoLibrary::AccessPrompt alertAccessPrompt(const std::string& folder) {
  // The folder is captured by value, so the prompt keeps it after the caller's string is gone.
  return [folder](PhotoLibrary::AccessAnswer answer) {
    // The bool from a button becomes a yes or no, and Escape becomes nullopt, which the library
    // treats as "ask again next time".
    ask(
        accessQuestionTitle(folder), accessQuestionMessage(folder),
        PhotoLibraryAlertText::kDontAllow, PhotoLibraryAlertText::kAllow, AlertActionStyle::Default,
        [answer](bool yes) { answer(yes); }, [answer] { answer(std::nullopt); });
  };
}

PhotoLibrary::DeletePrompt alertDeletePrompt(const std::string& folder) {
  return [folder](const std::vector<PhotoAsset>& assets, Answer answer) {
    int photos = 0, videos = 0;
    // Any media type other than Video, Unknown included, is counted as a photo.
    for (const PhotoAsset& asset : assets)
      (asset.mediaType == PhotoAssetMediaType::Video ? videos : photos) += 1;
    const std::string where = folder.empty() ? std::string("your Pictures folder") : folder;
    // The pronoun follows the total, so one item reads "It" and several read "They".
    const std::string message = (photos + videos == 1 ? "It will also be removed from "
                                                      : "They will also be removed from ") +
                                where + ".";
    ask(deletionQuestion(photos, videos), message, PhotoLibraryAlertText::kCancel,
        PhotoLibraryAlertText::kDelete, AlertActionStyle::Destructive, std::move(answer));
  };
}

}  // namespace platform
