/*
 * Exercises imageNamed, which looks up pictures by name in an "images" folder under the directory
 * named by UMBRIX_RESOURCES. The cases cover rasterising SVG at the device scale, choosing among
 * candidate files, reading @2x/@3x suffixes as the pixel scale, caching by name and logging
 * misses. The fixture points that variable at a fresh temporary folder and sets a scale-2 device
 * profile. It clears the name cache on entry and on exit, so no test sees images or misses
 * remembered by another.
 */
#include "platform/image/image_resources.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "image_test_support.h"
#include "platform/base/device.h"
#include "platform/base/log.h"
#include "platform/image/image_codec.h"
#include "test_support.h"

using namespace platform;
using namespace imagetest;

namespace {

// A 20x10 point picture: red left half, blue right half.
const char* kSVG = R"(<svg xmlns="http://www.w3.org/2000/svg" width="20" height="10">
  <rect x="0" y="0" width="10" height="10" fill="#ff0000"/>
  <rect x="10" y="0" width="10" height="10" fill="#0000ff"/>
</svg>)";

// A resources folder of our own, named by UMBRIX_RESOURCES for the test's length.
class ImageResources : public ::testing::Test {
 protected:
  // The icons subfolder is created first so that later writes of "icons/..." files land in an
  // existing folder; the cache is cleared after the profile is set so nothing loaded under another
  // scale survives.
  ImageResources() {
    std::filesystem::create_directories(dir_.file("images/icons"));
    setenv("UMBRIX_RESOURCES", dir_.path().c_str(), 1);
    Device::configure("iphone-8");  // scale 2
    clearImageNamedCache();
  }
  // Restores the default profile and empties the cache so later tests cannot be handed images from
  // this folder, which the temporary directory removes.
  ~ImageResources() override {
    unsetenv("UMBRIX_RESOURCES");
    Device::configure(Device::defaultProfileName());
    clearImageNamedCache();
  }
  void write(const std::string& name, const std::string& bytes) {
    testsupport::writeBytes(dir_.file("images/" + name), bytes);
  }
  // Quadrant PNG of w x h pixels; its size in points depends only on the scale the lookup assigns.
  std::string png(int w, int h) { return encodePNG(*quadrants(w, h)); }
  testsupport::TempDir dir_;
};

}  // namespace

TEST_F(ImageResources, SVGIsRasterisedAtTheScreenScale) {
  write("dot.svg", kSVG);
  // The point size stays 20x10 while the pixel size follows the scale: 40x20 at scale 2, 60x30 at
  // scale 3. The second pass expects scale 3 although "dot" was already looked up at scale 2, so a
  // profile change yields the new scale.
  for (auto [profile, scale] : {std::pair{"iphone-8", 2}, std::pair{"iphone-x", 3}}) {
    SCOPED_TRACE(profile);
    Device::configure(profile);
    auto image = imageNamed("dot");
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->scale(), double(scale));
    EXPECT_EQ(image->pixelWidth(), 20 * scale);
    EXPECT_EQ(image->pixelHeight(), 10 * scale);
    EXPECT_EQ(image->size(), (Size{20, 10}));
    EXPECT_TRUE(near(pixelAt(*image, 2, 2), {255, 0, 0, 255}, 0));
    // At scale 2 this probes (37,17), inside the blue right half; tolerance 0 demands exact
    // colours.
    EXPECT_TRUE(near(pixelAt(*image, 20 * scale - 3, 10 * scale - 3), {0, 0, 255, 255}, 0));
  }
}

TEST_F(ImageResources, CandidatesAndScales) {
  write("both.svg", kSVG);
  // Only the SVG's 20x10 point size at scale 2 can satisfy the "both" row, which is how the test
  // shows the SVG is chosen.
  write("both.png", png(4, 4));  // the SVG wins
  write("plain.png", png(8, 6));
  write("retina@2x.png", png(8, 6));
  write("114.png", png(114, 114));
  write("icons/close@3x.png", png(9, 9));
  write("photo.jpeg", encodeJPEG(*quadrants(10, 10), 0.9));
  struct Row {
    const char* name;
    double scale;
    Size size;
  };
  for (const Row& row : {Row{"both", 2, {20, 10}}, Row{"plain", 1, {8, 6}},
                         Row{"retina", 2, {4, 3}}, Row{"114.png", 1, {114, 114}},
                         Row{"retina@2x.png", 2, {4, 3}}, Row{"icons/close", 3, {3, 3}},
                         Row{"photo.jpeg", 1, {10, 10}}, Row{"dot-less.svg", 0, {}}}) {
    SCOPED_TRACE(row.name);
    auto image = imageNamed(row.name);
    if (row.scale == 0) {
      EXPECT_EQ(image, nullptr);
      continue;
    }
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->scale(), row.scale);
    EXPECT_EQ(image->size(), row.size);
  }
}

TEST_F(ImageResources, CachedByNameMissesLoggedOnce) {
  write("plain.png", png(8, 6));
  auto first = imageNamed("plain");
  // With the file gone, only the cache can supply the second answer.
  std::filesystem::remove(dir_.file("images/plain.png"));
  EXPECT_EQ(imageNamed("plain"), first);  // the same image, from the cache

  LogCapture capture;
  // The repeated miss for "nothing" and the path reaching outside the folder give exactly two log
  // lines in all, so each missing name is logged once.
  EXPECT_EQ(imageNamed("nothing"), nullptr);
  EXPECT_EQ(imageNamed("nothing"), nullptr);
  EXPECT_EQ(imageNamed("../outside"), nullptr);
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{"Image not found: nothing", "Image not found: ../outside"}));
  // After clearing, the newly written file is found, so a remembered miss does not outlive
  // clearImageNamedCache.
  clearImageNamedCache();
  write("nothing.png", png(2, 2));
  EXPECT_NE(imageNamed("nothing"), nullptr);
}

TEST_F(ImageResources, BrokenFilesGiveNoImage) {
  // A truncated SVG, an SVG without width and height, and a file with a PNG signature followed by
  // junk.
  write("broken.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\"");
  write("sizeless.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><rect/></svg>");
  write("broken.png", "\x89PNG\r\n\x1a\nnonsense");
  for (const char* name : {"broken", "sizeless", "broken.png"}) {
    SCOPED_TRACE(name);
    LogCapture capture;
    EXPECT_EQ(imageNamed(name), nullptr);
    const auto lines = capture.lines();
    // Each failure logs its reason first and the "Image not found" line second.
    ASSERT_EQ(lines.size(), 2u);  // why, then which
    EXPECT_EQ(lines[1], std::string("Image not found: ") + name);
  }
}
