#pragma once
// Where the application keeps its files.

#include <optional>
#include <string>

namespace platform {

class Paths {
 public:
  // The home chosen on the command line, else $UMBRIX_HOME, else $XDG_DATA_HOME/umbrix, else
  // ~/.local/share/umbrix.
  static std::string resolveHome(const std::optional<std::string>& commandLineHome);
  static void setHome(const std::string& home);
  static std::string home();                // resolved once, on first use, when never set
  static std::string documentsDirectory();  // home/Documents
  // The resources folder: $UMBRIX_RESOURCES, else the one beside the program, else the source's.
  static std::string resourcesDirectory();
};

}  // namespace platform
