#pragma once
// One entry of the gallery grid and the preview pager.

#include <cstdint>
#include <string>
#include <utility>

namespace umbrix {

class GalleryItem {
 public:
  enum : std::uint64_t { Photo = 0, Video = 1 };

  GalleryItem() = default;
  // initWithURL:: (media path, gallery type).
  GalleryItem(std::string urlString, std::uint64_t galleryType)
      : urlString_(std::move(urlString)), galleryType_(galleryType) {}

  // Video exactly when the media path ends in ".m4v". Note: photos are 0 here, unlike the media
  // type code of HKFileUtility.
  static GalleryItem forMediaPath(const std::string& path);

  // The media path: a plain file-system path, whatever the name says.
  const std::string& urlString() const { return urlString_; }
  void setUrlString(std::string urlString) { urlString_ = std::move(urlString); }
  std::uint64_t galleryType() const { return galleryType_; }
  void setGalleryType(std::uint64_t galleryType) { galleryType_ = galleryType; }
  // Any non-zero type counts as a video.
  bool isVideo() const { return galleryType_ != 0; }

  bool operator==(const GalleryItem&) const = default;

 private:
  std::string urlString_;
  std::uint64_t galleryType_ = Photo;
};

}  // namespace umbrix
