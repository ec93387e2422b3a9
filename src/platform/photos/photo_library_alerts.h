#pragma once
// The photo library's questions to the user (may the application add to the Pictures folder;
// may it delete these copies there), asked the way a phone's system asks: with an alert of the
// system's own over whatever screen is shown. Scripts answer them like any alert.

#include "platform/photos/photo_library.h"

namespace platform {

// The access question: "Don't Allow" or "Allow"; Escape leaves it unanswered (asked again next
// time). `folder`: the library's folder the user chose (none: the Pictures folder).
PhotoLibrary::AccessPrompt alertAccessPrompt(const std::string& folder = {});
// The deletion question, naming how many items leave the folder: "Cancel" or "Delete".
PhotoLibrary::DeletePrompt alertDeletePrompt(const std::string& folder = {});
// The access question's title and message for the library's folder (none: the Pictures one).
std::string accessQuestionTitle(const std::string& folder);
std::string accessQuestionMessage(const std::string& folder);

// The alerts' texts, for the screens and scripts that answer them.
struct PhotoLibraryAlertText {
  static constexpr const char* kAccessTitle = "Umbrix Camera would like to add to your Pictures";
  static constexpr const char* kAccessMessage =
      "Your photos and videos are then also copied into the \"Umbrix Camera\" folder of your "
      "Pictures, where other programs find them. You can change this later in the settings.";
  static constexpr const char* kDontAllow = "Don't Allow";
  static constexpr const char* kAllow = "Allow";
  static constexpr const char* kDelete = "Delete";
  static constexpr const char* kCancel = "Cancel";
};

// "Allow Umbrix Camera to delete this photo?" and the like, for `count` assets of these kinds.
std::string deletionQuestion(int photos, int videos);

}  // namespace platform
