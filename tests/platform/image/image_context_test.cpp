#include "platform/image/image_context.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "image_test_support.h"
#include "platform/base/device.h"
#include "platform/base/log.h"
#include "platform/image/image_cairo.h"

using namespace platform;
using namespace imagetest;

namespace {
// Restores the default device profile after tests that change the screen scale.
struct ScopedDevice {
  explicit ScopedDevice(const char* profile) { Device::configure(profile); }
  ~ScopedDevice() { Device::configure(Device::defaultProfileName()); }
};
}  // namespace

TEST(ImageContext, ScalesAPhoneCameraPhotoToAThumbnail) {
  // The media library's thumbnail: 3024x4032 into 112.5x150 points at scale 1.
  auto photo = quadrants(3024, 4032);
  auto context = ImageContext::begin({112.5, 150}, false, 1);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->pixelSize(), (PixelSize{113, 150}));
  context->drawImage(photo, Rect::make(0, 0, 112.5, 150));
  auto thumb = context->takeImage();
  context->end();
  ASSERT_NE(thumb, nullptr);
  EXPECT_EQ(thumb->scale(), 1.0);
  ASSERT_EQ(thumb->pixelWidth(), 113);
  ASSERT_EQ(thumb->pixelHeight(), 150);
  struct Probe {
    int x, y;
    RGBA colour;
  };
  for (const Probe& p :
       {Probe{2, 2, kTopLeft}, Probe{54, 73, kTopLeft}, Probe{58, 2, kTopRight},
        Probe{110, 73, kTopRight}, Probe{2, 77, kBottomLeft}, Probe{54, 147, kBottomLeft},
        Probe{58, 77, kBottomRight}, Probe{110, 147, kBottomRight}}) {
    EXPECT_TRUE(near(pixelAt(*thumb, p.x, p.y), p.colour, 2))
        << p.x << "," << p.y << " " << describe(pixelAt(*thumb, p.x, p.y));
  }
  // The half point left over: the last column is half covered, its colour intact.
  EXPECT_TRUE(near(pixelAt(*thumb, 112, 10), {0, 255, 0, 128}, 2))
      << describe(pixelAt(*thumb, 112, 10));
  // scaleImage does the same in one call.
  auto scaled = scaleImage(photo, {112.5, 150}, 1);
  ASSERT_NE(scaled, nullptr);
  EXPECT_EQ(meanDifference(*scaled, *thumb), 0.0);
}

TEST(ImageContext, DrawsEveryOrientationUpright) {
  // At 1:1 the drawn pixels are exactly the upright copy.
  for (auto orientation : {ImageOrientation::Up, ImageOrientation::Down, ImageOrientation::Left,
                           ImageOrientation::Right}) {
    SCOPED_TRACE(int(orientation));
    auto image = quadrants(6, 4, 1.0, orientation);
    auto context = ImageContext::begin(image->size(), false, 1);
    ASSERT_NE(context, nullptr);
    context->drawImage(image, Rect{{0, 0}, image->size()});
    auto drawn = context->takeImage();
    auto expected = image->uprightCopy();
    ASSERT_EQ(drawn->pixelWidth(), expected->pixelWidth());
    ASSERT_EQ(drawn->pixelHeight(), expected->pixelHeight());
    EXPECT_EQ(meanDifference(*drawn, *expected), 0.0);
  }
}

TEST(ImageContext, ASidewaysPhotoBecomesAPortraitThumbnail) {
  // A phone's portrait photo: stored 4032x3024 landscape, tagged Right.
  auto photo = quadrants(4032, 3024, 1.0, ImageOrientation::Right);
  ASSERT_EQ(photo->size(), (Size{3024, 4032}));
  auto thumb = scaleImage(photo, {112.5, 150}, 1);
  ASSERT_NE(thumb, nullptr);
  EXPECT_EQ(thumb->orientation(), ImageOrientation::Up);
  ASSERT_EQ(thumb->pixelWidth(), 113);
  ASSERT_EQ(thumb->pixelHeight(), 150);
  // Turned a quarter clockwise: stored bottom-left at the top left, stored top-right at the
  // bottom right.
  EXPECT_TRUE(near(pixelAt(*thumb, 5, 5), kBottomLeft, 2)) << describe(pixelAt(*thumb, 5, 5));
  EXPECT_TRUE(near(pixelAt(*thumb, 105, 5), kTopLeft, 2));
  EXPECT_TRUE(near(pixelAt(*thumb, 5, 145), kBottomRight, 2));
  EXPECT_TRUE(near(pixelAt(*thumb, 105, 145), kTopRight, 2));
}

TEST(ImageContext, TranslucentDrawingBlendsWithStraightColours) {
  // Half-transparent dark red over opaque white; a premultiplication slip shows as another red.
  auto context = ImageContext::begin({4, 4}, true, 2);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->pixelSize(), (PixelSize{8, 8}));
  context->fillRect(Rect::make(0, 0, 4, 4), 1, 1, 1);
  auto red = Image::make(1, 1, {100, 0, 0, 128});
  context->drawImage(red, Rect::make(0, 0, 2, 4));
  context->drawImage(red, Rect::make(2, 0, 2, 4), 0.5);  // a quarter red
  auto image = context->takeImage();
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->scale(), 2.0);
  EXPECT_EQ(image->size(), (Size{4, 4}));
  EXPECT_TRUE(near(pixelAt(*image, 1, 1), {178, 127, 127, 255}, 2))
      << describe(pixelAt(*image, 1, 1));
  EXPECT_TRUE(near(pixelAt(*image, 6, 6), {216, 191, 191, 255}, 2))
      << describe(pixelAt(*image, 6, 6));
}

TEST(ImageContext, ContextsStartEmptyOrBlackAndTheDefaultScaleIsTheScreens) {
  ScopedDevice device("iphone-x");  // scale 3
  auto clear = ImageContext::begin({10, 5}, false);
  ASSERT_NE(clear, nullptr);
  EXPECT_EQ(clear->scale(), 3.0);
  auto transparent = clear->takeImage();
  EXPECT_EQ(transparent->pixelWidth(), 30);
  EXPECT_EQ(transparent->size(), (Size{10, 5}));
  EXPECT_TRUE(near(pixelAt(*transparent, 3, 3), {0, 0, 0, 0}, 0));
  auto black = ImageContext::begin({1, 1}, true, 1)->takeImage();
  EXPECT_TRUE(near(pixelAt(*black, 0, 0), {0, 0, 0, 255}, 0));
  EXPECT_EQ(scaleImage(quadrants(4, 4), {2, 2}, 0)->pixelWidth(), 6);
}

TEST(ImageContext, ImpossibleSizesAreRefusedWithALogLine) {
  for (Size size : {Size{0, 10}, Size{10, -1}, Size{NAN, 5}, Size{INFINITY, 5}, Size{20000, 10},
                    Size{15000, 15000}}) {
    LogCapture capture;
    EXPECT_EQ(ImageContext::begin(size, false, 1), nullptr) << size.width << "x" << size.height;
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_TRUE(capture.lines()[0].starts_with("Image context refused: "));
  }
  EXPECT_EQ(scaleImage(nullptr, {1, 1}, 1), nullptr);
  // After end() nothing is drawn and nothing taken.
  auto context = ImageContext::begin({1, 1}, false, 1);
  context->end();
  context->fillRect(Rect::make(0, 0, 1, 1), 1, 0, 0);
  EXPECT_EQ(context->takeImage(), nullptr);
}

TEST(ImageCairo, PremultipliedConversionRoundsBothWays) {
  // Every alpha with a few colours: straight -> premultiplied -> straight stays within the
  // rounding of the premultiplied form.
  std::vector<std::uint8_t> px;
  for (int a = 0; a < 256; ++a)
    for (int c : {0, 1, 77, 128, 200, 254, 255})
      px.insert(px.end(), {std::uint8_t(c), 255, 0, std::uint8_t(a)});
  auto image = Image::make(7, 256, px);
  auto surface = cairoSurfaceFromImage(*image);
  ASSERT_NE(surface, nullptr);
  // Raw word of (200, 255, 0, 128): premultiplied 100, 128, 0.
  std::uint32_t word;
  std::memcpy(&word,
              cairo_image_surface_get_data(surface.get()) +
                  128 * cairo_image_surface_get_stride(surface.get()) + 4 * 4,
              4);
  EXPECT_EQ(word, 0x80648000u);
  auto back = imageFromCairoSurface(surface.get(), 2.0, ImageOrientation::Left);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->scale(), 2.0);
  EXPECT_EQ(back->orientation(), ImageOrientation::Left);
  for (int a = 0; a < 256; ++a)
    for (int i = 0; i < 7; ++i) {
      const RGBA original = pixelAt(*image, i, a), returned = pixelAt(*back, i, a);
      if (a == 0) {
        EXPECT_EQ(returned.a, 0);
        continue;
      }
      // One premultiplied step is 255/a straight steps.
      const int tolerance = (255 + a - 1) / a;
      EXPECT_TRUE(near(original, returned, tolerance))
          << a << ": " << describe(original) << " -> " << describe(returned);
      if (a == 255) {
        EXPECT_TRUE(near(original, returned, 0));
      }
    }
  // The cached surface is made once for shared pixels.
  auto first = cachedCairoSurface(*image);
  auto second = cachedCairoSurface(*image->withOrientation(ImageOrientation::Down));
  EXPECT_EQ(first.get(), second.get());
}

// Drawn much smaller than it is, an image is first reduced in blocks; the result must be what
// drawing the whole image gives (its cached surface is never reduced), for every orientation and
// with partly transparent pixels, whose colours are averaged premultiplied.
TEST(ImageCairo, ADrawMuchSmallerThanTheImageMatchesDrawingTheWholeImage) {
  const int w = 603, h = 401;  // partial blocks in both directions
  std::vector<std::uint8_t> px(std::size_t(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = px.data() + (std::size_t(y) * w + x) * 4;
      p[0] = std::uint8_t(x * 255 / (w - 1)), p[1] = std::uint8_t(y * 255 / (h - 1));
      p[2] = std::uint8_t(128 + 100 * std::sin(x * 0.02) * std::cos(y * 0.03));
      p[3] = std::uint8_t(255 - x * 200 / (w - 1));
    }
  auto draw = [](const Image& image, bool keepSurface) {
    const int tw = 40, th = 60;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, tw, th);
    cairo_t* cr = cairo_create(surface);
    drawImageInRect(cr, image, Rect::make(0, 0, tw, th), 1.0, keepSurface);
    cairo_destroy(cr);
    auto drawn = imageFromCairoSurface(surface, 1.0, ImageOrientation::Up);
    cairo_surface_destroy(surface);
    return drawn;
  };
  for (auto orientation : {ImageOrientation::Up, ImageOrientation::Down, ImageOrientation::Left,
                           ImageOrientation::Right}) {
    SCOPED_TRACE(int(orientation));
    auto reduced = draw(*Image::make(w, h, px, 1.0, orientation), false);
    auto whole = draw(*Image::make(w, h, px, 1.0, orientation), true);
    ASSERT_NE(reduced, nullptr);
    ASSERT_NE(whole, nullptr);
    EXPECT_LT(meanDifference(*reduced, *whole), 1.0);
    // Compared premultiplied: where alpha is low one stored step is many straight ones.
    auto premultiplied = [](RGBA c) {
      return RGBA{std::uint8_t(c.r * c.a / 255), std::uint8_t(c.g * c.a / 255),
                  std::uint8_t(c.b * c.a / 255), c.a};
    };
    for (int y = 0; y < whole->pixelHeight(); ++y)
      for (int x = 0; x < whole->pixelWidth(); ++x) {
        const RGBA a = pixelAt(*reduced, x, y), b = pixelAt(*whole, x, y);
        ASSERT_TRUE(near(premultiplied(a), premultiplied(b), 2))
            << x << "," << y << " " << describe(a) << " vs " << describe(b);
      }
  }
}
