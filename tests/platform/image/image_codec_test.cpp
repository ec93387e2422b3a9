/*
 * Checks the JPEG and PNG codecs end to end: pictures built by the test helpers, or written
 * directly with libjpeg and libpng, are encoded, decoded and compared pixel by pixel or by mean
 * difference. Refusals are checked through the single log line each failing decode leaves, read
 * back with LogCapture, and through AllocationProbe, whose largest recorded request shows that no
 * pixel-sized buffer was taken first. forgeJPEGSize and forgePNGSize change only the size a small
 * valid file declares, so the size checks can be reached without writing a huge file. Most cases
 * are tables run under SCOPED_TRACE, many of them tried both in full and for a small target.
 */
#include "platform/image/image_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "allocation_probe.h"
#include "codec_writers.h"
#include "image_test_support.h"
#include "platform/base/files.h"
#include "platform/base/log.h"
#include "test_support.h"

using namespace platform;
using namespace imagetest;

namespace {

// Returns the offset of the first match of `needle`, or npos when it is absent; callers that index
// with the result assert first, or rely on the marker being there.
std::size_t findBytes(const std::string& haystack, std::initializer_list<unsigned char> needle) {
  // The initializer list is copied into a std::string so that bytes such as 0xFF stay exact.
  return haystack.find(std::string(needle.begin(), needle.end()));
}

// The frame header (baseline SOF0 or progressive SOF2): the height sits 3 bytes after the length.
void forgeJPEGSize(std::string& jpeg, int width, int height) {
  // Only the first match counts, so a file with a baseline frame header is never looked at for a
  // progressive one.
  std::size_t sof = findBytes(jpeg, {0xFF, 0xC0});
  if (sof == std::string::npos) sof = findBytes(jpeg, {0xFF, 0xC2});
  ASSERT_NE(sof, std::string::npos);
  // Each size is two big-endian bytes; 16385 becomes 0x40 then 0x01. This is also why a JPEG
  // cannot state a side above 65535.
  jpeg[sof + 5] = char(height >> 8), jpeg[sof + 6] = char(height & 0xFF);
  jpeg[sof + 7] = char(width >> 8), jpeg[sof + 8] = char(width & 0xFF);
}

// Bitwise CRC-32, reflected, as PNG chunks carry it; it is only needed to keep the forged header's
// checksum valid.
std::uint32_t crc32(const unsigned char* data, std::size_t size) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    // `0u - (crc & 1)` is all ones when the low bit is set and zero otherwise, so the polynomial
    // is XORed in only for odd values, with no branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

// Rewrites the IHDR size of a PNG and fixes its checksum, so only the size is wrong.
void forgePNGSize(std::string& png, std::uint32_t width, std::uint32_t height) {
  // Writes `v` big-endian: the most significant byte lands at `at`.
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) png[at + i] = char((v >> (24 - 8 * i)) & 0xFF);
  };
  put32(16, width);  // 8 signature + 4 length + 4 "IHDR"
  put32(20, height);
  // The checksum covers the chunk type and its 13 data bytes (4 + 13 = 17) starting at offset 12,
  // and sits right after them at 16 + 13 = 29.
  put32(29, crc32(reinterpret_cast<const unsigned char*>(png.data()) + 12, 17));
}

}  // namespace

// The expected values show factors clamped into 1..100 and rounded: 0.555 gives 55.5, which rounds
// to 56; 0.004 gives 0.4, which rounds to 0 and is raised to 1; NaN maps to 100.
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
  // At factor 1.0 the file should be more than twice the size of the file at 0.2, so a quality
  // setting that goes unused fails here.
  EXPECT_GT(best.size(), small.size() * 2) << best.size() << " vs " << small.size();

  // The lower quality is allowed a larger mean difference from the original: 12 against 3.
  for (const auto& [bytes, tolerance] : {std::pair{&best, 3.0}, std::pair{&small, 12.0}}) {
    auto decoded = decodeImage(*bytes);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(decoded->pixelWidth(), 320);
    EXPECT_EQ(decoded->pixelHeight(), 240);
    EXPECT_EQ(decoded->scale(), 1.0);
    // JPEG carries no alpha, so every decoded pixel should be opaque.
    EXPECT_EQ(pixelAt(*decoded, 10, 10).a, 255);
    EXPECT_LT(meanDifference(*original, *decoded), tolerance);
  }
}

TEST(JPEGCodec, APictureEncodedOnSeveralThreadsDecodesToTheSinglePassPixels) {
  struct Row {
    int width, height;
    double quality;
    unsigned threads;
  };
  // A photo on two cores; colour halved, with a last band that ends mid-MCU; more bands than
  // restart marker numbers; a picture so wide that the bands are cut by the 16-bit restart count.
  for (const Row& row : {Row{1080, 1920, 1.0, 2}, Row{1000, 601, 0.8, 3}, Row{2000, 1500, 1.0, 8},
                         Row{640, 480, 0.5, 2}, Row{16000, 1100, 1.0, 2}}) {
    SCOPED_TRACE(testing::Message()
                 << row.width << "x" << row.height << " q" << row.quality << " on " << row.threads);
    // Oriented sideways so the split encoder must also carry the EXIF orientation (6) that
    // readJPEGInfo reports below.
    auto picture = smoothPattern(row.width, row.height)->withOrientation(ImageOrientation::Right);
    const std::string split = encodeJPEG(*picture, row.quality, row.threads);
    const std::string whole = encodeJPEG(*picture, row.quality, 1);
    // Splitting the work needs a restart interval marker; without one the split path was not
    // taken, and the byte comparison below would prove nothing.
    ASSERT_NE(findBytes(split, {0xFF, 0xDD}), std::string::npos) << "no restart interval";
    auto info = readJPEGInfo(split);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->width, row.width);
    EXPECT_EQ(info->height, row.height);
    EXPECT_EQ(info->exifOrientation, 6);
    auto fromSplit = decodeJPEG(split);
    auto fromWhole = decodeJPEG(whole);
    ASSERT_NE(fromSplit, nullptr);
    ASSERT_NE(fromWhole, nullptr);
    ASSERT_EQ(fromSplit->pixelHeight(), row.height);
    // Rows are compared byte for byte, width * 4 bytes of RGBA each, so the split file must decode
    // to exactly the single-pass pixels and not merely look close.
    for (int y = 0; y < row.height; ++y)
      ASSERT_EQ(std::memcmp(fromSplit->row(y), fromWhole->row(y), std::size_t(row.width) * 4), 0)
          << "row " << y;
  }
}

TEST(JPEGCodec, OrientationSurvivesTheRoundTripAsExif) {
  const std::pair<ImageOrientation, int> table[] = {{ImageOrientation::Up, 1},
                                                    {ImageOrientation::Down, 3},
                                                    {ImageOrientation::Left, 8},
                                                    {ImageOrientation::Right, 6}};
  for (auto [orientation, exif] : table) {
    SCOPED_TRACE(exif);
    // quadrants() colours each corner differently, so a decoder that rotated the stored pixels
    // would put the wrong colour at (4, 4).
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
    // size() follows the orientation, while pixelWidth() stays the stored 64.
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
  // The upright file's orientation entry is found once; each row copies the file and changes only
  // that entry's value byte.
  const std::string up = encodeJPEG(*quadrants(64, 32), 0.9);
  const std::size_t tag = findBytes(up, {0x01, 0x12, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01});
  ASSERT_NE(tag, std::string::npos);
  for (const Row& row :
       {Row{2, 64, 32, kTopRight, kBottomLeft}, Row{4, 64, 32, kBottomLeft, kTopRight},
        Row{5, 32, 64, kTopLeft, kBottomRight}, Row{7, 32, 64, kBottomRight, kTopLeft}}) {
    SCOPED_TRACE(row.exif);
    std::string jpeg = up;
    // The byte 9 past the match holds the low byte of the orientation value, so writing 2, 4, 5 or
    // 7 there selects the mirrored case.
    jpeg[tag + 9] = char(row.exif);
    auto decoded = decodeJPEG(jpeg);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(decoded->orientation(), ImageOrientation::Up);
    // For 5 and 7 the width and height swap, 64x32 coming back as 32x64, since the pixels
    // themselves are turned.
    ASSERT_EQ(decoded->pixelWidth(), row.width);
    ASSERT_EQ(decoded->pixelHeight(), row.height);
    EXPECT_TRUE(near(pixelAt(*decoded, 2, 2), row.topLeft, 16));
    // Sampling 3 pixels in from the far corner keeps the check clear of quadrant borders and JPEG
    // edge blur.
    EXPECT_TRUE(near(pixelAt(*decoded, row.width - 3, row.height - 3), row.bottomRight, 16));
  }
}

TEST(ImageCodec, DamagedOrForeignBytesGiveNoImageAndOneLogLineNamingThem) {
  const std::string jpeg = encodeJPEG(*smoothPattern(200, 200), 0.9);
  const std::string png = encodePNG(*smoothPattern(60, 60));
  std::string flipped = jpeg;  // a damaged Huffman table
  // Overwrites a byte inside the first Huffman table, 6 bytes past its marker, so the file still
  // starts like a JPEG and fails only once that table is read.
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
      {"png without its end", png.substr(0, png.size() - 12)},
  };
  // The name contains a space and a path, so the log line must quote it exactly as given.
  const std::string name = "/photos/IMG 0001.jpeg";
  for (const auto& [what, bytes] : table) {
    SCOPED_TRACE(what);
    // Each damaged input is tried both in full and for an 8x8 target, because the reduced decoding
    // paths must fail just as cleanly.
    for (std::optional<PixelSize> target :
         {std::optional<PixelSize>(), std::optional(PixelSize{8, 8})}) {
      LogCapture capture;
      EXPECT_EQ(decodeImage(bytes, name, target), nullptr);
      const auto lines = capture.lines();
      // Exactly one line: a failure logged twice, or not at all, fails here just as a wrong prefix
      // does.
      ASSERT_EQ(lines.size(), 1u);
      const std::string& line = lines[0];
      EXPECT_TRUE(line.starts_with("JPEG decoding failed: " + name + ": ") ||
                  line.starts_with("PNG decoding failed: " + name + ": ") ||
                  line.starts_with("Image data not recognised: " + name + " ("))
          << line;
    }
  }
}

// Each forged size is checked in full and for a 150x150 cell: sides above 65535, or more pixels
// than the stated total, are refused either way, while 16385x8 and 16000x16000 (256,000,000 pixels
// against 200,000,000) are refused only in full.
TEST(ImageCodec, AbsurdSizesAreRefusedBeforeAnyPixelMemory) {
  const std::string jpeg = encodeJPEG(*smoothPattern(16, 16), 0.9);
  const std::string png = encodePNG(*smoothPattern(16, 16));
  const std::string claims = "Image too large: forged claims ";
  const std::string inFull = "Image too large: forged has ";
  // What a file claims at all is checked even for a picture decoded small; what a full decode
  // would hold only when decoding in full.
  struct Row {
    int width, height;
    std::string full, reduced;  // the line expected; empty: the size passes
  };
  for (const Row& row : {
           Row{60000, 60000, claims + "60000x60000 pixels (at most 268435456 in all, 65535 a side)",
               claims + "60000x60000 pixels (at most 268435456 in all, 65535 a side)"},
           Row{70000, 8, claims + "70000x8 pixels (at most 268435456 in all, 65535 a side)",
               claims + "70000x8 pixels (at most 268435456 in all, 65535 a side)"},
           Row{16385, 8,
               inFull + "16385x8 pixels, too many to decode in full (at most 200000000 in all, "
                        "16384 a side)",
               ""},
           Row{16000, 16000,  // 256 MP
               inFull + "16000x16000 pixels, too many to decode in full (at most 200000000 in "
                        "all, 16384 a side)",
               ""},
       }) {
    SCOPED_TRACE(std::to_string(row.width) + "x" + std::to_string(row.height));
    std::string badJPEG = jpeg, badPNG = png;
    forgeJPEGSize(badJPEG, row.width, row.height);
    forgePNGSize(badPNG, row.width, row.height);
    std::vector<const std::string*> files{&badPNG};
    // 70000 does not fit in a JPEG's two size bytes, so that row tests the PNG alone.
    if (row.width <= 65535) files.push_back(&badJPEG);  // a JPEG cannot say more
    for (const std::string* bytes : files) {
      for (bool reduced : {false, true}) {
        SCOPED_TRACE(reduced ? "for a cell" : "in full");
        const std::string& expected = reduced ? row.reduced : row.full;
        LogCapture capture;
        AllocationProbe probe;
        EXPECT_EQ(decodeImage(*bytes, "forged",
                              reduced ? std::optional(PixelSize{150, 150}) : std::nullopt),
                  nullptr);
        const auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 1u);
        // The cell decode passes the size check and must then fail on the data, which no longer
        // matches the forged size.
        if (expected.empty()) {
          // Past the size check, the forged file fails on its data.
          EXPECT_FALSE(lines[0].starts_with("Image too large")) << lines[0];
        } else {
          // Under 1 MiB (1 << 20 bytes): the refusal came before any buffer sized by the forged
          // dimensions.
          EXPECT_LT(probe.largestRequest(), 1u << 20);
          EXPECT_EQ(lines[0], expected);
        }
      }
    }
  }
}

TEST(JPEGCodec, FilesThatWouldKeepTheDecoderBusyAreRefusedUpFront) {
  // A progressive file decodes through a buffer of the whole picture's coefficients, whatever
  // the size asked for: 14000x14000 at full chroma resolution needs about 1.1 GB of it.
  std::vector<std::uint8_t> rgb(16 * 16 * 3, 120);
  // Progressive at full chroma resolution is the case whose coefficient buffer the message prices
  // at 1121 MB once forged to 14000x14000.
  std::string progressive = writeJPEG(rgb, 16, 16, {.progressive = true, .fullChroma = true});
  ASSERT_NE(findBytes(progressive, {0xFF, 0xC2}), std::string::npos);
  forgeJPEGSize(progressive, 14000, 14000);
  // Every scan costs a pass over the picture: the last scan, repeated, makes a small file that
  // takes hundreds of them.
  std::string scans = writeJPEG(rgb, 16, 16, {.progressive = true});
  // rfind finds the last scan header; the copy runs from it up to, but not including, the two-byte
  // end marker.
  const std::size_t lastScan = scans.rfind(std::string("\xFF\xDA", 2));
  const std::string scan = scans.substr(lastScan, scans.size() - 2 - lastScan);
  // Each copy goes just before the end marker; the expected message counts 260 scans, so the
  // written file held 10 and 250 are added.
  for (int i = 0; i < 250; ++i) scans.insert(scans.size() - 2, scan);

  const std::pair<std::string*, std::string> table[] = {
      {&progressive,
       "Image too large: big.jpeg (14000x14000) is stored in several scans and needs 1121 MB to "
       "decode (at most 512 MB)"},
      {&scans, "JPEG decoding failed: big.jpeg: 260 scans, more than the 200 a picture may have"},
  };
  for (const auto& [bytes, line] : table) {
    SCOPED_TRACE(line);
    for (std::optional<PixelSize> target :
         {std::optional<PixelSize>(), std::optional(PixelSize{150, 150})}) {
      LogCapture capture;
      AllocationProbe probe;
      // Both files are refused whether or not a target is given, since a smaller output does not
      // shrink the coefficient buffer or the number of passes.
      EXPECT_EQ(decodeJPEG(*bytes, "big.jpeg", target), nullptr);
      EXPECT_EQ(capture.lines(), std::vector<std::string>{line});
      EXPECT_LT(probe.largestRequest(), 1u << 20);
    }
  }
  // The same kinds of file at an ordinary size decode.
  auto small = decodeJPEG(writeJPEG(rgb, 16, 16, {.progressive = true, .fullChroma = true}));
  ASSERT_NE(small, nullptr);
  EXPECT_TRUE(near(pixelAt(*small, 8, 8), RGBA{120, 120, 120, 255}, 3));
}

// Red, green and blue as inks, and a grey of black ink alone, in four quadrants.
TEST(JPEGCodec, CMYKPicturesComeBackInTheirColours) {
  const int w = 64, h = 64;
  struct Ink {
    int c, m, y, k;
    RGBA shown;
  };
  const Ink inks[4] = {{0, 255, 255, 0, {255, 0, 0, 255}},
                       {255, 0, 255, 0, {0, 255, 0, 255}},
                       {255, 255, 0, 0, {0, 0, 255, 255}},
                       {0, 0, 0, 128, {127, 127, 127, 255}}};
  auto cmyk = [&](bool inverted) {
    std::vector<std::uint8_t> px(std::size_t(w) * h * 4);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // The index is 2 for the lower half plus 1 for the right half: 0 top-left, 1 top-right, 2
        // bottom-left, 3 bottom-right.
        const Ink& ink = inks[(y >= h / 2) * 2 + (x >= w / 2)];
        std::uint8_t* p = &px[(std::size_t(y) * w + x) * 4];
        for (int i = 0; i < 4; ++i) {
          const int v = (&ink.c)[i];
          // Inverted means 255 - v, so full ink is stored as 0, as Adobe-marked files keep it.
          p[i] = std::uint8_t(inverted ? 255 - v : v);
        }
      }
    return px;
  };
  // Plain CMYK stores ink; with Adobe's marker (Photoshop, and always for YCCK) it is inverted.
  const std::pair<const char*, std::string> table[] = {
      {"plain CMYK", writeJPEG(cmyk(false), w, h, {.components = 4, .stored = JCS_CMYK})},
      {"Adobe CMYK",
       writeJPEG(cmyk(true), w, h, {.components = 4, .stored = JCS_CMYK, .adobeMarker = true})},
      {"YCCK",
       writeJPEG(cmyk(true), w, h, {.components = 4, .stored = JCS_YCCK, .adobeMarker = true})},
  };
  for (const auto& [what, bytes] : table) {
    SCOPED_TRACE(what);
    for (std::optional<PixelSize> target :
         {std::optional<PixelSize>(), std::optional(PixelSize{16, 16})}) {
      auto decoded = decodeImage(bytes, what, target);
      ASSERT_NE(decoded, nullptr);
      const int dw = decoded->pixelWidth(), dh = decoded->pixelHeight();
      // A 16x16 target makes 64x64 decode at 1/4, so dw is 16.
      EXPECT_EQ(dw, target ? 16 : 64);
      for (int q = 0; q < 4; ++q) {
        const RGBA got =
            pixelAt(*decoded, (q % 2) ? dw * 3 / 4 : dw / 4, (q / 2) ? dh * 3 / 4 : dh / 4);
        EXPECT_TRUE(near(got, inks[q].shown, 8))
            << "quadrant " << q << ": " << describe(got) << " for " << describe(inks[q].shown);
      }
    }
  }
}

TEST(JPEGCodec, ScaledDecodingTakesTheSmallestFactorThatCoversTheTarget) {
  const std::string photo = encodeJPEG(*smoothPattern(4000, 3000), 0.5);
  struct Row {
    PixelSize target;
    int width, height;
    ImageFit fit = ImageFit::Fill;
  };
  for (const Row& row : {
           // Scaling goes in eighths of 4000x3000; 500x375 is exactly 1/8, and a 150x150 cell is
           // covered by it too.
           Row{{500, 375}, 500, 375},      // 1/8 exactly
           Row{{150, 150}, 500, 375},      // a grid cell
           Row{{501, 375}, 1000, 750},     // 1/8 falls short: 1/4
           Row{{1200, 900}, 1500, 1125},   // 3/8
           Row{{3999, 10}, 4000, 3000},    // only the full size covers
           Row{{8000, 6000}, 4000, 3000},  // never enlarged
           Row{{0, 0}, 4000, 3000},        // no target
           // Fitted inside the target, the width decides: 1000x1000 shows it at 1000x750.
           Row{{1000, 1000}, 1000, 750, ImageFit::Fit},
           Row{{1000, 1000}, 1500, 1125, ImageFit::Fill},  // covering it needs 1333x1000
           Row{{1001, 5000}, 1500, 1125, ImageFit::Fit},
       }) {
    SCOPED_TRACE(std::to_string(row.target.width) + "x" + std::to_string(row.target.height) +
                 (row.fit == ImageFit::Fit ? " fit" : " fill"));
    AllocationProbe probe;
    auto decoded = decodeJPEG(photo, "photo", row.target, row.fit);
    // Nothing is held at a larger size than the result.
    EXPECT_LE(probe.largestRequest(), std::size_t(row.width) * row.height * 4);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(decoded->pixelWidth(), row.width);
    EXPECT_EQ(decoded->pixelHeight(), row.height);
  }
  // Scaled sizes round up (1000x750 at 1/8 is 125x94).
  auto odd = decodeJPEG(encodeJPEG(*smoothPattern(1000, 750), 0.5), "photo", PixelSize{100, 90});
  ASSERT_NE(odd, nullptr);
  EXPECT_EQ((PixelSize{odd->pixelWidth(), odd->pixelHeight()}), (PixelSize{125, 94}));
}

TEST(JPEGCodec, ScaledDecodingMeasuresTheTargetUpright) {
  // Stored 1600x1200, shown as 1200x1600: an upright 300x400 target needs 400x300 stored.
  auto sideways = Image::make(1600, 1200, std::vector<std::uint8_t>(1600 * 1200 * 4, 90), 1.0,
                              ImageOrientation::Right);
  // The upright target 300x400 is turned to 400x300 stored, which is 1/4 of 1600x1200.
  auto decoded = decodeJPEG(encodeJPEG(*sideways, 0.5), "photo", PixelSize{300, 400});
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(decoded->pixelWidth(), 400);
  EXPECT_EQ(decoded->pixelHeight(), 300);
  EXPECT_EQ(decoded->size(), (Size{300, 400}));
}

TEST(PNGCodec, RoundTripKeepsStraightAlphaExactly) {
  std::vector<std::uint8_t> px(7 * 5 * 4);
  // The uint8 cast wraps, so the bytes cycle through many values, alpha included.
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = std::uint8_t(i * 37 + 11);
  px[3] = 0, px[7] = 255, px[11] = 128;  // transparent, opaque and half alphas
  auto image = Image::make(7, 5, px);
  const std::string png = encodePNG(*image);
  ASSERT_FALSE(png.empty());
  auto decoded = decodeImage(png);
  ASSERT_NE(decoded, nullptr);
  ASSERT_EQ(decoded->pixelWidth(), 7);
  ASSERT_EQ(decoded->pixelHeight(), 5);
  // An exact match: any premultiplication of colour by alpha would change the colour of the half
  // and transparent pixels.
  EXPECT_EQ(std::vector<std::uint8_t>(decoded->pixels(), decoded->pixels() + px.size()), px);
}

TEST(PNGCodec, AnOrientedImageIsWrittenUpright) {
  // Left turns the stored 6x4 on its side; the PNG written should be the upright 4x6, with no
  // orientation left.
  auto image = quadrants(6, 4, 1.0, ImageOrientation::Left);
  auto decoded = decodePNG(encodePNG(*image));
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(decoded->orientation(), ImageOrientation::Up);
  auto expected = image->uprightCopy();
  ASSERT_EQ(decoded->pixelWidth(), 4);
  EXPECT_EQ(meanDifference(*decoded, *expected), 0.0);
}

TEST(ImageCodec, ImageFromFileReadsAndNamesTheFileItCannotShow) {
  testsupport::TempDir dir;
  ASSERT_TRUE(writeFileAtomically(dir.file("a.jpeg"), encodeJPEG(*quadrants(8, 8), 1.0)));
  auto image = imageFromFile(dir.file("a.jpeg"));
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->pixelWidth(), 8);

  const std::string jpeg = encodeJPEG(*smoothPattern(64, 64), 0.9);
  ASSERT_TRUE(writeFileAtomically(dir.file("cut.jpeg"), jpeg.substr(0, jpeg.size() / 2)));
  ASSERT_TRUE(writeFileAtomically(dir.file("notes.jpeg"), "shopping list"));
  std::string big = encodePNG(*smoothPattern(16, 16));
  forgePNGSize(big, 60000, 60000);
  // PNG bytes under a .jpeg name: the log prefix shows that the format is judged by content and
  // that the size check runs even for a 150x150 target.
  ASSERT_TRUE(writeFileAtomically(dir.file("big.jpeg"), big));
  const std::pair<const char*, const char*> table[] = {
      {"missing.jpeg", "Cannot read image file: "},
      {"cut.jpeg", "JPEG decoding failed: "},
      {"notes.jpeg", "Image data not recognised: "},
      {"big.jpeg", "Image too large: "},
  };
  for (const auto& [file, prefix] : table) {
    SCOPED_TRACE(file);
    LogCapture capture;
    EXPECT_EQ(imageFromFile(dir.file(file), PixelSize{150, 150}), nullptr);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    // Each line must begin with its prefix followed by the full path asked for.
    EXPECT_TRUE(lines[0].starts_with(prefix + dir.file(file))) << lines[0];
  }

  // Named like a picture but no file (a named pipe would hold the reader in open()): refused
  // at once, and the log line names it.
  const auto odd = testsupport::makeOddFiles(dir.path(), "x.jpeg.thumb");
  for (const auto& f : odd) {
    SCOPED_TRACE(f.kind);
    LogCapture capture;
    ASSERT_TRUE(testsupport::finishesWithin(
        10, [&] { EXPECT_EQ(imageFromFile(f.path), nullptr); }, odd));
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_NE(capture.lines()[0].find(f.path), std::string::npos) << capture.lines()[0];
  }
}

TEST(PNGCodec, ALargePictureIsReducedForACellWithoutEverBeingHeldWhole) {
  // 8000x8000 (256 MB as RGBA): a red and a blue square on white.
  const int side = 8000;
  // One RGB row of `side` pixels, white except [from, to) in `colour`; band(0, 0, {}) is plain
  // white.
  auto band = [&](int from, int to, RGBA colour) {
    std::vector<std::uint8_t> row(std::size_t(side) * 3, 255);
    for (int x = from; x < to; ++x)
      row[std::size_t(x) * 3] = std::uint8_t(colour.r),
                           row[std::size_t(x) * 3 + 1] = std::uint8_t(colour.g),
                           row[std::size_t(x) * 3 + 2] = std::uint8_t(colour.b);
    return row;
  };
  const auto white = band(0, 0, {}), red = band(1000, 3000, {255, 0, 0, 255}),
             blue = band(6000, 7000, {0, 0, 255, 255});
  // Rows are produced as they are written, so the 8000x8000 picture exists only as a compressed
  // string.
  const std::string png = writePNG(side, side, false, false, [&](int y, std::uint8_t* row) {
    const auto& source = y >= 1000 && y < 3000 ? red : y >= 6000 && y < 7000 ? blue : white;
    std::memcpy(row, source.data(), source.size());
  });
  ASSERT_FALSE(png.empty());
  AllocationProbe probe;
  auto cell = decodePNG(png, "big.png", PixelSize{150, 150});
  // Under 1 MiB, while the picture in full would take 256 MB: the reduction must work a band of
  // rows at a time.
  EXPECT_LT(probe.largestRequest(), 1u << 20);
  ASSERT_NE(cell, nullptr);
  // 8000 / 150 is 53.33, hence squares of 53 or 54 pixels. Cell 37 covers about 1973..2027 on both
  // axes, inside the red square; cell 121 covers about 6453..6507, inside the blue one.
  ASSERT_EQ((PixelSize{cell->pixelWidth(), cell->pixelHeight()}), (PixelSize{150, 150}));
  // Each output pixel is a 53 or 54 pixel square of the picture.
  const std::pair<int, RGBA> table[] = {{37, {255, 0, 0, 255}},
                                        {121, {0, 0, 255, 255}},
                                        {5, {255, 255, 255, 255}},
                                        {90, {255, 255, 255, 255}}};
  for (const auto& [at, colour] : table)
    EXPECT_TRUE(near(pixelAt(*cell, at, at), colour, 0))
        << at << ": " << describe(pixelAt(*cell, at, at));
  // Half a red square's edge: the cell straddling x = 3000 mixes red and white.
  const RGBA edge = pixelAt(*cell, 56, 37);
  // Cell 56 spans x 2987..3040 across the red square's right edge; red and white both have r = 255
  // but differ in green, so green must lie strictly between.
  EXPECT_EQ(edge.r, 255);
  EXPECT_GT(edge.g, 0);
  EXPECT_LT(edge.g, 255);
}

// The reduced picture is the full one averaged over k x k squares, colour weighted by alpha, in
// whichever order the rows come (an interlaced file sends them in seven passes).
TEST(PNGCodec, ReducedDecodingAveragesTheFullPicture) {
  const int w = 300, h = 200;
  auto makeRow = [&](int y, std::uint8_t* row) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = row + x * 4;  // RGBA
      p[0] = std::uint8_t(x * 255 / w), p[1] = std::uint8_t(y * 255 / h);
      p[2] = std::uint8_t((x * 7 + y * 13) % 256);
      // Opaque on the left, fading, then a transparent strip whose colour must not show.
      p[3] = x < 100 ? 255 : x < 250 ? std::uint8_t(255 - (x - 100)) : 0;
      // These pixels are fully transparent white; weighting by alpha keeps that white out of any
      // average.
      if (x >= 250) p[0] = p[1] = p[2] = 255;
    }
  };
  struct Row {
    PixelSize target;
    ImageFit fit;
    int k;
  };
  // The interlaced file delivers rows over seven passes, checking that the averages do not depend
  // on row order.
  for (bool interlaced : {false, true}) {
    const std::string png = writePNG(w, h, true, interlaced, makeRow);
    ASSERT_FALSE(png.empty());
    auto full = decodePNG(png);
    ASSERT_NE(full, nullptr);
    // k = 4 is the largest whole divisor that still covers 50x50 (300x200 becomes 75x50); k = 2
    // fits 150x150 (150x100).
    for (const Row& row : {Row{{50, 50}, ImageFit::Fill, 4}, Row{{150, 150}, ImageFit::Fit, 2}}) {
      SCOPED_TRACE(std::string(interlaced ? "interlaced, " : "") + "k = " + std::to_string(row.k));
      auto reduced = decodePNG(png, "p.png", row.target, row.fit);
      ASSERT_NE(reduced, nullptr);
      ASSERT_EQ(reduced->pixelWidth(), w / row.k);
      ASSERT_EQ(reduced->pixelHeight(), h / row.k);
      int worst = 0;
      for (int cy = 0; cy < h / row.k; ++cy)
        for (int cx = 0; cx < w / row.k; ++cx) {
          double sum[4] = {0, 0, 0, 0};
          for (int y = cy * row.k; y < (cy + 1) * row.k; ++y)
            for (int x = cx * row.k; x < (cx + 1) * row.k; ++x) {
              const RGBA p = pixelAt(*full, x, y);
              // Colour sums are weighted by alpha, and the alpha sum is kept alone to divide them
              // by.
              sum[0] += p.r * p.a, sum[1] += p.g * p.a, sum[2] += p.b * p.a, sum[3] += p.a;
            }
          const RGBA got = pixelAt(*reduced, cx, cy);
          // Colour is the alpha-weighted mean, 0 where the square is wholly transparent; alpha is
          // the plain mean over k * k pixels.
          const int expected[4] = {sum[3] > 0 ? int(std::lround(sum[0] / sum[3])) : 0,
                                   sum[3] > 0 ? int(std::lround(sum[1] / sum[3])) : 0,
                                   sum[3] > 0 ? int(std::lround(sum[2] / sum[3])) : 0,
                                   int(std::lround(sum[3] / (row.k * row.k)))};
          const int actual[4] = {got.r, got.g, got.b, got.a};
          for (int c = 0; c < 4; ++c) worst = std::max(worst, std::abs(actual[c] - expected[c]));
        }
      // Rounding may differ by at most one step in any channel.
      EXPECT_LE(worst, 1);
    }
  }
}
