#pragma once
// Ordering of media paths for the gallery: newest first.

#include <string>
#include <vector>

namespace umbrix {

// Locale-aware, case-insensitive comparison of two whole paths (<0, 0, >0): ICU collation for
// ICU's default locale (taken from the environment, LC_ALL / LANG) at secondary strength, so
// letter case is ignored and accents still count. Bytes that are not UTF-8 compare as
// replacement characters.
int localizedCaseInsensitiveCompare(const std::string& a, const std::string& b);

// Sorted ascending by that comparison, then reversed. Paths share the library folder and are
// named by ten-digit time stamps, so this is newest first, and a video before a photo of the
// same time stamp. Paths the collation finds equal keep a fixed order (by their bytes).
std::vector<std::string> sortedNewestFirst(std::vector<std::string> paths);

}  // namespace umbrix
