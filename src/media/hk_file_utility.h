#pragma once
// The media library folder: Documents/Library of the application's home. Photos are T.jpeg,
// videos T.m4v, each with its thumbnail beside it as <file name>.thumb.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Media type code told from a path's ending.
enum MediaType : std::int32_t { MediaTypeNone = 0, MediaTypePhoto = 1, MediaTypeVideo = 2 };

// Stateless group of static operations on the media library folder. Nothing here reports a
// failure: a folder that cannot be made still has its path, an unreadable one lists empty.
class HKFileUtility {
 public:
  HKFileUtility() = delete;

  // The folder path (no trailing separator); creates the folder first when nothing is there.
  static std::string getLocalLibraryPath();
  // Media paths of every photo and video below the folder, in the order the walk yields them
  // (unsorted). Relative paths that begin with "thumb" are skipped.
  static std::vector<std::string> getLocalLibraryAssets();
  // The media path followed by ".thumb"; none for none.
  static std::optional<std::string> getThumbNailForPath(const std::optional<std::string>& path);
  static std::string getThumbNailForPath(const std::string& path) { return path + ".thumb"; }
  static std::string getThumbNailForPath(const char* path) { return std::string(path) + ".thumb"; }
  // 1 for ".jpeg", else 2 for ".m4v", else 0 (case-sensitive).
  static std::int32_t getTypeWithPath(const std::string& path);
  // Removes the medium, then its thumbnail, whatever the first removal did.
  static void deleteAssetWithPath(const std::string& path);
};
