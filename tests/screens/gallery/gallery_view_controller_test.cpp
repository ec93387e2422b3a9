// The gallery grid over a real media library: loading, geometry, selection by long press and
// taps, the delete confirmation and deletion through the photo library and then the files.

#include "screens/gallery/gallery_view_controller.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "../camera/screen_geometry.h"
#include "gallery_fixture.h"
#include "platform/base/log.h"
#include "platform/ui/alert.h"
#include "screens/gallery/media_picture.h"

using namespace umbrix;

namespace gallerytest {
namespace {

using platform::IndexPath;

class GalleryTest : public GalleryFixture {
 protected:
  // The alert the gallery shows over itself, if any.
  platform::AlertController* alert(GalleryViewController*) {
    return dynamic_cast<platform::AlertController*>(window_->topViewController());
  }
  void choose(GalleryViewController* gallery, const std::string& title) {
    auto* shown = alert(gallery);
    ASSERT_TRUE(shown);
    for (const auto& action : shown->actions())
      if (action->title() == title) {
        shown->chooseAction(action.get());
        settle();
        return;
      }
    FAIL() << "no action " << title;
  }
  std::vector<int> selectedItems(GalleryViewController* gallery) {
    std::vector<int> items;
    for (const IndexPath& p : gallery->selectedIndexes()) items.push_back(p.item);
    return items;
  }
};

TEST_F(GalleryTest, LoadsTheLibraryNewestFirstWithThumbnailsAndVideoBadges) {
  ASSERT_FALSE(sampleMovie().empty()) << "ffmpeg could not make the sample movie";
  const std::string older = addPhoto(100, jpeg(1600, 1200));
  const std::string video = addVideo(200);
  const std::string broken = addPhoto(300, "not a jpeg at all");
  const std::string newest = addPhoto(400);
  std::vector<std::string> decoded;
  std::mutex decodedMutex;
  gallery::setDecodeObserver([&](const std::string& path) {
    std::lock_guard lock(decodedMutex);
    decoded.push_back(path);
  });
  auto gallery = showGallery();
  gallery::setDecodeObserver(nullptr);

  ASSERT_EQ(gallery->galleryItems().size(), 4u);
  EXPECT_EQ(gallery->galleryItems()[0], GalleryItem(newest, GalleryItem::Photo));
  EXPECT_EQ(gallery->galleryItems()[1], GalleryItem(broken, GalleryItem::Photo));
  EXPECT_EQ(gallery->galleryItems()[2], GalleryItem(video, GalleryItem::Video));
  EXPECT_EQ(gallery->galleryItems()[3], GalleryItem(older, GalleryItem::Photo));
  EXPECT_EQ(gallery->galleryCV->numberOfItemsInSection(0), 4);
  EXPECT_EQ(app_.orientation(), OrientationMaskAll);

  // Every cell shows the small thumbnail beside its medium (8x6 here), whatever the medium is;
  // no medium is opened for it.
  for (int item = 0; item < 4; ++item) {
    SCOPED_TRACE(item);
    GalleryCell* c = cell(gallery.get(), item);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->imageView->image());
    EXPECT_EQ(c->imageView->image()->pixelWidth(), 8);
    EXPECT_FALSE(c->loadingView->isAnimating());
    EXPECT_EQ(!c->playButton->isHidden(), item == 2);
    EXPECT_EQ(c->imageView->contentMode(), platform::ContentMode::ScaleAspectFill);
    EXPECT_TRUE(c->selectedImage->isHidden());
  }
  std::sort(decoded.begin(), decoded.end());
  std::vector<std::string> thumbnails = {older + ".thumb", video + ".thumb", broken + ".thumb",
                                         newest + ".thumb"};
  std::sort(thumbnails.begin(), thumbnails.end());
  EXPECT_EQ(decoded, thumbnails);

  navigation_->popViewController(false);
  settle();
  EXPECT_EQ(app_.orientation(), OrientationMaskPortrait);
}

// Without a usable thumbnail (none, one that is no picture, a folder in its place) the cell
// decodes its medium at the cell's size, a PNG saved as ".jpeg" like a JPEG, a video's frame
// from the movie; a medium that cannot be shown either is named in the log.
TEST_F(GalleryTest, WithoutAThumbnailTheMediumIsDecodedAtItsCellsSizeAndAnUnreadableOneIsNamed) {
  ASSERT_FALSE(sampleMovie().empty()) << "ffmpeg could not make the sample movie";
  const std::string photo = addPhoto(100, jpeg(1600, 1200));
  const std::string pngPhoto = addPhoto(200, png(1600, 1200));
  const std::string video = addVideo(300);
  const std::string broken = addPhoto(400, "not a jpeg at all");
  fs::remove(photo + ".thumb");
  testsupport::writeBytes(pngPhoto + ".thumb", "no picture");
  fs::remove(video + ".thumb");
  fs::create_directories(video + ".thumb/inside");
  fs::remove(broken + ".thumb");
  platform::LogCapture capture;
  auto gallery = showGallery();
  const double pixels =
      (gallery->galleryCV->frame().width() * 0.25 - 3) * platform::Device::mainScreenScale();
  for (int item : {2, 3}) {
    SCOPED_TRACE(item);
    platform::ImagePtr picture = cell(gallery.get(), item)->imageView->image();
    ASSERT_TRUE(picture);
    EXPECT_LT(picture->pixelWidth(), 1600);
    EXPECT_GE(picture->pixelHeight(), pixels);
    EXPECT_NEAR(picture->pixelWidth() * 3, picture->pixelHeight() * 4, 4);
  }
  ASSERT_TRUE(cell(gallery.get(), 1)->imageView->image());
  EXPECT_EQ(cell(gallery.get(), 1)->imageView->image()->pixelWidth(), 64) << "the movie's frame";
  EXPECT_FALSE(cell(gallery.get(), 1)->playButton->isHidden());
  EXPECT_FALSE(cell(gallery.get(), 0)->imageView->image());
  const auto lines = capture.lines();
  EXPECT_TRUE(
      std::any_of(lines.begin(), lines.end(),
                  [&](const std::string& line) { return line.find(broken) != std::string::npos; }))
      << "no log line names " << broken;
}

// A long library: only the cells on screen decode anything, and cells scrolled away give their
// pictures up, so the grid holds what the screen shows however long the library is.
TEST_F(GalleryTest, OnlyCellsOnScreenDecodeAndCellsScrolledAwayDropTheirPictures) {
  // The last row holds two: the end of the grid shows fewer cells than its top, so some cells
  // of the first screen are left waiting in the reuse pool.
  for (int i = 0; i < 118; ++i) addPhoto(100 + i);
  std::set<std::string> decoded;
  std::mutex decodedMutex;
  gallery::setDecodeObserver([&](const std::string& path) {
    std::lock_guard lock(decodedMutex);
    decoded.insert(path);
  });
  auto gallery = showGallery();
  const auto firstCells = gallery->galleryCV->visibleCells();
  ASSERT_FALSE(firstCells.empty());
  ASSERT_LT(firstCells.size(), 60u) << "the test needs a library longer than two screens";
  {
    std::lock_guard lock(decodedMutex);
    EXPECT_EQ(decoded.size(), firstCells.size());
    for (const std::string& path : decoded) EXPECT_TRUE(path.ends_with(".thumb")) << path;
  }

  // Straight to the end of the grid.
  platform::CollectionView* grid = gallery->galleryCV;
  const double end = grid->contentSize().height - grid->frame().height();
  ASSERT_GT(end, grid->frame().height() * 2);
  grid->setContentOffset({0, end}, false);
  window_->layoutIfNeeded();
  waitForPictures(gallery.get());
  gallery::setDecodeObserver(nullptr);

  const auto lastCells = gallery->galleryCV->visibleCells();
  // A cell of the first screen is either on screen again, for another item, or holds nothing.
  int leftOut = 0;
  for (auto* first : firstCells) {
    auto* c = dynamic_cast<GalleryCell*>(first);
    ASSERT_TRUE(c);
    if (std::find(lastCells.begin(), lastCells.end(), first) != lastCells.end()) continue;
    ++leftOut;
    EXPECT_FALSE(c->imageView->image()) << c->galleryItem().urlString();
  }
  ASSERT_GT(leftOut, 0) << "every cell of the first screen is shown again";
  for (auto* c : lastCells) {
    auto* shown = dynamic_cast<GalleryCell*>(c);
    ASSERT_TRUE(shown);
    EXPECT_TRUE(shown->imageView->image()) << shown->galleryItem().urlString();
  }
  // The oldest item, at the end, has its thumbnail; the middle of the library was passed over.
  std::lock_guard lock(decodedMutex);
  EXPECT_TRUE(decoded.count(gallery->galleryItems().back().urlString() + ".thumb"));
  EXPECT_LT(decoded.size(), 118u);
}

TEST_F(GalleryTest, ItemsAreQuarterWidthSquaresFourToARowAndFollowRotation) {
  for (int i = 0; i < 6; ++i) addPhoto(100 + i);
  auto gallery = showGallery();
  auto frame = [&](int item) {
    return *gallery->galleryCV->collectionViewLayout().frameForItem(IndexPath::forItem(item));
  };
  const double width = gallery->galleryCV->frame().width();
  const double portraitSide = width * 0.25 - 3;
  EXPECT_DOUBLE_EQ(frame(0).width(), portraitSide);
  EXPECT_DOUBLE_EQ(frame(0).height(), portraitSide);
  EXPECT_DOUBLE_EQ(frame(3).minY(), frame(0).minY());
  EXPECT_GE(frame(1).minX() - frame(0).maxX(), 0.5);
  EXPECT_DOUBLE_EQ(frame(4).minY(), frame(0).maxY() + 3);
  EXPECT_NEAR(frame(4).minX(), frame(0).minX(), 1e-6);

  const platform::Size screen = platform::Device::mainScreenSize();
  window_->transitionToSize({screen.height, screen.width}, 0.3);
  settle();
  waitForPictures(gallery.get());
  const double turned = gallery->galleryCV->frame().width();
  EXPECT_DOUBLE_EQ(turned, screen.height);
  EXPECT_DOUBLE_EQ(frame(0).width(), turned * 0.25 - 3);
  EXPECT_DOUBLE_EQ(frame(3).minY(), frame(0).minY());
  EXPECT_DOUBLE_EQ(frame(4).minY(), frame(0).maxY() + 3);
  EXPECT_NEAR(frame(0).minX(), turned - frame(3).maxX(), 1e-6);
}

// The four columns stand in the middle of the screen: the width they leave is shared by both
// edges, also while the only row is not full.
TEST_F(GalleryTest, TheGridIsCentredEvenWithASingleShortRow) {
  for (int i = 0; i < 2; ++i) addPhoto(100 + i);
  auto gallery = showGallery();
  auto frame = [&](int item) {
    return *gallery->galleryCV->collectionViewLayout().frameForItem(IndexPath::forItem(item));
  };
  const double width = gallery->galleryCV->frame().width();
  const double side = frame(0).width(), gap = frame(1).minX() - frame(0).maxX();
  const double fullRow = 4 * side + 3 * gap;
  EXPECT_NEAR(frame(0).minX(), width - (frame(0).minX() + fullRow), 1e-6);
}

TEST_F(GalleryTest, AnEmptyLibraryIgnoresTapsAndLongPresses) {
  auto gallery = showGallery();
  EXPECT_TRUE(gallery->galleryItems().empty());
  tapAt({160, 200});
  longPressDrag({{100, 200}, {200, 200}});
  EXPECT_EQ(navigation_->topViewController(), gallery.get());
  EXPECT_FALSE(gallery->isSelecting());
  EXPECT_TRUE(gallery->selectedIndexes().empty());
  EXPECT_TRUE(gallery->trashButton->isHidden());
}

TEST_F(GalleryTest, LongPressAndDragSelectsTapsToggleAndTheLastDeselectionEndsSelection) {
  for (int i = 0; i < 6; ++i) addPhoto(100 + i);
  auto gallery = showGallery();
  GalleryViewController* g = gallery.get();
  const platform::Point belowLastRow{160, 400};

  // A tap below the last row opens nothing outside selection mode.
  tapAt(belowLastRow);
  EXPECT_EQ(navigation_->topViewController(), g);

  longPressDrag({centerOf(g, 0), centerOf(g, 1), centerOf(g, 2), centerOf(g, 3)});
  EXPECT_EQ(selectedItems(g), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_TRUE(g->isSelecting());
  EXPECT_FALSE(g->trashButton->isHidden());
  for (int i = 0; i < 6; ++i) EXPECT_EQ(!cell(g, i)->selectedImage->isHidden(), i < 4) << i;

  // A long press on a selected item keeps it; taps toggle; outside any item nothing happens.
  longPressDrag({centerOf(g, 1)});
  tapAt(centerOf(g, 5));
  tapAt(centerOf(g, 0));
  tapAt(belowLastRow);
  EXPECT_EQ(selectedItems(g), (std::vector<int>{1, 2, 3, 5}));
  EXPECT_TRUE(cell(g, 0)->selectedImage->isHidden());
  EXPECT_TRUE(cell(g, 5)->isSelected());

  for (int item : {1, 2, 3}) tapAt(centerOf(g, item));
  EXPECT_TRUE(g->isSelecting());
  tapAt(centerOf(g, 5));
  EXPECT_TRUE(g->selectedIndexes().empty());
  EXPECT_FALSE(g->isSelecting());
  EXPECT_TRUE(g->trashButton->isHidden());
  EXPECT_EQ(navigation_->topViewController(), g);

  // Out of selection mode a tap opens the preview again.
  tapAt(centerOf(g, 2));
  auto* preview = dynamic_cast<PreviewViewController*>(navigation_->topViewController());
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->currentIndex(), 2);
  EXPECT_TRUE(preview->isFromGallery());
  EXPECT_EQ(preview->galleryItems(), g->galleryItems());
}

TEST_F(GalleryTest, AReloadShowsMarksOnlyOnSelectedPositions) {
  for (int i = 0; i < 3; ++i) addPhoto(100 + i);
  auto gallery = showGallery();
  longPressDrag({centerOf(gallery.get(), 1)});
  gallery->galleryCV->reloadData();
  window_->layoutIfNeeded();
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(!cell(gallery.get(), i)->selectedImage->isHidden(), i == 1) << i;
}

TEST_F(GalleryTest, TheConfirmationCountsTheSelectedItems) {
  EXPECT_EQ(GalleryViewController::deleteMessage(1), "Do you want to delete 1 item?");
  EXPECT_EQ(GalleryViewController::deleteMessage(2), "Do you want to delete 2 items?");
  EXPECT_EQ(GalleryViewController::deleteMessage(3), "Do you want to delete 3 items?");

  for (int i = 0; i < 3; ++i) addPhoto(100 + i);
  auto gallery = showGallery();
  longPressDrag({centerOf(gallery.get(), 0), centerOf(gallery.get(), 1)});
  gallery->trashButton->sendActions(platform::ControlEvent::TouchUpInside);
  settle();
  auto* shown = alert(gallery.get());
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->title(), "Delete Items");
  EXPECT_EQ(shown->message(), "Do you want to delete 2 items?");
  EXPECT_EQ(shown->preferredStyle(), platform::AlertControllerStyle::Alert);
  ASSERT_EQ(shown->actions().size(), 2u);
  EXPECT_EQ(shown->actions()[0]->title(), "Delete");
  EXPECT_EQ(shown->actions()[0]->style(), platform::AlertActionStyle::Destructive);
  EXPECT_EQ(shown->actions()[1]->title(), "Cancel");
  EXPECT_EQ(shown->actions()[1]->style(), platform::AlertActionStyle::Cancel);

  choose(gallery.get(), "Cancel");
  EXPECT_FALSE(alert(gallery.get()));
  EXPECT_EQ(selectedItems(gallery.get()), (std::vector<int>{0, 1}));
  EXPECT_TRUE(gallery->isSelecting());
  drainLibrary();
  EXPECT_EQ(app_.allAssetPathsCache().size(), 3u);
}

struct DeletionCase {
  const char* name;
  bool mirrored;
  bool allowAccess;
  bool confirm;
  bool filesGo;
  bool assetsGo;
};

TEST_F(GalleryTest, DeletionGoesThroughThePhotoLibraryThenTheFiles) {
  const DeletionCase cases[] = {
      {"never mirrored", false, true, true, true, false},
      {"mirrored and confirmed", true, true, true, true, true},
      {"mirrored, the user declines", true, true, false, false, false},
      {"no photo-library access", true, false, true, true, false},
  };
  for (const DeletionCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(libraryFolder_);
    fs::create_directories(libraryFolder_);
    library_.reset();
    fs::remove_all(home_.file("Pictures"));
    library_ =
        std::make_unique<platform::PhotoLibrary>(home_.file("Pictures/" + std::string(c.name)));
    allowAccess_ = true;
    library_->setAccessPrompt(
        [this](platform::PhotoLibrary::Answer answer) { answer(allowAccess_); });
    library_->setDeletePrompt(
        [this](const std::vector<platform::PhotoAsset>&, platform::PhotoLibrary::Answer answer) {
          ++deleteAsked_;
          answer(confirmDelete_);
        });

    const std::vector<std::string> paths = {addPhoto(100), addPhoto(200), addPhoto(300)};
    std::vector<std::string> ids;
    if (c.mirrored)
      for (const auto& p : paths) ids.push_back(mirror(p));
    if (!c.allowAccess) {
      // A fresh library that was never granted access: it asks, and is refused.
      library_.reset();
      library_ = std::make_unique<platform::PhotoLibrary>(home_.file("Pictures/denied"));
      library_->setAccessPrompt([](platform::PhotoLibrary::Answer answer) { answer(false); });
    }
    confirmDelete_ = c.confirm;

    auto gallery = showGallery();
    // Items 0 and 2: the newest and the oldest.
    longPressDrag({centerOf(gallery.get(), 0)});
    tapAt(centerOf(gallery.get(), 2));
    gallery->trashAction(nullptr);
    settle();
    choose(gallery.get(), "Delete");
    // Selection ends at once, whatever the photo library answers.
    EXPECT_TRUE(gallery->selectedIndexes().empty());
    EXPECT_FALSE(gallery->isSelecting());
    EXPECT_TRUE(gallery->trashButton->isHidden());
    drainLibrary();

    EXPECT_EQ(fs::exists(paths[2]), !c.filesGo);
    EXPECT_EQ(fs::exists(paths[0]), !c.filesGo);
    EXPECT_TRUE(fs::exists(paths[1]));
    // A capture goes wholly or not at all: its thumbnail and its photo-library record with it.
    for (const std::size_t i : {0u, 2u})
      EXPECT_EQ(fs::exists(paths[i] + ".thumb"), !c.filesGo) << paths[i];
    EXPECT_TRUE(fs::exists(paths[1] + ".thumb"));
    if (c.mirrored) {
      for (const std::size_t i : {0u, 2u})
        EXPECT_EQ(defaults_->stringForKey(fs::path(paths[i]).filename().string()),
                  c.filesGo ? std::nullopt : std::optional(ids[i]));
      EXPECT_EQ(defaults_->stringForKey(fs::path(paths[1]).filename().string()), ids[1]);
      if (c.allowAccess) {
        EXPECT_EQ(assetExists(ids[0]), !c.assetsGo);
        EXPECT_EQ(assetExists(ids[2]), !c.assetsGo);
        EXPECT_TRUE(assetExists(ids[1]));
      }
    }
    EXPECT_EQ(gallery->galleryItems().size(), c.filesGo ? 1u : 3u);
    EXPECT_EQ(gallery->galleryCV->numberOfItemsInSection(0), c.filesGo ? 1 : 3);

    window_->setRootViewController(nullptr);
    navigation_.reset();
    window_.reset();
  }
}

// Named pipes, sockets and folders named like media are no captures: the grid shows only the
// real ones and every picture loads, where a pipe used to hold its loader in open() for good.
// An entry that turns into one after the listing loads nothing, at once.
TEST_F(GalleryTest, EntriesThatAreNoFilesAreLeftOutAndHoldNoLoader) {
  ASSERT_FALSE(sampleMovie().empty()) << "ffmpeg could not make the sample movie";
  const std::string photo = addPhoto(100);
  const std::string video = addVideo(200);
  auto odd = testsupport::makeOddFiles(libraryFolder_, "300.000000.jpeg");
  const auto movies = testsupport::makeOddFiles(libraryFolder_, "400.000000.m4v");
  odd.insert(odd.end(), movies.begin(), movies.end());

  std::shared_ptr<GalleryViewController> gallery;
  ASSERT_TRUE(testsupport::finishesWithin(
      20, [&] { gallery = showGallery(); }, odd));
  ASSERT_EQ(gallery->galleryItems().size(), 2u);
  EXPECT_EQ(gallery->galleryItems()[0].urlString(), video);
  EXPECT_EQ(gallery->galleryItems()[1].urlString(), photo);
  for (int item = 0; item < 2; ++item) {
    ASSERT_TRUE(cell(gallery.get(), item));
    EXPECT_TRUE(cell(gallery.get(), item)->imageView->image()) << item;
  }

  for (const auto& f : odd) {
    SCOPED_TRACE(f.kind + std::string(" ") + f.path);
    const auto type = f.path.ends_with(".m4v") ? GalleryItem::Video : GalleryItem::Photo;
    ASSERT_TRUE(testsupport::finishesWithin(
        10, [&] { EXPECT_FALSE(gallery::loadMediaPicture(GalleryItem(f.path, type))); }, odd));
  }
}

TEST_F(GalleryTest, AFailedRemovalLeavesTheGridAsItWas) {
  const std::string a = addPhoto(100);
  const std::string b = addPhoto(200);
  auto gallery = showGallery();
  // The file turns into a folder with content, which a file removal cannot take.
  fs::remove(a);
  fs::create_directories(a + "/inside");
  longPressDrag({centerOf(gallery.get(), 1)});
  tapAt(centerOf(gallery.get(), 0));
  gallery->removeSelectedItems();
  drainLibrary();
  EXPECT_FALSE(fs::exists(b));
  EXPECT_TRUE(fs::exists(a + "/inside")) << "a folder under a medium's name is left whole";
  EXPECT_EQ(gallery->galleryItems().size(), 2u) << "no reload after a failed removal";
}

TEST_F(GalleryTest, APictureArrivingAfterTheCellWasReusedIsDropped) {
  const std::string big = addPhoto(100, jpeg(3000, 3000, 10));
  const std::string small = addPhoto(200, jpeg(24, 24, 250));
  // Without thumbnails the cells decode the media themselves: the big one is slow.
  fs::remove(big + ".thumb");
  fs::remove(small + ".thumb");
  auto gallery = showGallery();
  GalleryCell* c = cell(gallery.get(), 0);
  ASSERT_TRUE(c);
  for (int round = 0; round < 3; ++round) {
    // The slow picture starts first; the cell is reused for the small one before it lands.
    c->setPictureSide(0);
    c->setBounds({{0, 0}, {3000, 3000}});
    c->setGalleryItem(GalleryItem(big, GalleryItem::Photo));
    c->prepareForReuse();
    c->setGalleryItem(GalleryItem(small, GalleryItem::Photo));
    ASSERT_TRUE(waitUntil([&] { return !c->loadingView->isAnimating(); }));
    // Let the slow one land too: decoding the same picture here takes as long.
    ASSERT_TRUE(gallery::loadMediaPicture(GalleryItem(big, GalleryItem::Photo)));
    for (int i = 0; i < 20; ++i) advance(0.0);
    ASSERT_TRUE(c->imageView->image());
    EXPECT_EQ(c->imageView->image()->pixelWidth(), 24);
  }
}

}  // namespace
}  // namespace gallerytest

namespace gallerytest {
namespace {

// Both device classes: the scenes build with every element in place, and on a tablet leaving
// the gallery keeps every orientation allowed.
TEST_F(GalleryTest, TheScenesBuildOnPhoneAndTablet) {
  for (const char* profile : {"iphone-se", "ipad", "desktop"}) {
    SCOPED_TRACE(profile);
    platform::Device::configure(profile);
    platform::Layout::clearCache();
    addPhoto(100);
    auto gallery = showGallery();
    ASSERT_TRUE(gallery);
    EXPECT_TRUE(gallery->galleryCV);
    EXPECT_TRUE(gallery->trashButton);
    EXPECT_DOUBLE_EQ(gallery->galleryCV->frame().width(), platform::Device::mainScreenSize().width);
    GalleryCell* c = cell(gallery.get(), 0);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->imageView && c->playButton && c->selectedImage && c->loadingView);
    EXPECT_TRUE(c->imageView->image());

    tapAt(centerOf(gallery.get(), 0));
    settle();
    auto* preview = dynamic_cast<PreviewViewController*>(navigation_->topViewController());
    ASSERT_TRUE(preview);
    EXPECT_TRUE(preview->scrollView && preview->navTitle && preview->scrollSuperView);
    ASSERT_EQ(preview->previewItems().size(), 1u);
    const auto& page = preview->previewItems()[0];
    EXPECT_TRUE(page->imageView && page->playButton && page->loadingView && page->playBackView);
    EXPECT_EQ(app_.orientation(), OrientationMaskAll);
    preview->backAction(nullptr);
    settle();
    gallery->backAction(nullptr);
    settle();
    EXPECT_EQ(app_.orientation(),
              platform::Device::isPad() ? OrientationMaskAll : OrientationMaskPortrait);

    window_->setRootViewController(nullptr);
    navigation_.reset();
    window_.reset();
    fs::remove_all(libraryFolder_);
    fs::create_directories(libraryFolder_);
  }
}

}  // namespace
}  // namespace gallerytest

namespace gallerytest {
namespace {

// A desktop window at two sizes and after a resize: the gallery's grid and bars and the
// preview's page, bars and buttons fill the window, stay on it and clear of each other.
TEST_F(GalleryTest, DesktopWindowLaysTheGalleryAndPreviewOutForItsSize) {
  platform::Device::configure("desktop");
  platform::Layout::clearCache();
  for (int i = 0; i < 7; ++i) addPhoto(100 + i);
  addVideo(200);
  for (platform::Size size : {platform::Size{1280, 720}, platform::Size{1920, 1080}}) {
    SCOPED_TRACE(testing::Message() << size.width << " x " << size.height);
    ASSERT_TRUE(platform::Device::setWindowSize(size));
    auto gallery = showGallery();
    ASSERT_TRUE(gallery);
    auto check = [&](platform::View* root) {
      EXPECT_EQ(root->bounds().size, window_->bounds().size);
      screentest::expectClearOfEachOther(root);
      screentest::expectTextsFit(root);
    };
    EXPECT_EQ(window_->bounds().size, size);
    EXPECT_DOUBLE_EQ(gallery->galleryCV->frame().width(), size.width);
    check(gallery->view());

    tapAt(centerOf(gallery.get(), 0));
    settle();
    auto* preview = dynamic_cast<PreviewViewController*>(navigation_->topViewController());
    ASSERT_TRUE(preview);
    check(preview->view());
    // Resized with the preview on top: both screens are laid out again for the new size.
    const platform::Size larger{size.width + 320, size.height + 180};
    ASSERT_TRUE(platform::Device::setWindowSize(larger));
    window_->transitionToSize(larger, 0);
    settle();
    check(preview->view());
    EXPECT_DOUBLE_EQ(preview->scrollView->frame().width(), larger.width);
    preview->backAction(nullptr);
    settle();
    check(gallery->view());
    EXPECT_DOUBLE_EQ(gallery->galleryCV->frame().width(), larger.width);

    window_->setRootViewController(nullptr);
    navigation_.reset();
    window_.reset();
  }
}

}  // namespace
}  // namespace gallerytest
