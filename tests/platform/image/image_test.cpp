#include "platform/image/image.h"

#include <gtest/gtest.h>

#include "image_test_support.h"

using namespace platform;
using namespace imagetest;

TEST(Image, MakeRefusesPixelsThatDoNotMatchTheSize) {
  EXPECT_EQ(Image::make(2, 2, std::vector<std::uint8_t>(15)), nullptr);
  EXPECT_EQ(Image::make(0, 2, {}), nullptr);
  EXPECT_EQ(Image::make(-1, -1, std::vector<std::uint8_t>(4)), nullptr);
  EXPECT_EQ(Image::make(1, 1, std::vector<std::uint8_t>(4), 0.0), nullptr);
  EXPECT_NE(Image::make(2, 2, std::vector<std::uint8_t>(16)), nullptr);
}

TEST(Image, SizeIsInUprightPoints) {
  auto image = Image::make(300, 200, std::vector<std::uint8_t>(300 * 200 * 4), 2.0);
  EXPECT_EQ(image->size(), (Size{150, 100}));
  EXPECT_EQ(image->withOrientation(ImageOrientation::Down)->size(), (Size{150, 100}));
  EXPECT_EQ(image->withOrientation(ImageOrientation::Left)->size(), (Size{100, 150}));
  EXPECT_EQ(image->withOrientation(ImageOrientation::Right)->size(), (Size{100, 150}));
  EXPECT_EQ(image->withScale(1.0)->size(), (Size{300, 200}));
  // Copies share the pixels.
  EXPECT_EQ(image->withOrientation(ImageOrientation::Right)->pixels(), image->pixels());
}

TEST(Image, WrapKeepsItsOwnerAliveAndHonoursTheRowStride) {
  auto owner = std::make_shared<std::vector<std::uint8_t>>(2 * 12, 0);
  (*owner)[12] = 7;  // first pixel of the second row, after 4 bytes of padding
  std::weak_ptr<void> watch = owner;
  auto image = Image::wrap(2, 2, owner->data(), 12, owner);
  owner.reset();
  ASSERT_NE(image, nullptr);
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(image->row(1)[0], 7);
  image.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(Image::wrap(2, 2, nullptr, 8, nullptr), nullptr);
  std::uint8_t few[4] = {};
  EXPECT_EQ(Image::wrap(2, 1, few, 4, nullptr), nullptr);  // row shorter than its pixels
}

TEST(Image, UprightCopyTurnsEachOrientationTheRightWay) {
  // Stored 4x2: red | green over blue | white. What lands top-left and bottom-right upright:
  struct Row {
    ImageOrientation orientation;
    int width, height;
    RGBA topLeft, bottomRight;
  };
  for (const Row& row : {
           Row{ImageOrientation::Up, 4, 2, kTopLeft, kBottomRight},
           Row{ImageOrientation::Down, 4, 2, kBottomRight, kTopLeft},
           // Turned a quarter clockwise: the stored left column becomes the top row.
           Row{ImageOrientation::Right, 2, 4, kBottomLeft, kTopRight},
           // A quarter anticlockwise: the stored right column becomes the top row.
           Row{ImageOrientation::Left, 2, 4, kTopRight, kBottomLeft},
       }) {
    SCOPED_TRACE(int(row.orientation));
    auto upright = quadrants(4, 2, 2.0, row.orientation)->uprightCopy();
    ASSERT_NE(upright, nullptr);
    EXPECT_EQ(upright->orientation(), ImageOrientation::Up);
    EXPECT_EQ(upright->scale(), 2.0);
    ASSERT_EQ(upright->pixelWidth(), row.width);
    ASSERT_EQ(upright->pixelHeight(), row.height);
    EXPECT_TRUE(near(pixelAt(*upright, 0, 0), row.topLeft, 0)) << describe(pixelAt(*upright, 0, 0));
    EXPECT_TRUE(near(pixelAt(*upright, row.width - 1, row.height - 1), row.bottomRight, 0));
  }
}
