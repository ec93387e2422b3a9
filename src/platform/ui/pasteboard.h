#pragma once
// The system clipboard. It belongs to the window system: without a window (headless runs,
// tests) there is none, and copying fails.

#include <optional>
#include <string>

namespace platform {

class Pasteboard {
 public:
  // False (with a log line) when there is no clipboard or the window system refused the text.
  static bool setString(const std::string& text);
  // The clipboard's text; nothing when it holds none or there is no clipboard.
  static std::optional<std::string> string();
};

}  // namespace platform
