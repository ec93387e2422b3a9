#pragma once
// Turns one capture into files of the media library: the medium under a name made from the
// capture time (T.jpeg or T.m4v, T = seconds since 1970 formatted "%f"), its JPEG thumbnail
// beside it, the new media path registered with the media-path cache, and the file name handed
// to the completion. Each save does all its work on the calling thread and calls the
// completion exactly once, on that thread, before it returns.
//
// Media are written under a temporary name in the library folder, flushed to the disk and then
// renamed into place, so no reader sees half a medium. A save never replaces a medium already
// there: when T's name is taken (another save read the same clock, or a file was left from
// before) it moves on to the next free microsecond, and that one T names the medium, the
// thumbnail, the cache entry and the completion's file name.
//
// Once a medium has its name it is marked unfinished (CaptureMarks) until its photo-library
// copy is settled, so that a launch after a kill finishes its thumbnail and its copy.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "media/media_path_registry.h"
#include "platform/base/geometry.h"
#include "platform/image/image.h"

namespace umbrix {

class PhotoController {
 public:
  // File name without folder (for example 1700000000.250000.jpeg) and the error, if any.
  using CompletionBlock =
      std::function<void(const std::string& fileName, const std::optional<std::string>& error)>;

  // `registry` takes the new media paths (the shared application delegate unless another is
  // given); `secondsSince1970` reads the clock (the system's wall clock unless given).
  explicit PhotoController(MediaPathRegistry* registry = MediaPathRegistry::shared(),
                           std::function<double()> secondsSince1970 = {});

  // Saves a captured photo: decoded, downscaled to the screen on a 568-point-high screen,
  // written as JPEG at quality 1.0, with a thumbnail whose longer side is 150 (scale 1, JPEG at
  // quality 0.2). `orientation` is not used. A photo that cannot be decoded or written is
  // reported through the completion; then nothing is registered and no file is left.
  void saveLocalRepositoryImageData(std::string_view jpegData, std::int32_t orientation,
                                    const CompletionBlock& completion);
  // The same for a photo already in memory: encoded once, nothing decoded.
  void saveLocalRepositoryImage(const platform::ImagePtr& image, const CompletionBlock& completion);
  // Copies a finished movie into the library (the source stays) and makes a full-size thumbnail
  // of its upright frame at 0.5 s. A failed copy is reported with the file name; then nothing
  // is registered, no thumbnail is written and no partial copy is left.
  void saveLocalRepositoryVideoAtPath(const std::string& path, const CompletionBlock& completion);

  // Makes the thumbnail of a medium already in the library (a photo's from its decoded file, a
  // video's from its frame at 0.5 s), as a save does. False (logged) when none could be made.
  static bool makeThumbnailForMedium(const std::string& mediaPath);

  // The image scaled proportionally: by W/w when it is wider than high, else by H/h, drawn at
  // the main screen's scale factor. nullptr for no image or an impossible size.
  static platform::ImagePtr imageWithImage(const platform::ImagePtr& image, platform::Size size);
  // A photo thumbnail's size in points (at scale 1): longer side 150, the factor computed in
  // single precision. The stored pixels are this rounded up (112.5 x 150 gives 113 x 150,
  // 150 x 84.375 gives 150 x 85), after the factor's rounding error is taken off sides that
  // should be whole (568 x 150/568 stays 150, not 151).
  static platform::Size thumbnailSizeForImageSize(platform::Size imageSize);

 private:
  void saveImage(platform::ImagePtr image, const std::string& stamp,
                 const CompletionBlock& completion);
  MediaPathRegistry* registry_;
  std::function<double()> secondsSince1970_;
};

}  // namespace umbrix
