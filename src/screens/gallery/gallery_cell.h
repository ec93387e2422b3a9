#pragma once
// One square of the gallery grid: the item's thumbnail (aspect-fill), a play badge for videos, a
// selection mark and a busy indicator while the picture loads. The cell keeps its own selection
// state; the grid's is not used.
//
// Main thread only. The picture loads on the shared concurrent queue and is applied on the main
// thread; a picture that arrives after the cell was reused (or configured again) is dropped, so
// a cell never shows another item's picture.

#include <cstdint>
#include <memory>

#include "media/gallery_item.h"
#include "platform/ui/controls.h"
#include "platform/ui/scroll.h"

namespace umbrix {

class GalleryCell : public platform::CollectionViewCell {
 public:
  GalleryCell();
  std::string typeName() const override { return "GalleryCell"; }
  // Makes the class the layouts' "GalleryCell", with its elements.
  static void registerLayoutClass();

  bool isSelected() const override { return isSelected_; }
  void setSelected(bool selected) override;
  void prepareForReuse() override;
  // Shows the item's thumbnail, decoded at the cell's size.
  void setGalleryItem(const GalleryItem& item);
  // Drops the picture (and any still loading), for a cell scrolled out of the grid.
  void releasePicture();
  const GalleryItem& galleryItem() const { return item_; }

  // The side in points the picture is shown at; photos are decoded for it. Zero: the cell's
  // current bounds.
  void setPictureSide(double side) { pictureSide_ = side; }

  // Elements of the "GalleryCell" layout.
  platform::ImageView* imageView = nullptr;
  platform::ImageView* playButton = nullptr;
  platform::ImageView* selectedImage = nullptr;
  platform::BusyIndicator* loadingView = nullptr;

 private:
  void showPicture(platform::ImagePtr picture);
  bool isSelected_ = false;
  GalleryItem item_;
  double pictureSide_ = 0;
  // Counts configurations; a load carries the count it started under.
  std::uint64_t generation_ = 0;
};

}  // namespace umbrix
