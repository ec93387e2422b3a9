#include "platform/image/image_codec.h"

#include <gtest/gtest.h>

#include <cmath>

#include "allocation_probe.h"
#include "image_test_support.h"
#include "platform/base/files.h"
#include "platform/base/log.h"
#include "test_support.h"

using namespace platform;
using namespace imagetest;

namespace {

std::size_t findBytes(const std::string& haystack, std::initializer_list<unsigned char> needle) {
  return haystack.find(std::string(needle.begin(), needle.end()));
}

// The frame header (SOF0) of our encoder's output: the height sits 3 bytes after the length.
void forgeJPEGSize(std::string& jpeg, int width, int height) {
  const std::size_t sof = findBytes(jpeg, {0xFF, 0xC0});
  ASSERT_NE(sof, std::string::npos);
  jpeg[sof + 5] = char(height >> 8), jpeg[sof + 6] = char(height & 0xFF);
  jpeg[sof + 7] = char(width >> 8), jpeg[sof + 8] = char(width & 0xFF);
}

std::uint32_t crc32(const unsigned char* data, std::size_t size) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

// Rewrites the IHDR size of a PNG and fixes its checksum, so only the size is wrong.
void forgePNGSize(std::string& png, std::uint32_t width, std::uint32_t height) {
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) png[at + i] = char((v >> (24 - 8 * i)) & 0xFF);
  };
  put32(16, width);  // 8 signature + 4 length + 4 "IHDR"
  put32(20, height);
  put32(29, crc32(reinterpret_cast<const unsigned char*>(png.data()) + 12, 17));
}

}  // namespace

TEST(JPEGCodec, QualityFactorMapsOntoLibjpegScale) {
  const std::pair<double, int> table[] = {{1.0, 100}, {0.2, 20}, {0.0, 1},   {0.555, 56},
                                          {-3, 1},    {7, 100},  {NAN, 100}, {0.004, 1}};
  for (auto [factor, quality] : table) EXPECT_EQ(jpegQualityForFactor(factor), quality) << factor;
}

TEST(JPEGCodec, RoundTripAtBothQualitiesKeepsTheLook) {
  auto original = smoothPattern(320, 240);
  const std::string best = encodeJPEG(*original, 1.0);
  const std::string small = encodeJPEG(*original, 0.2);
  ASSERT_FALSE(best.empty());
  ASSERT_FALSE(small.empty());
  EXPECT_GT(best.size(), small.size() * 2) << best.size() << " vs " << small.size();

  for (const auto& [bytes, tolerance] : {std::pair{&best, 3.0}, std::pair{&small, 12.0}}) {
    auto decoded = decodeImage(*bytes);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(decoded->pixelWidth(), 320);
    EXPECT_EQ(decoded->pixelHeight(), 240);
    EXPECT_EQ(decoded->scale(), 1.0);
    EXPECT_EQ(pixelAt(*decoded, 10, 10).a, 255);
    EXPECT_LT(meanDifference(*original, *decoded), tolerance);
  }
}

TEST(JPEGCodec, OrientationSurvivesTheRoundTripAsExif) {
  const std::pair<ImageOrientation, int> table[] = {{ImageOrientation::Up, 1},
                                                    {ImageOrientation::Down, 3},
                                                    {ImageOrientation::Left, 8},
                                                    {ImageOrientation::Right, 6}};
  for (auto [orientation, exif] : table) {
    SCOPED_TRACE(exif);
    auto image = quadrants(64, 32, 1.0, orientation);
    const std::string jpeg = encodeJPEG(*image, 0.9);
    auto info = readJPEGInfo(jpeg);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->exifOrientation, exif);
    EXPECT_EQ(info->width, 64);
    EXPECT_EQ(info->height, 32);
    auto decoded = decodeJPEG(jpeg);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(decoded->orientation(), orientation);
    // Stored pixels as they were; the orientation says how to show them.
    EXPECT_EQ(decoded->pixelWidth(), 64);
    EXPECT_EQ(decoded->size(), image->size());
    EXPECT_TRUE(near(pixelAt(*decoded, 4, 4), kTopLeft, 16));
  }
}

TEST(JPEGCodec, MirroredExifOrientationsComeBackUpright) {
  // 2: mirrored left-right; 4: top-bottom; 5: transposed; 7: transversed.
  struct Row {
    int exif;
    int width, height;
    RGBA topLeft, bottomRight;
  };
  const std::string up = encodeJPEG(*quadrants(64, 32), 0.9);
  const std::size_t tag = findBytes(up, {0x01, 0x12, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01});
  ASSERT_NE(tag, std::string::npos);
  for (const Row& row :
       {Row{2, 64, 32, kTopRight, kBottomLeft}, Row{4, 64, 32, kBottomLeft, kTopRight},
        Row{5, 32, 64, kTopLeft, kBottomRight}, Row{7, 32, 64, kBottomRight, kTopLeft}}) {
    SCOPED_TRACE(row.exif);
    std::string jpeg = up;
    jpeg[tag + 9] = char(row.exif);
    auto decoded = decodeJPEG(jpeg);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(decoded->orientation(), ImageOrientation::Up);
    ASSERT_EQ(decoded->pixelWidth(), row.width);
    ASSERT_EQ(decoded->pixelHeight(), row.height);
    EXPECT_TRUE(near(pixelAt(*decoded, 2, 2), row.topLeft, 16));
    EXPECT_TRUE(near(pixelAt(*decoded, row.width - 3, row.height - 3), row.bottomRight, 16));
  }
}

TEST(ImageCodec, DamagedOrForeignBytesGiveNoImageAndOneLogLine) {
  const std::string jpeg = encodeJPEG(*smoothPattern(200, 200), 0.9);
  const std::string png = encodePNG(*smoothPattern(60, 60));
  std::string flipped = jpeg;  // a damaged Huffman table
  flipped[findBytes(flipped, {0xFF, 0xC4}) + 6] = char(0xFF);
  const std::pair<const char*, std::string> table[] = {
      {"empty", ""},
      {"text", "hello, world"},
      {"jpeg signature only", "\xFF\xD8\xFF"},
      {"jpeg signature and junk", std::string("\xFF\xD8\xFF\xE0", 4) + std::string(64, 'x')},
      {"truncated jpeg", jpeg.substr(0, jpeg.size() / 2)},
      {"jpeg without its end", jpeg.substr(0, jpeg.size() - 2)},
      {"damaged jpeg table", flipped},
      {"png signature only", png.substr(0, 8)},
      {"truncated png", png.substr(0, png.size() / 2)},
  };
  for (const auto& [what, bytes] : table) {
    SCOPED_TRACE(what);
    LogCapture capture;
    EXPECT_EQ(decodeImage(bytes), nullptr);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0];
    EXPECT_TRUE(line.starts_with("JPEG decoding failed: ") ||
                line.starts_with("PNG decoding failed: ") ||
                line.starts_with("Image data not recognised ("))
        << line;
  }
}

TEST(ImageCodec, AbsurdSizesAreRefusedBeforeAnyPixelMemory) {
  const std::string jpeg = encodeJPEG(*smoothPattern(16, 16), 0.9);
  const std::string png = encodePNG(*smoothPattern(16, 16));
  struct Row {
    int width, height;
    const char* line;
  };
  for (const Row& row : {Row{60000, 60000, "Image too large: 60000x60000"},
                         Row{16385, 8, "Image too large: 16385x8"},
                         Row{16000, 16000, "Image too large: 16000x16000"}}) {  // 256 MP
    SCOPED_TRACE(row.line);
    std::string badJPEG = jpeg, badPNG = png;
    forgeJPEGSize(badJPEG, row.width, row.height);
    forgePNGSize(badPNG, row.width, row.height);
    for (const std::string* bytes : {&badJPEG, &badPNG}) {
      LogCapture capture;
      AllocationProbe probe;
      EXPECT_EQ(decodeImage(*bytes), nullptr);
      EXPECT_LT(probe.largestRequest(), 1u << 20);
      EXPECT_EQ(capture.lines(), std::vector<std::string>{row.line});
    }
  }
}

TEST(JPEGCodec, ScaledDecodingTakesTheSmallestFactorThatCoversTheTarget) {
  const std::string photo = encodeJPEG(*smoothPattern(4000, 3000), 0.5);
  struct Row {
    PixelSize target;
    int width, height;
  };
  for (const Row& row : {
           Row{{500, 375}, 500, 375},      // 1/8 exactly
           Row{{150, 150}, 500, 375},      // a grid cell
           Row{{501, 375}, 1000, 750},     // 1/8 falls short: 1/4
           Row{{1200, 900}, 1500, 1125},   // 3/8
           Row{{3999, 10}, 4000, 3000},    // only the full size covers
           Row{{8000, 6000}, 4000, 3000},  // never enlarged
           Row{{0, 0}, 4000, 3000},        // no target
       }) {
    SCOPED_TRACE(std::to_string(row.target.width) + "x" + std::to_string(row.target.height));
    auto decoded = decodeJPEG(photo, row.target);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(decoded->pixelWidth(), row.width);
    EXPECT_EQ(decoded->pixelHeight(), row.height);
  }
  // Scaled sizes round up (1000x750 at 1/8 is 125x94).
  auto odd = decodeJPEG(encodeJPEG(*smoothPattern(1000, 750), 0.5), PixelSize{100, 90});
  ASSERT_NE(odd, nullptr);
  EXPECT_EQ((PixelSize{odd->pixelWidth(), odd->pixelHeight()}), (PixelSize{125, 94}));
}

TEST(JPEGCodec, ScaledDecodingMeasuresTheTargetUpright) {
  // Stored 1600x1200, shown as 1200x1600: an upright 300x400 target needs 400x300 stored.
  auto sideways = Image::make(1600, 1200, std::vector<std::uint8_t>(1600 * 1200 * 4, 90), 1.0,
                              ImageOrientation::Right);
  auto decoded = decodeJPEG(encodeJPEG(*sideways, 0.5), PixelSize{300, 400});
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(decoded->pixelWidth(), 400);
  EXPECT_EQ(decoded->pixelHeight(), 300);
  EXPECT_EQ(decoded->size(), (Size{300, 400}));
}

TEST(PNGCodec, RoundTripKeepsStraightAlphaExactly) {
  std::vector<std::uint8_t> px(7 * 5 * 4);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = std::uint8_t(i * 37 + 11);
  px[3] = 0, px[7] = 255, px[11] = 128;  // transparent, opaque and half alphas
  auto image = Image::make(7, 5, px);
  const std::string png = encodePNG(*image);
  ASSERT_FALSE(png.empty());
  auto decoded = decodeImage(png);
  ASSERT_NE(decoded, nullptr);
  ASSERT_EQ(decoded->pixelWidth(), 7);
  ASSERT_EQ(decoded->pixelHeight(), 5);
  EXPECT_EQ(std::vector<std::uint8_t>(decoded->pixels(), decoded->pixels() + px.size()), px);
}

TEST(PNGCodec, AnOrientedImageIsWrittenUpright) {
  auto image = quadrants(6, 4, 1.0, ImageOrientation::Left);
  auto decoded = decodePNG(encodePNG(*image));
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(decoded->orientation(), ImageOrientation::Up);
  auto expected = image->uprightCopy();
  ASSERT_EQ(decoded->pixelWidth(), 4);
  EXPECT_EQ(meanDifference(*decoded, *expected), 0.0);
}

TEST(ImageCodec, ImageFromFileReadsAndReportsMissingFiles) {
  testsupport::TempDir dir;
  ASSERT_TRUE(writeFileAtomically(dir.file("a.jpeg"), encodeJPEG(*quadrants(8, 8), 1.0)));
  auto image = imageFromFile(dir.file("a.jpeg"));
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->pixelWidth(), 8);
  LogCapture capture;
  EXPECT_EQ(imageFromFile(dir.file("missing.jpeg")), nullptr);
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_TRUE(capture.lines()[0].starts_with("Cannot read image file: ")) << capture.lines()[0];
}
