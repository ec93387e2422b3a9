// The gallery and the preview over libraries of generated captures (50 and 5,000 photos with
// their thumbnails): opening the preview to its first picture, opening the gallery, turning 50
// pages, scrolling the whole grid, and the peak resident memory through those steps; then the
// listing and the cache rebuild of 10,000 items. At the end it prints the figures, the 5,000
// item ones against the 50 item ones, and the goals.
//
// The libraries are made once in $TMPDIR/umbrix-bench-gallery and kept between runs: a few real
// photos (1080x1920 JPEGs at the quality captures use, with 150-pixel thumbnails) linked under
// every capture's name, so they cost little disk.

#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app_delegate.h"
#include "media/hk_file_utility.h"
#include "media/media_path_order.h"
#include "platform/base/device.h"
#include "platform/base/paths.h"
#include "platform/base/run_loop.h"
#include "platform/image/image_cache.h"
#include "platform/image/image_codec.h"
#include "platform/ui/layout.h"
#include "platform/ui/window.h"
#include "screens/gallery/gallery_cell.h"
#include "screens/gallery/gallery_view_controller.h"
#include "screens/gallery/media_picture.h"
#include "screens/gallery/preview_view_controller.h"

using namespace umbrix;

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Real time and the processor time of the whole process (every thread: the loaders too). On a
// machine shared with other work the second says what the steps cost; the first what a user
// waits.
struct Cost {
  double wall = 0;
  double cpu = 0;
  Cost operator/(double n) const { return {wall / n, cpu / n}; }
};

double processSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

class Stopwatch {
 public:
  Stopwatch() : wall_(Clock::now()), cpu_(processSeconds()) {}
  Cost elapsed() const {
    return {std::chrono::duration<double>(Clock::now() - wall_).count(), processSeconds() - cpu_};
  }

 private:
  Clock::time_point wall_;
  double cpu_;
};

// ---- the generated libraries --------------------------------------------------------------------

constexpr int kDistinctPhotos = 6;

std::string benchRoot() {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/umbrix-bench-gallery";
}

// A capture-like picture: a gradient with a grain that JPEG cannot squeeze away.
platform::ImagePtr photo(int width, int height, int seed) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4);
  std::uint32_t noise = 2463534242u + static_cast<std::uint32_t>(seed) * 7919u;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      noise ^= noise << 13;
      noise ^= noise >> 17;
      noise ^= noise << 5;
      const int grain = static_cast<int>(noise & 31) - 16;
      std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
      p[0] = static_cast<std::uint8_t>(std::clamp(x * 255 / width + grain, 0, 255));
      p[1] = static_cast<std::uint8_t>(std::clamp(y * 255 / height + grain, 0, 255));
      p[2] = static_cast<std::uint8_t>(std::clamp(seed * 40 + grain, 0, 255));
      p[3] = 255;
    }
  return platform::Image::make(width, height, std::move(rgba));
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// The sources every capture of every library links to.
std::string sources() {
  const std::string folder = benchRoot() + "/sources";
  if (fs::exists(folder + "/complete")) return folder;
  fs::create_directories(folder);
  for (int i = 0; i < kDistinctPhotos; ++i) {
    const platform::ImagePtr picture = photo(1080, 1920, i);
    writeFile(folder + "/" + std::to_string(i) + ".jpeg", platform::encodeJPEG(*picture, 1.0));
    writeFile(folder + "/" + std::to_string(i) + ".jpeg.thumb",
              platform::encodeJPEG(*photo(84, 150, i), 0.2));
  }
  writeFile(folder + "/complete", "");
  return folder;
}

// The application home of a library of `count` photos.
std::string library(int count) {
  const std::string home = benchRoot() + "/library-" + std::to_string(count);
  if (fs::exists(home + "/complete")) return home;
  const std::string from = sources();
  fs::remove_all(home);
  const std::string folder = home + "/Documents/Library";
  fs::create_directories(folder);
  for (int i = 0; i < count; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "%d.%06d.jpeg", 1700000000 + i * 7, (i * 7919) % 1000000);
    const std::string source = from + "/" + std::to_string(i % kDistinctPhotos) + ".jpeg";
    fs::create_hard_link(source, folder + "/" + name);
    fs::create_hard_link(source + ".thumb", folder + "/" + name + ".thumb");
  }
  writeFile(home + "/complete", "");
  return home;
}

// ---- resident memory ----------------------------------------------------------------------------

// The peak resident set since the last reset, in MB.
double peakResidentMB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}
void resetPeakResident() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// ---- the screens --------------------------------------------------------------------------------

class Screens {
 public:
  explicit Screens(const std::string& home) {
    platform::Paths::setHome(home);
    app_.reloadAssetsCache();
  }
  ~Screens() { close(); }

  void close() {
    if (window_) window_->setRootViewController(nullptr);
    navigation_.reset();
    window_.reset();
    platform::RunLoop::main().drain();
  }

  // A fresh window holding the camera screen's stand-in.
  void showRoot() {
    close();
    root_ = std::make_shared<platform::ViewController>();
    navigation_ = std::make_shared<platform::NavigationController>(root_);
    window_ = std::make_shared<platform::Window>(
        platform::Rect{{0, 0}, platform::Device::mainScreenSize()});
    window_->setRootViewController(navigation_);
    window_->makeKeyAndVisible();
    window_->layoutIfNeeded();
  }

  template <typename Screen>
  std::shared_ptr<Screen> make(const char* scene) {
    auto made = platform::Layout::instantiate<Screen>("Main", scene);
    if (!made) return nullptr;
    (*made)->setApp(&app_);
    return *made;
  }

  // Opens the preview as the camera screen's thumbnail does (it lists the library and puts the
  // gallery beneath) and waits for the shown page's picture. Seconds.
  Cost openPreview() {
    showRoot();
    const Stopwatch watch;
    preview_ = make<PreviewViewController>("PreviewViewController");
    navigation_->pushViewController(preview_, false);
    window_->layoutIfNeeded();
    waitForShownPage();
    return watch.elapsed();
  }

  // Opens the gallery and waits for the pictures of the cells on screen. Seconds.
  Cost openGallery() {
    showRoot();
    const Stopwatch watch;
    gallery_ = make<GalleryViewController>("GalleryViewController");
    navigation_->pushViewController(gallery_, false);
    window_->layoutIfNeeded();
    waitForCells();
    return watch.elapsed();
  }

  // Turns the open preview `pages` pages on (and back, at the end of the library), each until
  // its picture is shown. Seconds per page.
  Cost turnPages(int pages) {
    const Stopwatch watch;
    platform::ScrollView* pager = preview_->scrollView;
    const auto count = static_cast<std::int32_t>(preview_->galleryItems().size());
    int step = 1;
    for (int i = 0; i < pages; ++i) {
      // Back the other way at the end of a short library.
      if (preview_->currentIndex() + step >= count || preview_->currentIndex() + step < 0)
        step = -step;
      const double width = pager->frame().width();
      pager->setContentOffset({width * (preview_->currentIndex() + step), 0}, false);
      preview_->scrollViewDidEndDecelerating(pager);
      window_->layoutIfNeeded();
      waitForShownPage();
    }
    return watch.elapsed() / pages;
  }

  // Scrolls the open gallery from top to bottom a screen at a time, each screen until its
  // cells show their pictures. Seconds per screen; `screens` says how many there were.
  Cost scrollGrid(int& screens) {
    platform::CollectionView* grid = gallery_->galleryCV;
    const double end = grid->contentSize().height - grid->frame().height();
    const Stopwatch watch;
    screens = 0;
    for (double y = 0; y <= end; y += grid->frame().height()) {
      grid->setContentOffset({0, y}, false);
      window_->layoutIfNeeded();
      waitForCells();
      ++screens;
    }
    return watch.elapsed() / std::max(1, screens);
  }

  std::size_t itemCount() const { return app_.allAssetPathsCache().size(); }

 private:
  void waitForShownPage() {
    platform::RunLoop::main().runUntil(
        [&] {
          const auto& pages = preview_->previewItems();
          const std::int32_t at = preview_->currentIndex() - preview_->firstPageIndex();
          if (at < 0 || at >= static_cast<std::int32_t>(pages.size())) return false;
          return pages[static_cast<std::size_t>(at)]->imageView->image() != nullptr;
        },
        30);
  }
  void waitForCells() {
    platform::RunLoop::main().runUntil(
        [&] {
          for (auto* cell : gallery_->galleryCV->visibleCells())
            if (auto* c = dynamic_cast<GalleryCell*>(cell); c && c->loadingView->isAnimating())
              return false;
          return true;
        },
        30);
  }

  AppDelegate app_;
  std::shared_ptr<platform::ViewController> root_;
  std::shared_ptr<platform::NavigationController> navigation_;
  std::shared_ptr<platform::Window> window_;
  std::shared_ptr<PreviewViewController> preview_;
  std::shared_ptr<GalleryViewController> gallery_;
};

// ---- the figures --------------------------------------------------------------------------------

struct Figures {
  Cost previewOpen;  // s, median of the opens
  Cost galleryOpen;  // s, median
  Cost pageTurn;     // s per page, over 50 pages
  Cost gridScreen;   // s per screen, over the whole grid
  int gridScreens = 0;
  double peakMB = 0;  // peak resident memory through all of it
};
std::map<int, Figures>& figures() {
  static std::map<int, Figures> all;
  return all;
}

Cost median(std::vector<Cost> values) {
  std::sort(values.begin(), values.end(),
            [](const Cost& a, const Cost& b) { return a.wall < b.wall; });
  return values[values.size() / 2];
}

void setUp() {
  static bool done = false;
  if (done) return;
  done = true;
  platform::RunLoop::main().adoptCurrentThread();
  platform::Device::configure("iphone-8");
  GalleryViewController::registerLayoutClass();
  PreviewViewController::registerLayoutClass();
}

// Every step over one library, in the order a user would take them; each open starts without
// cached pictures.
void BM_GalleryAndPreview(benchmark::State& state) {
  setUp();
  const int count = static_cast<int>(state.range(0));
  const std::string home = library(count);
  for (auto _ : state) {
    gallery::pictureCache(gallery::PictureUse::Cell).clear();
    gallery::pictureCache(gallery::PictureUse::Page).clear();
    platform::releaseFreedMemory();
    resetPeakResident();
    Screens screens(home);
    Figures f;
    std::vector<Cost> previews, galleries;
    for (int i = 0; i < 5; ++i) {
      gallery::pictureCache(gallery::PictureUse::Page).clear();
      previews.push_back(screens.openPreview());
    }
    f.pageTurn = screens.turnPages(50);
    for (int i = 0; i < 5; ++i) {
      gallery::pictureCache(gallery::PictureUse::Cell).clear();
      galleries.push_back(screens.openGallery());
    }
    f.gridScreen = screens.scrollGrid(f.gridScreens);
    screens.close();
    f.previewOpen = median(previews);
    f.galleryOpen = median(galleries);
    f.peakMB = peakResidentMB();
    state.SetIterationTime(f.previewOpen.wall);
    state.counters["items"] = static_cast<double>(screens.itemCount());
    state.counters["preview_open_ms"] = f.previewOpen.wall * 1e3;
    state.counters["gallery_open_ms"] = f.galleryOpen.wall * 1e3;
    state.counters["page_turn_ms"] = f.pageTurn.wall * 1e3;
    state.counters["grid_screen_ms"] = f.gridScreen.wall * 1e3;
    state.counters["peak_rss_mb"] = f.peakMB;
    figures()[count] = f;
  }
}
BENCHMARK(BM_GalleryAndPreview)
    ->Arg(50)
    ->Arg(5000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The listing of the library folder and the cache rebuild (listing and ordering) the screens
// do on opening, for 10,000 items.
void BM_LibraryListing(benchmark::State& state) {
  setUp();
  platform::Paths::setHome(library(static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(HKFileUtility::getLocalLibraryAssets());
}
BENCHMARK(BM_LibraryListing)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_CacheRebuild(benchmark::State& state) {
  setUp();
  platform::Paths::setHome(library(static_cast<int>(state.range(0))));
  AppDelegate app;
  for (auto _ : state) app.reloadAssetsCache();
  state.counters["items"] = static_cast<double>(app.allAssetPathsCache().size());
}
BENCHMARK(BM_CacheRebuild)->Arg(10000)->Unit(benchmark::kMillisecond);

// Where a page's time goes: decoding a capture in full (as every page did) against decoding it
// at the screen's size, and making a page from its layout.
void BM_PhotoDecode(benchmark::State& state) {
  setUp();
  std::string bytes;
  {
    std::ifstream in(sources() + "/0.jpeg", std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const bool full = state.range(0) == 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(full ? platform::decodeImage(bytes)
                                  : platform::decodeImage(bytes, "photo",
                                                          PreviewView::pictureTarget(),
                                                          platform::ImageFit::Fit));
}
BENCHMARK(BM_PhotoDecode)->ArgName("scaled")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_PageFromLayout(benchmark::State& state) {
  setUp();
  for (auto _ : state) benchmark::DoNotOptimize(std::make_shared<PreviewView>(platform::Rect{}));
}
BENCHMARK(BM_PageFromLayout)->Unit(benchmark::kMillisecond);

double loadAverage() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

void printSummary() {
  auto& all = figures();
  if (!all.count(50) || !all.count(5000)) return;
  const Figures& small = all[50];
  const Figures& large = all[5000];
  // Within 20 %, or a difference below what a frame's scheduling jitter makes.
  auto within = [](double a, double b) { return b <= a * 1.2 || b - a < 0.002; };
  struct Row {
    const char* what;
    Cost a, b;
    double limit;  // seconds; none when 0
  };
  const Row rows[] = {
      {"preview open, to its first picture (ms)", small.previewOpen, large.previewOpen, 0.3},
      {"gallery open, cells on screen (ms)", small.galleryOpen, large.galleryOpen, 0.3},
      {"page turn, 50 pages (ms per page)", small.pageTurn, large.pageTurn, 0},
      {"grid scroll, whole grid (ms per screen)", small.gridScreen, large.gridScreen, 0},
  };
  std::printf("\ngallery and preview: 50 and 5000 items (load average %.1f on %u cores)\n",
              loadAverage(), std::thread::hardware_concurrency());
  std::printf("%-42s %-6s %10s %10s %7s  %s\n", "", "", "50", "5000", "ratio", "goal");
  for (const Row& r : rows) {
    for (int cpu = 0; cpu < 2; ++cpu) {
      const double a = cpu ? r.a.cpu : r.a.wall;
      const double b = cpu ? r.b.cpu : r.b.wall;
      const bool met = (r.limit <= 0 || b <= r.limit) && within(a, b);
      std::printf(
          "%-42s %-6s %10.1f %10.1f %6.2fx  %s%s\n", cpu ? "" : r.what, cpu ? "cpu" : "real",
          a * 1e3, b * 1e3, a > 0 ? b / a : 0.0,
          r.limit > 0 ? "<= 300 ms, within 20 %: " : "within 20 %: ", met ? "met" : "NOT MET");
    }
  }
  const bool memoryMet = large.peakMB <= 300 && within(small.peakMB, large.peakMB);
  std::printf("%-42s %-6s %10.1f %10.1f %6.2fx  <= 300 MB, within 20 %%: %s\n",
              "peak resident memory (MB)", "", small.peakMB, large.peakMB,
              small.peakMB > 0 ? large.peakMB / small.peakMB : 0.0, memoryMet ? "met" : "NOT MET");
  std::printf("(the grid had %d and %d screens; real times include waiting for a shared machine)\n",
              small.gridScreens, large.gridScreens);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printSummary();
  return 0;
}
