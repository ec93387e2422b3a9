#pragma once
// Captures whose saving is not over yet. A capture is marked as soon as its medium has its name
// in the media library, and the mark goes once its photo-library copy is settled (made, or
// refused by the user). A process killed in between leaves the mark, and the next launch finishes
// what is missing: the thumbnail and the copy. The marks are empty files named after the media
// file names, in "Library/Unfinished captures" of the application's home.

#include <string>
#include <vector>

namespace umbrix {

class CaptureMarks {
 public:
  CaptureMarks() = delete;
  static std::string folder();
  // Failures are logged: a mark that cannot be made only loses the recovery after a kill.
  static void mark(const std::string& fileName);
  static void clear(const std::string& fileName);
  // The file names marked, sorted.
  static std::vector<std::string> marked();
};

}  // namespace umbrix
