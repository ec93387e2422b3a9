#include "platform/av/reading/movie_asset.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/base/files.h"
#include "platform/base/log.h"
#include "test_support.h"

namespace {

using platform::ImagePtr;
using platform::MediaTime;
using platform::MovieAsset;

struct Rgb {
  int r, g, b;
};

// The colour at a spot, averaged over a 5x5 block to ride over compression noise.
Rgb colourAt(const platform::Image& image, int x, int y) {
  int r = 0, g = 0, b = 0, n = 0;
  for (int dy = -2; dy <= 2; ++dy)
    for (int dx = -2; dx <= 2; ++dx) {
      const std::uint8_t* p = image.row(y + dy) + (x + dx) * 4;
      r += p[0], g += p[1], b += p[2], ++n;
    }
  return {r / n, g / n, b / n};
}

enum class Colour { Red, Blue, Black, White, Other };

Colour classify(Rgb c) {
  auto high = [](int v) { return v > 180; };
  auto low = [](int v) { return v < 70; };
  if (high(c.r) && low(c.g) && low(c.b)) return Colour::Red;
  if (low(c.r) && low(c.g) && high(c.b)) return Colour::Blue;
  if (low(c.r) && low(c.g) && low(c.b)) return Colour::Black;
  if (high(c.r) && high(c.g) && high(c.b)) return Colour::White;
  return Colour::Other;
}

// Colours at the centres of the four quadrants: top-left, top-right, bottom-left, bottom-right.
std::vector<Colour> quadrants(const platform::Image& image) {
  const int w = image.pixelWidth(), h = image.pixelHeight();
  return {classify(colourAt(image, w / 4, h / 4)), classify(colourAt(image, 3 * w / 4, h / 4)),
          classify(colourAt(image, w / 4, 3 * h / 4)),
          classify(colourAt(image, 3 * w / 4, 3 * h / 4))};
}

bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// What happens to the n-th video packet on its way into the copy.
enum class PacketFate { Kept, Dropped, KeptAsKey };
using PacketRule = std::function<PacketFate(int index, bool key)>;

// Copies a movie's video track into a QuickTime file whose track carries the display matrix
// (a b; c d), as a phone writes it for a movie recorded turned; `rule` may leave packets out or
// mark them as key frames (as a cut or damaged movie has them).
bool remuxWithMatrix(const std::string& in, const std::string& out, int a, int b, int c, int d,
                     const PacketRule& rule = {}) {
  AVFormatContext* input = nullptr;
  if (avformat_open_input(&input, in.c_str(), nullptr, nullptr) < 0) return false;
  bool ok = avformat_find_stream_info(input, nullptr) >= 0;
  AVFormatContext* output = nullptr;
  ok = ok && avformat_alloc_output_context2(&output, nullptr, "mov", out.c_str()) >= 0;
  AVStream* stream = ok ? avformat_new_stream(output, nullptr) : nullptr;
  ok = ok && stream && avcodec_parameters_copy(stream->codecpar, input->streams[0]->codecpar) >= 0;
  if (ok) {
    stream->codecpar->codec_tag = 0;
    stream->time_base = input->streams[0]->time_base;
    auto* matrix = reinterpret_cast<int32_t*>(
        av_stream_new_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t)));
    const int32_t values[9] = {a << 16, b << 16, 0, c << 16, d << 16, 0, 0, 0, 1 << 30};
    ok = matrix != nullptr;
    if (ok) std::memcpy(matrix, values, sizeof values);
  }
  ok = ok && avio_open(&output->pb, out.c_str(), AVIO_FLAG_WRITE) >= 0;
  ok = ok && avformat_write_header(output, nullptr) >= 0;
  AVPacket* packet = av_packet_alloc();
  for (int index = 0; ok && av_read_frame(input, packet) >= 0;) {
    if (packet->stream_index == 0) {
      const PacketFate fate =
          rule ? rule(index++, packet->flags & AV_PKT_FLAG_KEY) : PacketFate::Kept;
      if (fate == PacketFate::Dropped) {
        av_packet_unref(packet);
        continue;
      }
      if (fate == PacketFate::KeptAsKey) packet->flags |= AV_PKT_FLAG_KEY;
      av_packet_rescale_ts(packet, input->streams[0]->time_base, stream->time_base);
      packet->stream_index = 0;
      ok = av_interleaved_write_frame(output, packet) >= 0;
    }
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  ok = ok && av_write_trailer(output) >= 0;
  if (output) {
    if (output->pb) avio_closep(&output->pb);
    avformat_free_context(output);
  }
  avformat_close_input(&input);
  return ok;
}

// Movies made once for the whole suite: 320x240 at 30 frames a second for 2 s, blue with a red
// top-left quadrant and a bottom-right quadrant that is black for the first second and white
// for the second.
class MovieAssetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    const std::string source =
        "color=c=blue:s=320x240:r=30:d=2,"
        "drawbox=x=0:y=0:w=160:h=120:color=red:t=fill,"
        "drawbox=x=160:y=120:w=160:h=120:color=black:t=fill,"
        "drawbox=x=160:y=120:w=160:h=120:color=white:t=fill:enable='gte(t,1)'";
    made_ = run("ffmpeg -nostdin -y -f lavfi -i \"" + source +
                "\" -c:v libx264 -pix_fmt yuv420p -g 15 -f mov " + file("plain.m4v"));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(made_) << "ffmpeg could not make the test movie"; }
  static std::string file(const std::string& name) { return dir_->file(name); }

  static testsupport::TempDir* dir_;
  static bool made_;
};

testsupport::TempDir* MovieAssetTest::dir_ = nullptr;
bool MovieAssetTest::made_ = false;

TEST_F(MovieAssetTest, ReadsDurationSizeAndTheFrameShownAtAGivenTime) {
  auto opened = MovieAsset::open(file("plain.m4v"));
  ASSERT_TRUE(opened) << opened.error().message;
  std::unique_ptr<MovieAsset>& movie = *opened;
  EXPECT_NEAR(movie->duration().seconds(), 2.0, 0.05);
  EXPECT_EQ(movie->naturalSize(), (platform::Size{320, 240}));
  EXPECT_TRUE(movie->preferredTransform().isIdentity());

  struct Case {
    double seconds;
    Colour bottomRight;
  } cases[] = {{0.0, Colour::Black},
               {0.5, Colour::Black},
               {1.5, Colour::White},
               {0.2, Colour::Black},
               {1.97, Colour::White},
               {99, Colour::White},
               // between frames: the one that started before is on screen
               {0.99, Colour::Black},
               {1.01, Colour::White}};
  for (const Case& c : cases) {  // also out of order: each call seeks anew
    auto taken = movie->copyImageAtTime(MediaTime::makeWithSeconds(c.seconds));
    ASSERT_TRUE(taken) << c.seconds << ": " << taken.error().message;
    ImagePtr frame = *taken;
    EXPECT_EQ(frame->pixelWidth(), 320);
    EXPECT_EQ(frame->pixelHeight(), 240);
    EXPECT_EQ(frame->scale(), 1.0);
    EXPECT_EQ(quadrants(*frame),
              (std::vector<Colour>{Colour::Red, Colour::Blue, Colour::Blue, c.bottomRight}))
        << c.seconds;
  }
  EXPECT_FALSE(movie->copyImageAtTime(MediaTime::invalid()));
}

TEST_F(MovieAssetTest, TheDisplayMatrixStandsTheFrameUpright) {
  // Matrix (a b; c d) maps a stored position (x, y) to (a*x + c*y, b*x + d*y), y downwards.
  struct Case {
    const char* name;
    int a, b, c, d;
    int width, height;
    std::vector<Colour> quadrants;  // top-left, top-right, bottom-left, bottom-right at 0.5 s
  } cases[] = {
      // A phone held upright: turned a quarter clockwise for display.
      {"clockwise",
       0,
       1,
       -1,
       0,
       240,
       320,
       {Colour::Blue, Colour::Red, Colour::Black, Colour::Blue}},
      {"counter-clockwise",
       0,
       -1,
       1,
       0,
       240,
       320,
       {Colour::Blue, Colour::Black, Colour::Red, Colour::Blue}},
      {"half turn",
       -1,
       0,
       0,
       -1,
       320,
       240,
       {Colour::Black, Colour::Blue, Colour::Blue, Colour::Red}},
      {"mirrored", -1, 0, 0, 1, 320, 240, {Colour::Blue, Colour::Red, Colour::Black, Colour::Blue}},
  };
  for (const Case& c : cases) {
    const std::string path = file(std::string(c.name) + ".m4v");
    ASSERT_TRUE(remuxWithMatrix(file("plain.m4v"), path, c.a, c.b, c.c, c.d)) << c.name;
    ImagePtr frame = platform::copyMovieFrame(path, MediaTime::make(1, 2)).valueOr(nullptr);
    ASSERT_TRUE(frame) << c.name;
    EXPECT_EQ(frame->pixelWidth(), c.width) << c.name;
    EXPECT_EQ(frame->pixelHeight(), c.height) << c.name;
    EXPECT_EQ(quadrants(*frame), c.quadrants) << c.name;
  }
}

// The same as FFmpeg's own player shows it, for a movie tagged by FFmpeg's command line.
TEST_F(MovieAssetTest, AMovieTaggedWithAQuarterTurnMatchesFFmpegsUprightFrame) {
  const std::string tagged = file("tagged90.m4v");
  ASSERT_TRUE(run("ffmpeg -nostdin -y -i " + file("plain.m4v") +
                  " -c copy -metadata:s:v:0 rotate=90 -f mov " + tagged));
  const std::string raw = file("reference.rgba");
  ASSERT_TRUE(run("ffmpeg -nostdin -y -i " + tagged + " -ss 0.5 -frames:v 1 -f rawvideo " +
                  "-pix_fmt rgba " + raw));
  auto read = platform::readFile(raw);
  ASSERT_TRUE(read);
  const std::string& reference = *read;

  auto opened = MovieAsset::open(tagged);
  ASSERT_TRUE(opened);
  std::unique_ptr<MovieAsset>& movie = *opened;
  EXPECT_FALSE(movie->preferredTransform().isIdentity());
  ImagePtr frame = movie->copyImageAtTime(MediaTime::make(1, 2)).valueOr(nullptr);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->pixelWidth(), 240);
  EXPECT_EQ(frame->pixelHeight(), 320);
  ASSERT_EQ(reference.size(), 240u * 320u * 4u);
  auto expected = platform::Image::make(
      240, 320, std::vector<std::uint8_t>(reference.begin(), reference.end()));
  ASSERT_TRUE(expected);
  EXPECT_EQ(quadrants(*frame), quadrants(*expected));
}

// Frames whose rows are no multiple of FFmpeg's alignment come out whole: a phone's recording
// sizes, and a turned phone movie (stored 568x320, ffprobe's rotation -90).
TEST_F(MovieAssetTest, PhoneSizedFramesComeOutWholeAndUpright) {
  const struct {
    int width, height;
    bool turned;
    int uprightWidth, uprightHeight;
    std::vector<Colour> quadrants;
  } cases[] = {
      {828, 1792, false, 828, 1792, {Colour::Red, Colour::Blue, Colour::Blue, Colour::Blue}},
      {1080, 1920, false, 1080, 1920, {Colour::Red, Colour::Blue, Colour::Blue, Colour::Blue}},
      {750, 1334, false, 750, 1334, {Colour::Red, Colour::Blue, Colour::Blue, Colour::Blue}},
      {568, 320, true, 320, 568, {Colour::Blue, Colour::Red, Colour::Blue, Colour::Blue}},
  };
  for (const auto& c : cases) {
    const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
    SCOPED_TRACE(size);
    std::string movie = file("phone-" + size + ".m4v");
    ASSERT_TRUE(run("ffmpeg -nostdin -y -f lavfi -i \"color=c=blue:s=" + size +
                    ":r=30:d=0.1,drawbox=x=0:y=0:w=" + std::to_string(c.width / 2) +
                    ":h=" + std::to_string(c.height / 2) +
                    ":color=red:t=fill\" -frames:v 2 -c:v libx264 -pix_fmt yuv420p -f mov " +
                    movie));
    if (c.turned) {
      const std::string turned = file("phone-" + size + "-turned.m4v");
      ASSERT_TRUE(run("ffmpeg -nostdin -y -i " + movie +
                      " -c copy -metadata:s:v:0 rotate=270 -f mov " + turned));
      movie = turned;
    }
    auto taken = platform::copyMovieFrame(movie, MediaTime::zero());
    ASSERT_TRUE(taken) << taken.error().message;
    ImagePtr frame = *taken;
    EXPECT_EQ(frame->pixelWidth(), c.uprightWidth);
    EXPECT_EQ(frame->pixelHeight(), c.uprightHeight);
    EXPECT_EQ(quadrants(*frame), c.quadrants);
    // The last row too: a row copied with the wrong stride would leave it short or shifted.
    EXPECT_EQ(classify(colourAt(*frame, c.uprightWidth - 3, c.uprightHeight - 3)), Colour::Blue);
  }
}

TEST_F(MovieAssetTest, WhatIsNoMovieGivesNothingAndALogLine) {
  auto read = platform::readFile(file("plain.m4v"));
  ASSERT_TRUE(read);
  const std::string& movieBytes = *read;
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty.m4v", ""},
      {"garbage.m4v", std::string(4096, '\x5a')},
      {"truncated.m4v", movieBytes.substr(0, movieBytes.size() / 2)},
      {"picture.m4v", "\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00"},
  };
  for (const Case& c : cases) {
    testsupport::writeBytes(file(c.name), c.bytes);
    platform::LogCapture log;
    auto opened = MovieAsset::open(file(c.name));
    EXPECT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().domain, "movie") << c.name;
    EXPECT_FALSE(opened.error().message.empty()) << c.name;
    EXPECT_FALSE(platform::copyMovieFrame(file(c.name), MediaTime::make(1, 2))) << c.name;
    EXPECT_FALSE(log.lines().empty()) << c.name;
  }
  EXPECT_FALSE(MovieAsset::open(file("missing.m4v")));
  EXPECT_FALSE(MovieAsset::open(dir_->path()));
  EXPECT_FALSE(MovieAsset::open("http://localhost:1/x.m4v"));
}

// The fuzzer's finding: 4,776 bytes whose fragment claims 83,886,080 samples, for which FFmpeg's
// reader made room (2.85 GB) before reading any. It is refused by its tables, named in the log,
// and the process does not grow on the way.
TEST_F(MovieAssetTest, AMovieWhoseTablesClaimMoreSamplesThanItsBytesIsRefusedCheaply) {
  const std::string finding = std::string(UMBRIX_READING_TEST_DATA) + "/oom-movie-4776b.m4v";
  ASSERT_TRUE(std::filesystem::is_regular_file(finding));
  auto peakKilobytes = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
  };
  const long before = peakKilobytes();
  platform::LogCapture log;
  auto opened = MovieAsset::open(finding);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().domain, "movie");
  EXPECT_NE(opened.error().message.find("claim 83886080 samples"), std::string::npos)
      << opened.error().message;
  EXPECT_TRUE(log.contains("cannot read movie " + finding));
  EXPECT_FALSE(platform::copyMovieFrame(finding, MediaTime::make(1, 2)));
  EXPECT_LT(peakKilobytes() - before, 64 * 1024) << "kilobytes more at the peak";
}

// A named pipe (or socket, or folder) named like a movie would hold FFmpeg in open(): it is
// refused at once, by name. A movie reached through a link still opens.
TEST_F(MovieAssetTest, NothingButARegularFileReachesTheReader) {
  testsupport::TempDir odd;
  const auto files = testsupport::makeOddFiles(odd.path(), "x.m4v");
  for (const auto& f : files) {
    SCOPED_TRACE(f.kind);
    platform::LogCapture log;
    std::string error;
    ASSERT_TRUE(testsupport::finishesWithin(
        10,
        [&] {
          auto opened = MovieAsset::open(f.path);
          EXPECT_FALSE(opened);
          error = opened.error().message;
          EXPECT_FALSE(platform::copyMovieFrame(f.path, MediaTime::make(1, 2)));
        },
        files));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    EXPECT_TRUE(log.contains("cannot read movie " + f.path)) << f.path;
  }
  std::filesystem::create_symlink(file("plain.m4v"), odd.file("link.m4v"));
  EXPECT_TRUE(platform::copyMovieFrame(odd.file("link.m4v"), MediaTime::make(1, 2)));
}

TEST_F(MovieAssetTest, AMovieWithoutAVideoTrackGivesNothing) {
  const std::string sound = file("sound.m4v");
  ASSERT_TRUE(
      run("ffmpeg -nostdin -y -f lavfi -i sine=frequency=440:duration=1 -c:a aac -f mov " + sound));
  auto opened = MovieAsset::open(sound);
  EXPECT_FALSE(opened);
  const std::string& error = opened.error().message;
  EXPECT_NE(error.find("video"), std::string::npos) << error;
}

// A movie whose first packets do not decode (it was cut, or begins with frames that depend on
// a missing key frame) and whose index takes every packet for a key frame: the reader's seek
// then lands on a frame the decoder cannot start from. The frame asked for comes from the first
// packet on instead; a movie with no decodable frame at all says so.
TEST_F(MovieAssetTest, AFrameIsTakenFromTheFirstDecodableOneWhenTheSeekLandsOnNone) {
  // The test movie has a key frame every 15 frames (0, 0.5, 1 and 1.5 s).
  const std::string cut = file("cut.m4v"), noKey = file("nokey.m4v");
  ASSERT_TRUE(remuxWithMatrix(file("plain.m4v"), cut, 1, 0, 0, 1, [](int index, bool key) {
    if (key && (index == 0 || index == 45)) return PacketFate::Dropped;
    return PacketFate::KeptAsKey;
  }));
  ASSERT_TRUE(remuxWithMatrix(file("plain.m4v"), noKey, 1, 0, 0, 1, [](int, bool key) {
    return key ? PacketFate::Dropped : PacketFate::KeptAsKey;
  }));

  struct Case {
    double seconds;
    Colour bottomRight;
  } cases[] = {
      {0.0, Colour::Black},  // before the first decodable frame (0.5 s): that one
      {0.2, Colour::Black},  //
      {0.7, Colour::Black},  // decodable from the key frame at 0.5 s
      {1.2, Colour::White},  //
      {1.8, Colour::White},  // after the missing key frame at 1.5 s
      {99, Colour::White},   // past the end
  };
  auto opened = MovieAsset::open(cut);
  ASSERT_TRUE(opened);
  std::unique_ptr<MovieAsset>& movie = *opened;
  for (const Case& c : cases) {
    auto taken = movie->copyImageAtTime(MediaTime::makeWithSeconds(c.seconds));
    ASSERT_TRUE(taken) << c.seconds << ": " << taken.error().message;
    ImagePtr frame = *taken;
    EXPECT_EQ(frame->pixelWidth(), 320);
    EXPECT_EQ(quadrants(*frame)[3], c.bottomRight) << c.seconds;
  }

  // No frame to show: not one that decodes, or (a recording stopped before its first picture
  // came) none at all. Each says which.
  const std::string empty = file("empty.m4v");
  ASSERT_TRUE(
      run("ffmpeg -nostdin -y -f lavfi -i sine=d=1 -f lavfi -i color=s=320x240:d=1 "
          "-map 1:v -map 0:a -c:v libx264 -frames:v 0 -c:a aac "
          "-movflags frag_keyframe+empty_moov+default_base_moof -f mov " +
          empty));
  const struct {
    std::string path;
    const char* why;
  } nothing[] = {{noKey, "none of its frames can be decoded"},
                 {empty, "the movie holds no picture: its video track is empty"}};
  for (const auto& n : nothing) {
    platform::LogCapture log;
    auto taken = platform::copyMovieFrame(n.path, MediaTime::make(1, 2));
    EXPECT_FALSE(taken);
    EXPECT_EQ(taken.error().message, n.why) << n.path;
    EXPECT_TRUE(log.contains("cannot take a frame at")) << n.path;
  }
}

}  // namespace
