#pragma once
// Where the application keeps its files.

#include <functional>
#include <optional>
#include <string>

#include "platform/base/result.h"

namespace platform {

class Paths {
 public:
  // The user's home folder from the password database; nothing when the account has none.
  static std::optional<std::string> accountHome();
  // The home chosen on the command line, else $UMBRIX_HOME, else $XDG_DATA_HOME/umbrix, else
  // .local/share/umbrix in $HOME, or in the account's home (`accountHomeLookup`) when HOME is
  // not set. An error (domain "file") when none of them gives a home: a guessed folder such as
  // /tmp would leave the captures readable by everyone and gone at the next start.
  static Result<std::string> resolveHome(
      const std::optional<std::string>& commandLineHome,
      const std::function<std::optional<std::string>()>& accountHomeLookup = accountHome);
  static void setHome(const std::string& home);
  static std::string home();                // resolved once, on first use, when never set
  static std::string documentsDirectory();  // home/Documents
  // home/Library/Photos: the photo library's indexes and their bookkeeping, kept with the home
  // (so that separate homes never share one) and never among the user's pictures.
  static std::string photoLibraryIndexDirectory();
  // The resources folder: $UMBRIX_RESOURCES, else PREFIX/share/umbrix for an installed
  // PREFIX/bin/umbrix, else a "resources" folder beside the program or above it, else the
  // source tree's.
  static std::string resourcesDirectory();
  // A "file://" URL for an absolute path, for handing files to the desktop: every byte but
  // letters, digits, "-._~" and "/" is percent-escaped, so that blanks, "#", "?" and "%" in
  // folder and file names reach the other program as part of the path.
  static std::string fileURL(const std::string& path);
};

}  // namespace platform
