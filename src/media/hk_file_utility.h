#pragma once
// The media library folder: Documents/Library of the application's home. Photos are T.jpeg,
// videos T.m4v, each with its thumbnail beside it as <file name>.thumb.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.h"

namespace umbrix {

// Media type code told from a path's ending.
enum class MediaType : std::int32_t { None = 0, Photo = 1, Video = 2 };

// Stateless group of static operations on the media library folder. The plain operations report
// no failure: a folder that cannot be made still has its path, an unreadable one lists empty;
// readLocalLibraryAssets and removeMediaFile say what went wrong.
//
// Only regular files (or links to them) count as media: a folder, named pipe, socket or device
// under a medium's name is neither listed nor deleted, so no reader can hang on it and no
// deletion reaches into a folder.
class HKFileUtility {
 public:
  HKFileUtility() = delete;

  // The folder path (no trailing separator); creates the folder first when nothing is there.
  static std::string getLocalLibraryPath();
  // Media paths of every photo and video below the folder, in the order the walk yields them
  // (unsorted). Relative paths that begin with "thumb" are skipped, and so is (with a log line
  // naming it) an entry with a medium's name that is not a regular file.
  static std::vector<std::string> getLocalLibraryAssets();
  // When a folder was last changed (an entry added, removed or renamed in it).
  struct FolderStamp {
    std::string path;
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
    bool operator==(const FolderStamp&) const = default;
  };
  // The same listing, or an error (domain "media library", an errno code) when the folder
  // itself cannot be read: a file or a dangling link in its place, no permission. `folders`
  // (when given) gets the stamp of every folder walked, taken before its entries were read.
  static platform::Result<std::vector<std::string>> readLocalLibraryAssets(
      std::vector<FolderStamp>* folders = nullptr);
  // The folder's stamp now; none when it cannot be looked at.
  static std::optional<FolderStamp> stampOf(const std::string& folder);
  // The media path followed by ".thumb"; none for none.
  static std::string getThumbNailForPath(const std::string& path) { return path + ".thumb"; }
  static std::string getThumbNailForPath(const char* path) { return std::string(path) + ".thumb"; }
  // 1 for ".jpeg", else 2 for ".m4v", else 0 (case-sensitive).
  static MediaType getTypeWithPath(const std::string& path);
  // Removes the medium, then its thumbnail, whatever the first removal did; each as
  // removeMediaFile does.
  static void deleteAssetWithPath(const std::string& path);
  // Deletes a capture's files: the medium, then, once it is gone, its thumbnail (a thumbnail
  // that stays is only logged) and its unfinished mark. The medium's failure when it stays; its
  // thumbnail stays too then.
  static platform::Result<void> deleteCaptureFiles(const std::string& path);
  // Removes one file of the library: a regular file, or a link (never what it points to).
  // Anything else under the name, a folder above all, stays (with a log line). False with the
  // reason (domain "file") when nothing was removed; a path where nothing is counts as removed.
  static platform::Result<void> removeMediaFile(const std::string& path);
  // Removes what saves killed half-way left in the folder (the temporary files of media and
  // thumbnails), as the application launches. The number removed.
  static int removeStaleTemporaries();
  // The name under which a medium is written before it is complete: hidden, never listed.
  static constexpr const char* kSavingPrefix = ".saving-";
};

}  // namespace umbrix
