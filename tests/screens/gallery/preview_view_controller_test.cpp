// The preview pager over a real media library: opening from the gallery and from the camera
// screen, titles, page turns and layout across rotation, deletion, sharing and playback.

#include "screens/gallery/preview_view_controller.h"

#include <algorithm>
#include <mutex>

#include "gallery_fixture.h"
#include "platform/base/notification_center.h"
#include "platform/ui/alert.h"
#include "platform/ui/application.h"
#include "platform/ui/desktop.h"
#include "platform/ui/share_sheet.h"
#include "screens/gallery/media_picture.h"

using namespace umbrix;

namespace gallerytest {
namespace {

// Plays nothing; the test says when it reaches its end.
class FakePlayback : public platform::PlaybackSource {
 public:
  // Keeps the path it was made with so url() can report it; the test compares that to the video
  // path, and a second instance with another path stands for someone else's source.
  explicit FakePlayback(std::string path) : path_(std::move(path)) {}
  void play() override { playing_ = true; }
  void pause() override { playing_ = false; }
  bool isPlaying() const override { return playing_; }
  // Never yields a frame, so the player screen always has nothing to draw from this source.
  std::optional<platform::PixelBuffer> currentFrame() override { return std::nullopt; }
  std::string url() const override { return path_; }

 private:
  std::string path_;
  bool playing_ = false;
};

class PreviewTest : public GalleryFixture {
 protected:
  // Clears the factory so one installed by a test, which captures that test's locals by reference,
  // is not left in place for the next test.
  ~PreviewTest() override { PreviewViewController::setPlaybackFactory(nullptr); }

  // `count` photos; the newest has the largest stamp and comes first.
  std::vector<std::string> addPhotos(int count) {
    // Each new path goes to the front, so the list runs newest first: with count 3, stamps 100,
    // 101 and 102 give paths [102, 101, 100], and paths[i] is the item at gallery index i.
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) paths.insert(paths.begin(), addPhoto(100 + i));
    return paths;
  }
  // A preview opened by the gallery at `index`.
  std::shared_ptr<PreviewViewController> openFromGallery(int index) {
    // Held in the fixture so deletion tests can still look at the gallery after the preview has
    // closed.
    gallery_ = showGallery();
    tapAt(centerOf(gallery_.get(), index));
    settle();
    // After the tap has settled, the preview is expected on top of the navigation stack; if the
    // cast fails, the EXPECT records it and null is returned, so callers ASSERT on the result.
    auto preview =
        std::dynamic_pointer_cast<PreviewViewController>(navigation_->viewControllers().back());
    EXPECT_TRUE(preview);
    if (preview) waitForPages(preview.get());
    return preview;
  }
  void waitForPages(PreviewViewController* preview) {
    // Pages count as loaded once none of their spinners animates; layout is then forced so frames
    // and the content offset are final before the test reads them.
    EXPECT_TRUE(waitUntil([&] {
      for (const auto& page : preview->previewItems())
        if (page->loadingView->isAnimating()) return false;
      return true;
    }));
    window_->layoutIfNeeded();
  }
  double pagerWidth(PreviewViewController* preview) { return preview->scrollView->frame().width(); }
  // The item whose page the pager shows.
  std::string shownPath(PreviewViewController* preview) {
    // Only pages still inside the scroll view count, and only one whose left edge equals the
    // offset exactly; an empty string means no page lines up.
    const double x = preview->scrollView->contentOffset().x;
    for (const auto& page : preview->previewItems())
      if (page->superview() == preview->scrollView && page->frame().minX() == x)
        return page->galleryItem().urlString();
    return {};
  }
  void turnTo(PreviewViewController* preview, double pages) {
    // Puts the offset at a multiple of the pager width and then calls the end-of-deceleration
    // handler by hand, as a finished swipe would; fractional page counts exercise the controller's
    // rounding.
    preview->scrollView->setContentOffset({pagerWidth(preview) * pages, 0});
    preview->scrollViewDidEndDecelerating(preview->scrollView);
  }
  std::shared_ptr<GalleryViewController> gallery_;
};

TEST_F(PreviewTest, OpensFromTheGalleryAtTheTappedItemWithTheNearPagesLaidOut) {
  const auto paths = addPhotos(10);
  auto preview = openFromGallery(4);
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->navTitle->text(), "5 of 10");
  EXPECT_EQ(preview->currentIndex(), 4);
  const double w = pagerWidth(preview.get());
  // The shown page and two on either side.
  ASSERT_EQ(preview->previewItems().size(), 5u);
  // At index 4 of 10, the laid-out pages run from 4 - 2 = 2 to 6, each at x = w * i.
  EXPECT_EQ(preview->firstPageIndex(), 2);
  for (std::size_t i = 2; i < 7; ++i) {
    const auto& page = preview->previewItems()[i - 2];
    EXPECT_DOUBLE_EQ(page->frame().minX(), w * double(i));
    EXPECT_DOUBLE_EQ(page->frame().width(), w);
    EXPECT_EQ(page->galleryItem().urlString(), paths[i]);
    EXPECT_TRUE(page->imageView->image());
    EXPECT_TRUE(page->playButton->isHidden());
  }
  // The content spans all ten items even though only five pages exist.
  EXPECT_DOUBLE_EQ(preview->scrollView->contentSize().width, w * 10);
  EXPECT_EQ(shownPath(preview.get()), paths[4]);
  EXPECT_EQ(app_.orientation(), OrientationMaskAll);
  EXPECT_EQ(preview->supportedInterfaceOrientations(), platform::kOrientationMaskAll);
  // Opening from the gallery pushes the preview onto the existing stack rather than replacing it.
  EXPECT_EQ(navigation_->viewControllers().size(), 3u) << "root, gallery, preview";
}

// A long library: opening decodes only the pages near the shown one; paging on loads the pages
// that come near and lets the far ones go, so the pager holds five pictures wherever it is.
TEST_F(PreviewTest, OnlyPagesNearTheShownOneDecodeAndFarPagesLetTheirPicturesGo) {
  const auto paths = addPhotos(40);
  std::vector<std::string> decoded;
  std::mutex decodedMutex;
  // The observer may be called from loader threads, so every access to `decoded` takes the mutex.
  gallery::setDecodeObserver([&](const std::string& path) {
    std::lock_guard lock(decodedMutex);
    decoded.push_back(path);
  });
  // Sorted, so the order in which concurrent loaders finish does not matter to the comparison.
  auto decodedSince = [&](std::size_t from) {
    std::lock_guard lock(decodedMutex);
    std::vector<std::string> out(decoded.begin() + static_cast<std::ptrdiff_t>(from),
                                 decoded.end());
    std::sort(out.begin(), out.end());
    return out;
  };
  // Inclusive on both ends: pathsBetween(18, 22) gives five paths.
  auto pathsBetween = [&](int first, int last) {
    std::vector<std::string> out(paths.begin() + first, paths.begin() + last + 1);
    std::sort(out.begin(), out.end());
    return out;
  };
  showRoot();
  auto preview = make<PreviewViewController>("PreviewViewController");
  preview->setIsFromGallery(true);
  preview->setGalleryItems(gallery::galleryItemsForPaths(paths));
  preview->setCurrentIndex(20);
  push(preview);
  waitForPages(preview.get());
  // At index 20 of 40, exactly pages 18 to 22 are decoded and nothing else.
  EXPECT_EQ(decodedSince(0), pathsBetween(18, 22));
  {
    // The shown page has the loaders to itself; its neighbours wait for it.
    std::lock_guard lock(decodedMutex);
    ASSERT_FALSE(decoded.empty());
    // Only the front is checked, since the neighbours may finish in any order after the shown
    // page.
    EXPECT_EQ(decoded.front(), paths[20]);
  }
  EXPECT_EQ(preview->navTitle->text(), "21 of 40");

  struct Turn {
    int to;
    int first, last;        // the pages that exist afterwards
    int newFirst, newLast;  // those decoded for it; none when newFirst > newLast
  };
  // To 21 keeps 19 to 23 and decodes only 23; to 30 is a far jump, so 28 to 32 are all new; to 39
  // is clipped at the end to 37 to 39; back to 38 adds only 36; back to 30 decodes nothing because
  // those pictures come from the cache; to 0 gives 0 to 2, never decoded before.
  const Turn turns[] = {{21, 19, 23, 23, 23}, {30, 28, 32, 28, 32}, {39, 37, 39, 37, 39},
                        {38, 36, 39, 36, 36}, {30, 28, 32, 1, 0},   {0, 0, 2, 0, 2}};
  std::vector<std::shared_ptr<PreviewView>> before = preview->previewItems();
  for (const Turn& t : turns) {
    SCOPED_TRACE("to page " + std::to_string(t.to));
    // The mark is read under the lock because loaders may still be appending.
    std::size_t mark;
    {
      std::lock_guard lock(decodedMutex);
      mark = decoded.size();
    }
    turnTo(preview.get(), t.to);
    waitForPages(preview.get());
    EXPECT_EQ(shownPath(preview.get()), paths[t.to]);
    const auto& pages = preview->previewItems();
    // Near either end fewer than five pages exist, as with 37 to 39.
    ASSERT_EQ(pages.size(), std::size_t(t.last - t.first + 1));
    EXPECT_EQ(preview->firstPageIndex(), t.first);
    for (int i = t.first; i <= t.last; ++i) {
      const auto& page = pages[i - t.first];
      EXPECT_EQ(page->galleryItem().urlString(), paths[i]);
      EXPECT_TRUE(page->imageView->image()) << i;
      EXPECT_EQ(page->superview(), preview->scrollView);
      // Every page stays at its absolute position, w * i, not relative to the first page.
      EXPECT_DOUBLE_EQ(page->frame().minX(), pagerWidth(preview.get()) * i);
    }
    // Pages seen before come back from the picture cache; the ones that went far hold nothing.
    const std::vector<std::string> none;
    EXPECT_EQ(decodedSince(mark),
              t.newFirst <= t.newLast ? pathsBetween(t.newFirst, t.newLast) : none);
    // Pages are compared as shared pointers; any old page not among the new ones must have dropped
    // its picture and left the scroll view.
    for (const auto& old : before) {
      if (std::find(pages.begin(), pages.end(), old) != pages.end()) continue;
      EXPECT_FALSE(old->imageView->image()) << old->galleryItem().urlString();
      EXPECT_NE(old->superview(), preview->scrollView);
    }
    before = pages;
  }
  // Cleared because the observer captures this test's locals.
  gallery::setDecodeObserver(nullptr);
}

// A page shows its photo fitted inside the screen: it is decoded at that size, whichever way the
// device is held, not in full.
TEST_F(PreviewTest, APageDecodesItsPhotoAtTheSizeTheScreenShowsIt) {
  // Both photos are 2:1, one JPEG and one PNG, so the check covers both decoders.
  const std::string wide = addPhoto(100, jpeg(4000, 2000));
  const std::string widePNG = addPhoto(200, png(4000, 2000));
  auto preview = openFromGallery(0);
  ASSERT_TRUE(preview);
  const platform::Size screen = platform::Device::mainScreenSize();
  const double scale = platform::Device::mainScreenScale();
  // Pixels, not points: the screen's long side times its scale.
  const double longSide = std::max(screen.width, screen.height) * scale;
  for (const auto& page : preview->previewItems()) {
    SCOPED_TRACE(page->galleryItem().urlString());
    platform::ImagePtr picture = page->imageView->image();
    ASSERT_TRUE(picture);
    EXPECT_LT(picture->pixelWidth(), 4000);
    // Turned sideways the page is the screen's long side wide: the picture still fills it.
    EXPECT_GE(picture->pixelWidth(), longSide);
    // The 2:1 shape survives the scaling to within two pixels of rounding.
    EXPECT_NEAR(picture->pixelWidth(), picture->pixelHeight() * 2, 2);
  }
}

TEST_F(PreviewTest, PageTurnsRoundToTheNearestPage) {
  addPhotos(5);
  auto preview = openFromGallery(0);
  ASSERT_TRUE(preview);
  struct Turn {
    double pages;
    int index;
    const char* title;
  };
  // 2.5 rounds up to page 3 and 1.49 down to page 1; each title reads index + 1 of the item count.
  for (const Turn& t : {Turn{2.0, 2, "3 of 5"}, Turn{2.5, 3, "4 of 5"}, Turn{1.49, 1, "2 of 5"},
                        Turn{4.0, 4, "5 of 5"}, Turn{0.0, 0, "1 of 5"}}) {
    SCOPED_TRACE(t.pages);
    turnTo(preview.get(), t.pages);
    EXPECT_EQ(preview->currentIndex(), t.index);
    EXPECT_EQ(preview->navTitle->text(), t.title);
  }
}

// Neither setIsFromGallery nor any items are given here, so the preview lists the library itself
// and builds root, gallery, preview beneath itself.
TEST_F(PreviewTest, FromTheCameraScreenItPutsTheGalleryBeneathItself) {
  const auto paths = addPhotos(7);
  showRoot();
  auto preview = make<PreviewViewController>("PreviewViewController");
  preview->setCurrentIndex(0);
  push(preview);
  waitForPages(preview.get());

  const auto& stack = navigation_->viewControllers();
  ASSERT_EQ(stack.size(), 3u);
  EXPECT_EQ(stack[0], root_);
  ASSERT_TRUE(std::dynamic_pointer_cast<GalleryViewController>(stack[1]));
  EXPECT_EQ(stack[2], preview);
  EXPECT_EQ(preview->navTitle->text(), "1 of 7");
  EXPECT_EQ(shownPath(preview.get()), paths[0]) << "the newest capture";

  // Back lands on the gallery it inserted, which lists all seven items; back again reaches the
  // root.
  preview->backAction(nullptr);
  settle();
  auto* gallery = dynamic_cast<GalleryViewController*>(navigation_->topViewController());
  ASSERT_TRUE(gallery);
  EXPECT_EQ(gallery->galleryItems().size(), 7u);
  gallery->backAction(nullptr);
  settle();
  EXPECT_EQ(navigation_->topViewController(), root_.get());
}

// One deletion scenario: library size, the index deleted, and what should be shown afterwards.
struct DeleteCase {
  int count;
  int index;
  const char* title;  // empty: the preview closes
  int shownAfter;     // index into the original list
};

TEST_F(PreviewTest, DeletingAnItemShowsTheOneBeforeItOrClosesWhenNoneAreLeft) {
  const DeleteCase cases[] = {
      {3, 0, "1 of 2", 1}, {3, 2, "2 of 2", 1}, {3, 1, "1 of 2", 0}, {1, 0, "", -1}};
  for (const DeleteCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " items, deleting " + std::to_string(c.index));
    // The folder is emptied for each case so every library starts at exactly `count` items.
    fs::remove_all(libraryFolder_);
    fs::create_directories(libraryFolder_);
    const auto paths = addPhotos(c.count);
    // The id returned here is checked with assetExists after the deletion.
    const std::string id = mirror(paths[c.index]);
    auto preview = openFromGallery(c.index);
    ASSERT_TRUE(preview);

    preview->deleteAction(nullptr);
    // Deletion finishes only after the library's queued work has drained; settle then lets the
    // screens update.
    drainLibrary();
    settle();
    EXPECT_FALSE(fs::exists(paths[c.index]));
    // The capture goes wholly: thumbnail and photo-library record too.
    EXPECT_FALSE(fs::exists(paths[c.index] + ".thumb"));
    // The defaults entry keyed by the file name goes with the capture.
    EXPECT_FALSE(defaults_->stringForKey(fs::path(paths[c.index]).filename().string()));
    EXPECT_FALSE(assetExists(id));
    if (*c.title) {
      EXPECT_EQ(navigation_->topViewController(), preview.get());
      EXPECT_EQ(preview->navTitle->text(), c.title);
      EXPECT_EQ(preview->previewItems().size(), std::size_t(c.count - 1));
      EXPECT_EQ(preview->galleryItems().size(), std::size_t(c.count - 1));
      EXPECT_EQ(shownPath(preview.get()), paths[c.shownAfter]);
    } else {
      // Back on the gallery, which shows the library as it now is.
      ASSERT_EQ(navigation_->topViewController(), gallery_.get());
      EXPECT_TRUE(gallery_->galleryItems().empty());
    }
    // The window, navigation and gallery are dropped so the next case's openFromGallery builds
    // them anew.
    window_->setRootViewController(nullptr);
    navigation_.reset();
    window_.reset();
    gallery_.reset();
  }
}

TEST_F(PreviewTest, ADeclinedDeletionChangesNothing) {
  const auto paths = addPhotos(2);
  const std::string id = mirror(paths[1]);
  // With confirmation declined, the file, the asset, the title and the pages all stay as they
  // were.
  confirmDelete_ = false;
  auto preview = openFromGallery(1);
  ASSERT_TRUE(preview);
  preview->deleteAction(nullptr);
  drainLibrary();
  EXPECT_TRUE(fs::exists(paths[1]));
  EXPECT_TRUE(assetExists(id));
  EXPECT_EQ(preview->navTitle->text(), "2 of 2");
  EXPECT_EQ(preview->previewItems().size(), 2u);
}

// The page may be turned while the photo library asks; the deleted item is the one that was
// shown when delete was pressed, and the page shown now stays.
TEST_F(PreviewTest, TurningThePageWhileTheDeletionIsAskedKeepsTheNewPage) {
  const auto paths = addPhotos(4);
  auto preview = openFromGallery(1);
  ASSERT_TRUE(preview);
  // Delete is pressed on index 1, then the page is turned to 3 before the library has answered.
  preview->deleteAction(nullptr);
  turnTo(preview.get(), 3);
  drainLibrary();
  settle();
  EXPECT_FALSE(fs::exists(paths[1]));
  ASSERT_EQ(preview->galleryItems().size(), 3u);
  for (const auto& item : preview->galleryItems()) EXPECT_NE(item.urlString(), paths[1]);
  // Original index 3 becomes index 2 of the three left, hence "3 of 3".
  EXPECT_EQ(preview->navTitle->text(), "3 of 3");
  EXPECT_EQ(shownPath(preview.get()), paths[3]);
}

TEST_F(PreviewTest, RotationKeepsThePageAndLaysEveryPageOutAtTheNewWidth) {
  const auto paths = addPhotos(4);
  auto preview = openFromGallery(2);
  ASSERT_TRUE(preview);
  const platform::Size screen = platform::Device::mainScreenSize();
  // Width and height are swapped over 0.3 s; settle waits out the transition, so the pager width
  // becomes the old height.
  window_->transitionToSize({screen.height, screen.width}, 0.3);
  settle();
  const double w = pagerWidth(preview.get());
  EXPECT_DOUBLE_EQ(w, screen.height);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_DOUBLE_EQ(preview->previewItems()[i]->frame().minX(), w * double(i));
    EXPECT_DOUBLE_EQ(preview->previewItems()[i]->frame().width(), w);
  }
  // The page shown before the rotation is still the one shown after it.
  EXPECT_EQ(shownPath(preview.get()), paths[2]);
  EXPECT_EQ(preview->navTitle->text(), "3 of 4");
}

TEST_F(PreviewTest, AVideoPageShowsItsPlaySymbolOnceTheFrameIsThereAndPlaysToTheEnd) {
  ASSERT_FALSE(sampleMovie().empty()) << "ffmpeg could not make the sample movie";
  addPhoto(100);
  const std::string video = addVideo(200);
  std::shared_ptr<FakePlayback> playing;
  // The factory records the playback it makes so the test can play it to its end.
  PreviewViewController::setPlaybackFactory([&](const std::string& path) {
    playing = std::make_shared<FakePlayback>(path);
    return playing;
  });
  showRoot();
  auto preview = make<PreviewViewController>("PreviewViewController");
  preview->setIsFromGallery(true);
  preview->setGalleryItems(
      gallery::galleryItemsForPaths({video, libraryFolder_ + "/100.000000.jpeg"}));
  // Pages start loading as the screen loads; nothing lands before the main thread runs again.
  preview->loadViewIfNeeded();
  const auto& pages = preview->previewItems();
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_TRUE(pages[0]->playButton->isHidden()) << "not before the frame is there";
  EXPECT_TRUE(pages[0]->playBackView->isHidden());
  push(preview);
  waitForPages(preview.get());
  EXPECT_FALSE(pages[0]->playButton->isHidden());
  EXPECT_FALSE(pages[0]->playBackView->isHidden());
  // The play backdrop is made round: its corner radius is half its width.
  EXPECT_DOUBLE_EQ(pages[0]->playBackView->layer().cornerRadius(),
                   pages[0]->playBackView->bounds().width() / 2);
  EXPECT_TRUE(pages[0]->imageView->image());
  EXPECT_TRUE(pages[1]->playButton->isHidden());
  EXPECT_TRUE(pages[1]->playBackView->isHidden());

  // The photo page's play area does nothing.
  pages[1]->playAction(nullptr);
  EXPECT_FALSE(playing);

  pages[0]->playAction(nullptr);
  settle();
  ASSERT_TRUE(playing);
  EXPECT_EQ(playing->url(), video);
  EXPECT_TRUE(playing->isPlaying());
  ASSERT_TRUE(preview->playerViewController());
  EXPECT_EQ(window_->topViewController(), preview->playerViewController());

  // Another source's end is not ours.
  FakePlayback other("other");
  other.didPlayToEnd();
  settle();
  EXPECT_EQ(window_->topViewController(), preview->playerViewController());

  // Our source's end closes the player and leaves the preview on the video page.
  playing->didPlayToEnd();
  settle();
  EXPECT_NE(window_->topViewController(), preview->playerViewController());
  EXPECT_EQ(shownPath(preview.get()), video);
  EXPECT_EQ(preview->navTitle->text(), "1 of 2");
}

// Items that turned into named pipes since the listing (the pager's list is fixed at opening):
// their pages load nothing and play nothing, at once, instead of holding a loader in open()
// for good; the real page beside them loads.
TEST_F(PreviewTest, APageOfANamedPipeLoadsAndPlaysNothingAndHoldsNothingUp) {
  // Named pipes stand where files were listed, so a load or play that waited on opening them would
  // not return.
  const std::string photo = addPhoto(100);
  const std::string pipePhoto = testsupport::makeNamedPipe(libraryFolder_ + "/300.000000.jpeg");
  const std::string pipeVideo = testsupport::makeNamedPipe(libraryFolder_ + "/200.000000.m4v");
  const std::vector<std::string> pipes = {pipePhoto, pipeVideo};
  showRoot();
  auto preview = make<PreviewViewController>("PreviewViewController");
  preview->setIsFromGallery(true);
  preview->setGalleryItems(gallery::galleryItemsForPaths({pipePhoto, pipeVideo, photo}));
  preview->setCurrentIndex(1);
  // The push and the loading must finish within 20 seconds; the pipes are handed to finishesWithin
  // too.
  ASSERT_TRUE(testsupport::finishesWithin(
      20,
      [&] {
        push(preview);
        waitForPages(preview.get());
      },
      pipes));
  const auto& pages = preview->previewItems();
  ASSERT_EQ(pages.size(), 3u);
  // Both pipe pages stay empty; only the real photo beside them gets a picture.
  EXPECT_FALSE(pages[0]->imageView->image());
  EXPECT_FALSE(pages[1]->imageView->image());
  EXPECT_TRUE(pages[2]->imageView->image());

  ASSERT_TRUE(testsupport::finishesWithin(
      10,
      [&] {
        // Index 1 is the pipe video, so no player is made.
        preview->didSelectPlay();
        settle();
      },
      pipes));
  EXPECT_FALSE(preview->playerViewController());
}

TEST_F(PreviewTest, SharesAPhotoAsItsPictureAndAVideoAsItsFileWithTheDesktopsActivities) {
  ASSERT_FALSE(sampleMovie().empty());
  const std::string photo = addPhoto(100, jpeg(30, 20));
  const std::string video = addVideo(200);
  std::vector<std::string> opened;
  // The opener records every URL and reports success, so no alert appears.
  platform::Application::shared().setURLOpener([&](const std::string& url) {
    opened.push_back(url);
    return true;
  });
  showRoot();
  auto preview = make<PreviewViewController>("PreviewViewController");
  push(preview);

  // Returns the share sheet on top, or null when none was shown.
  auto share = [&]() -> platform::ShareSheetController* {
    preview->shareAction(nullptr);
    settle();
    return dynamic_cast<platform::ShareSheetController*>(window_->topViewController());
  };
  auto titles = [](platform::ShareSheetController* sheet) {
    std::vector<std::string> names;
    for (const auto& action : sheet->actions()) names.push_back(action->title());
    return names;
  };
  // Runs every action whose title matches, then lets the screens settle.
  auto choose = [&](platform::ShareSheetController* sheet, const std::string& title) {
    for (const auto& action : sheet->actions())
      if (action->title() == title) sheet->chooseAction(action.get());
    settle();
  };
  const std::vector<std::string> expected = {"Open", "Show in Folder", "Copy Path", "Cancel"};

  // Index 0 is the video (stamp 200, the newest): it is shared as its file URL, with no picture.
  auto* sheet = share();
  ASSERT_TRUE(sheet);
  ASSERT_EQ(sheet->activityItems().size(), 1u);
  EXPECT_EQ(sheet->activityItems()[0].url, "file://" + video);
  EXPECT_FALSE(sheet->activityItems()[0].image);
  EXPECT_EQ(titles(sheet), expected);
  choose(sheet, "Open");

  // Page 1 is the photo: it is shared as its decoded 30 px picture, with no URL.
  turnTo(preview.get(), 1);
  sheet = share();
  ASSERT_TRUE(sheet);
  ASSERT_EQ(sheet->activityItems().size(), 1u);
  ASSERT_TRUE(sheet->activityItems()[0].image);
  EXPECT_EQ(sheet->activityItems()[0].image->pixelWidth(), 30);
  EXPECT_TRUE(sheet->activityItems()[0].url.empty());
  EXPECT_EQ(titles(sheet), expected);
  choose(sheet, "Show in Folder");
  sheet = share();
  ASSERT_TRUE(sheet);
  choose(sheet, "Open");

  // Show in Folder also goes through the URL opener here, with the library folder's URL, because
  // no folder shower is set in this test.
  EXPECT_EQ(opened, (std::vector<std::string>{"file://" + video, "file://" + libraryFolder_,
                                              "file://" + photo}));
  platform::Application::shared().setURLOpener(nullptr);
}

// A desktop without a program for the file or a file manager: the user is told on screen which
// of the two is missing, and the alert goes with its button.
TEST_F(PreviewTest, AnActivityTheDesktopCannotDoIsSaidOnScreen) {
  ASSERT_FALSE(sampleMovie().empty());
  const std::string video = addVideo(200);
  // Both the opener and the folder shower report failure; the folder shower also records what it
  // was asked to show.
  platform::Application::shared().setURLOpener([](const std::string&) { return false; });
  std::vector<std::string> shown;
  platform::setFolderShower([&](const std::string& path) {
    shown.push_back(path);
    return false;
  });
  showRoot();
  auto preview = make<PreviewViewController>("PreviewViewController");
  push(preview);
  struct Case {
    const char* activity;
    const char* title;
    std::string named;  // what the message names
  };
  // The Open alert names the file by its name; the Show in Folder alert names the library folder.
  const Case cases[] = {
      {"Open", "Cannot Open", std::filesystem::path(video).filename().string()},
      {"Show in Folder", "Cannot Show in Folder", libraryFolder_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.activity);
    platform::ViewController* before = window_->topViewController();
    preview->shareAction(nullptr);
    settle();
    auto* sheet = dynamic_cast<platform::ShareSheetController*>(window_->topViewController());
    ASSERT_TRUE(sheet);
    for (const auto& action : sheet->actions())
      if (action->title() == c.activity) sheet->chooseAction(action.get());
    settle();
    auto* alert = dynamic_cast<platform::AlertController*>(window_->topViewController());
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title(), c.title);
    EXPECT_NE(alert->message().find(c.named), std::string::npos) << alert->message();
    ASSERT_EQ(alert->actions().size(), 1u);
    // The alert's only button dismisses it, bringing back whatever was on top before the share.
    alert->chooseAction(alert->actions()[0].get());
    settle();
    EXPECT_EQ(window_->topViewController(), before);
  }
  // The folder shower is called once, with the video's path rather than its folder.
  EXPECT_EQ(shown, std::vector<std::string>{video});
  platform::setFolderShower(nullptr);
  platform::Application::shared().setURLOpener(nullptr);
}

}  // namespace
}  // namespace gallerytest
