// Left-over temporary movies at launch: real fragmented movies made with FFmpeg, cut the way a
// crash cuts them, recovered into a temporary home, media library and photo library.
#include "camera/recording_recovery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/hk_file_utility.h"
#include "media/media_path_registry.h"
#include "movie_probe.h"
#include "platform/base/file_lock.h"
#include "platform/base/files.h"
#include "platform/base/log.h"
#include "platform/base/paths.h"
#include "platform/base/run_loop.h"
#include "platform/base/user_defaults.h"
#include "platform/image/image_codec.h"
#include "platform/photos/photo_library.h"
#include "test_support.h"

using namespace umbrix;

namespace {

namespace fs = std::filesystem;
using recording::RecoveredRecording;

std::string bytesOf(const std::string& path) {
  return platform::readFile(path).valueOr(std::string());
}

void setModificationTime(const std::string& path, double seconds) {
  const long long whole = static_cast<long long>(seconds);
  const struct timespec times[2] = {
      {whole, static_cast<long>((seconds - whole) * 1e9)},
      {whole, static_cast<long>((seconds - whole) * 1e9)},
  };
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

struct Registry : MediaPathRegistry {
  void addPathToAssetPaths(const std::string& path) override {
    std::lock_guard lock(mutex);
    paths.push_back(path);
  }
  std::mutex mutex;
  std::vector<std::string> paths;
};

class RecordingRecoveryTest : public testsupport::MainLoopTest {
 protected:
  // Three seconds of picture and sound in one-second fragments, as the movie writer writes
  // them; made once.
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    const std::string command =
        "ffmpeg -nostdin -y -v error -f lavfi -i testsrc=size=160x120:rate=30:duration=3 "
        "-f lavfi -i sine=frequency=440:duration=3 -c:v libx264 -g 30 -pix_fmt yuv420p "
        "-c:a aac -shortest -movflags frag_keyframe+empty_moov+default_base_moof "
        "-frag_duration 1000000 -f mov '" +
        dir_->file("movie.m4v") + "' >/dev/null 2>&1";
    made_ = std::system(command.c_str()) == 0;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  RecordingRecoveryTest() {
    platform::PhotoLibrary::resetSharedLibrary(pictures_.path());
    platform::PhotoLibrary::sharedPhotoLibrary().setAccessPrompt(
        platform::PhotoLibrary::fixedAccessAnswer(true));
    MediaPathRegistry::setShared(&registry_);
    fs::create_directories(documents());
  }
  ~RecordingRecoveryTest() override {
    platform::PhotoLibrary::resetSharedLibrary("");
    MediaPathRegistry::setShared(nullptr);
  }
  void SetUp() override { ASSERT_TRUE(made_) << "ffmpeg could not make the test movie"; }

  static std::string movie() { return bytesOf(dir_->file("movie.m4v")); }
  std::string documents() const { return platform::Paths::documentsDirectory(); }
  std::string library() const { return HKFileUtility::getLocalLibraryPath() + "/"; }
  std::string leftOver(const std::string& name, const std::string& bytes, double modified) {
    const std::string path = documents() + "/" + name;
    testsupport::writeBytes(path, bytes);
    setModificationTime(path, modified);
    return path;
  }

  std::vector<RecoveredRecording> recover() {
    std::optional<std::vector<RecoveredRecording>> outcomes;
    recording::recoverLeftOverRecordings(
        [&](const std::vector<RecoveredRecording>& done) { outcomes = done; });
    EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return outcomes.has_value(); }, 60));
    return outcomes.value_or(std::vector<RecoveredRecording>{});
  }
  std::optional<RecoveredRecording> outcomeFor(const std::vector<RecoveredRecording>& outcomes,
                                               const std::string& path) {
    for (const auto& outcome : outcomes)
      if (outcome.movie == path) return outcome;
    return std::nullopt;
  }

  static testsupport::TempDir* dir_;
  static bool made_;
  testsupport::TempDir pictures_;
  Registry registry_;
};

testsupport::TempDir* RecordingRecoveryTest::dir_ = nullptr;
bool RecordingRecoveryTest::made_ = false;

// Each kind of left-over movie and what becomes of it. A movie that plays is filed under the
// time it was last written, with its thumbnail, mirrored and recorded, and removed; one cut in
// the middle of a fragment is filed without the broken fragment, so that it decodes cleanly.
TEST_F(RecordingRecoveryTest, MoviesThatPlayAreFiledUnderTheirOwnTimeAndMirrored) {
  const std::string whole = movie();
  const struct {
    const char* name;
    std::string bytes;
    double modified;
    const char* fileName;
    double seconds;
  } cases[] = {
      {"Movie-aaaaaa.m4v", whole, 1700000100.25, "1700000100.250000.m4v", 3.0},
      // Killed while the third fragment was being written: the two before it remain.
      {"Movie-bbbbbb.m4v", whole.substr(0, whole.size() * 4 / 5), 1700000200.5,
       "1700000200.500000.m4v", 2.0},
      // The one name that earlier versions used for every recording.
      {"Movie.m4v", whole, 1700000300, "1700000300.000000.m4v", 3.0},
  };
  for (const auto& c : cases) leftOver(c.name, c.bytes, c.modified);

  const auto outcomes = recover();
  EXPECT_EQ(outcomes.size(), std::size(cases));
  std::vector<std::string> filed;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = documents() + "/" + c.name;
    const auto outcome = outcomeFor(outcomes, path);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->fileName, c.fileName);
    EXPECT_FALSE(outcome->error) << *outcome->error;
    EXPECT_FALSE(fs::exists(path));
    const std::string medium = library() + c.fileName;
    filed.push_back(medium);
    EXPECT_EQ(testsupport::decodeComplaints(medium, "warning"), "");
    const auto probe = testsupport::probeMovie(medium);
    EXPECT_NEAR(testsupport::numberField(probe["format"], "duration"), c.seconds, 0.2);
    EXPECT_NE(platform::imageFromFile(medium + ".thumb"), nullptr);
    const auto identifier = platform::UserDefaults::standard().stringForKey(c.fileName);
    ASSERT_TRUE(identifier);
    const auto assets =
        platform::PhotoLibrary::sharedPhotoLibrary().fetchAssetsWithLocalIdentifiers({*identifier});
    ASSERT_EQ(assets.size(), 1u);
    EXPECT_EQ(bytesOf(assets[0].path), bytesOf(medium));
  }
  std::sort(filed.begin(), filed.end());
  std::sort(registry_.paths.begin(), registry_.paths.end());
  EXPECT_EQ(registry_.paths, filed);

  // Filed once: the next launch finds nothing.
  EXPECT_TRUE(recover().empty());
  EXPECT_EQ(registry_.paths.size(), std::size(cases));
}

// What cannot be played is moved aside byte for byte, never deleted, and never filed; an empty
// file (a recording that wrote nothing) goes; what is not a temporary movie, or is one still
// being recorded by a live process, is left alone.
TEST_F(RecordingRecoveryTest, WhatCannotBePlayedIsMovedAsideAndTheRestLeftAlone) {
  const std::string whole = movie();
  const std::string headerOnly = whole.substr(0, 1000);  // killed before the first fragment
  const std::string recovered = documents() + "/Recovered/";
  fs::create_directories(recovered);
  testsupport::writeBytes(recovered + "Movie-dddddd.m4v", "moved aside by an earlier launch");
  const std::string inUse = leftOver("Movie-eeeeee.m4v", whole, 1700000500);
  const auto recorder = platform::LockedFile::tryLockExisting(inUse);
  ASSERT_TRUE(recorder);

  const struct {
    const char* name;
    std::string bytes;
    const char* movedTo;  // in Documents/Recovered; null when it stays or goes
    bool stays;
  } cases[] = {
      {"Movie-cccccc.m4v", headerOnly, "Movie-cccccc.m4v", false},
      {"Movie-dddddd.m4v", "not a movie at all", "Movie-dddddd 2.m4v", false},
      {"Movie-ffffff.m4v", "", nullptr, false},
      {"Movie-eeeeee.m4v", whole, nullptr, true},
      {"Movies.m4v", whole, nullptr, true},
      {"Movie-gggggg.mov", whole, nullptr, true},
  };
  for (const auto& c : cases)
    if (c.name != std::string("Movie-eeeeee.m4v")) leftOver(c.name, c.bytes, 1700000400);

  platform::LogCapture log;
  const auto outcomes = recover();
  EXPECT_EQ(outcomes.size(), 2u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = documents() + "/" + c.name;
    EXPECT_EQ(fs::exists(path), c.stays);
    const auto outcome = outcomeFor(outcomes, path);
    if (!c.movedTo) {
      EXPECT_FALSE(outcome);
      continue;
    }
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->movedTo, recovered + c.movedTo);
    EXPECT_EQ(outcome->fileName, "");
    ASSERT_TRUE(outcome->error);
    EXPECT_NE(outcome->error->find("cannot be played"), std::string::npos) << *outcome->error;
    EXPECT_EQ(bytesOf(recovered + c.movedTo), c.bytes);
    EXPECT_TRUE(log.contains(std::string("moved to ") + recovered + c.movedTo));
  }
  EXPECT_EQ(bytesOf(recovered + "Movie-dddddd.m4v"), "moved aside by an earlier launch");
  EXPECT_TRUE(
      log.contains("Removed the empty left-over movie " + documents() + "/Movie-ffffff.m4v"));
  EXPECT_TRUE(registry_.paths.empty());
  EXPECT_TRUE(platform::UserDefaults::standard().keys().empty());
}

// A recording cut off while its first fragment was written (a crash in its first second) has
// a media box that runs past the end of the file: whatever a decoder makes of it is damaged, so
// it is moved aside byte for byte and never filed, wherever the cut falls in that fragment.
TEST_F(RecordingRecoveryTest, AMovieCutInItsFirstFragmentIsMovedAsideNotFiled) {
  const std::string whole = movie();
  const std::size_t media = whole.find("mdat") - 4;  // the first fragment's media box
  ASSERT_LT(media, whole.size());
  const std::size_t mediaEnd =
      media + (std::size_t(std::uint8_t(whole[media])) << 24 |
               std::size_t(std::uint8_t(whole[media + 1])) << 16 |
               std::size_t(std::uint8_t(whole[media + 2])) << 8 | std::uint8_t(whole[media + 3]));
  ASSERT_LT(mediaEnd, whole.size());
  const struct {
    const char* name;
    std::size_t cut;
  } cases[] = {
      {"Movie-aaaaaa.m4v", media + 8 + 100},         // early in the first picture
      {"Movie-bbbbbb.m4v", (media + mediaEnd) / 2},  // halfway through the fragment
      {"Movie-cccccc.m4v", mediaEnd - 1},            // one byte short of a whole fragment
  };
  for (const auto& c : cases) leftOver(c.name, whole.substr(0, c.cut), 1700000700);

  const auto outcomes = recover();
  ASSERT_EQ(outcomes.size(), std::size(cases));
  const std::string recovered = documents() + "/Recovered/";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = outcomeFor(outcomes, documents() + "/" + c.name);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->fileName, "");
    EXPECT_EQ(outcome->movedTo, recovered + c.name);
    ASSERT_TRUE(outcome->error);
    EXPECT_NE(outcome->error->find("cannot be played"), std::string::npos) << *outcome->error;
    EXPECT_EQ(bytesOf(recovered + c.name), whole.substr(0, c.cut));
  }
  EXPECT_FALSE(fs::exists(library()) && !fs::is_empty(library()));
  EXPECT_TRUE(registry_.paths.empty());
  EXPECT_TRUE(platform::UserDefaults::standard().keys().empty());
}

// A movie that cannot be copied into the library stays where it is for the next launch.
TEST_F(RecordingRecoveryTest, AMovieTheLibraryCannotTakeStaysForTheNextLaunch) {
  const std::string path = leftOver("Movie-aaaaaa.m4v", movie(), 1700000600);
  const std::string folder = library();
  fs::remove_all(folder);
  testsupport::writeBytes(folder.substr(0, folder.size() - 1), "a file where the folder belongs");
  const auto outcomes = recover();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].fileName, "");
  EXPECT_TRUE(outcomes[0].error);
  EXPECT_EQ(bytesOf(path), movie());

  fs::remove(folder.substr(0, folder.size() - 1));
  const auto again = recover();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].fileName, "1700000600.000000.m4v");
  EXPECT_FALSE(fs::exists(path));
}

// A process stopped after filing its recording but before removing the temporary movie leaves
// the same movie twice: the next launch removes the temporary one instead of filing it again,
// and makes the photo-library copy when the stop came before it. A filed movie of the same size
// with other bytes, or the same bytes filed long before (two recordings of a still, dark room
// can be alike), is not taken for it.
TEST_F(RecordingRecoveryTest, AMovieAlreadyFiledIsNotFiledTwice) {
  const std::string whole = movie();
  fs::create_directories(library());
  testsupport::writeBytes(library() + "1700000100.500000.m4v", whole);
  std::string lookalike = whole;
  lookalike[lookalike.size() - 1] ^= 0x1;
  testsupport::writeBytes(library() + "1700000101.000000.m4v", lookalike);
  const std::string copy = leftOver("Movie-aaaaaa.m4v", whole, 1700000100.25);

  const auto outcomes = recover();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].fileName, "1700000100.500000.m4v");
  EXPECT_FALSE(outcomes[0].error);
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_FALSE(fs::exists(library() + "1700000100.250000.m4v"));
  const auto identifier = platform::UserDefaults::standard().stringForKey("1700000100.500000.m4v");
  ASSERT_TRUE(identifier);
  const auto assets =
      platform::PhotoLibrary::sharedPhotoLibrary().fetchAssetsWithLocalIdentifiers({*identifier});
  ASSERT_EQ(assets.size(), 1u);
  EXPECT_EQ(bytesOf(assets[0].path), whole);

  // Already mirrored too: nothing more is made.
  leftOver("Movie-bbbbbb.m4v", whole, 1700000100);
  const auto again = recover();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].fileName, "1700000100.500000.m4v");
  EXPECT_FALSE(fs::exists(library() + "1700000100.000000.m4v"));
  EXPECT_EQ(registry_.paths.size(), 0u);

  // The same bytes recorded an hour later are a recording of their own.
  leftOver("Movie-cccccc.m4v", whole, 1700003700);
  const auto later = recover();
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].fileName, "1700003700.000000.m4v");
  EXPECT_EQ(bytesOf(library() + "1700003700.000000.m4v"), whole);
}

// The complete part of a fragmented movie, for box sequences a cut-off write leaves.
TEST(CompleteFragmentsLength, EndsAfterTheLastBoxWrittenWhole) {
  auto box = [](const std::string& type, std::size_t payload) {
    const std::size_t size = payload + 8;
    std::string bytes = {char(size >> 24), char(size >> 16), char(size >> 8), char(size)};
    return bytes + type + std::string(payload, 'x');
  };
  const std::string head = box("ftyp", 12) + box("moov", 100);
  const std::string fragment = box("moof", 40) + box("mdat", 500);
  std::string large = std::string("\0\0\0\1mdat", 8);
  for (int shift = 56; shift >= 0; shift -= 8) large += char((516ull >> shift) & 0xff);
  large += std::string(500, 'y');
  const std::string lastToTheEnd = std::string("\0\0\0\0mdat", 8) + std::string(300, 'z');
  const struct {
    const char* label;
    std::string bytes;
    std::size_t expected;
  } cases[] = {
      {"whole", head + fragment + fragment, head.size() + 2 * fragment.size()},
      {"cut in media", head + fragment + fragment.substr(0, 300), head.size() + fragment.size()},
      {"header without media", head + fragment + box("moof", 40), head.size() + fragment.size()},
      {"cut in a box header", head + fragment + fragment.substr(0, 5),
       head.size() + fragment.size()},
      {"zeros after a fragment", head + fragment + std::string(64, '\0'),
       head.size() + fragment.size()},
      {"64-bit size", head + box("moof", 40) + large, head.size() + 48 + large.size()},
      {"64-bit size cut", head + fragment + box("moof", 40) + large.substr(0, 100),
       head.size() + fragment.size()},
      {"size 0: to the end", head + box("moof", 40) + lastToTheEnd,
       head.size() + 48 + lastToTheEnd.size()},
      {"size below its header", head + fragment + std::string("\0\0\0\4mdat", 8) + fragment,
       head.size() + fragment.size()},
      // Cutting these back would leave nothing to play.
      {"no whole fragment", head + fragment.substr(0, 300), head.size() + 300},
      {"header only", head, head.size()},
      {"not a QuickTime movie", "garbage that is no movie at all", 31},
      {"shorter than a box header", "ftyp", 4},
  };
  testsupport::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir.file("movie");
    testsupport::writeBytes(path, c.bytes);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(recording::completeFragmentsLength(fd, c.bytes.size()), c.expected);
    ::close(fd);
  }
}

}  // namespace
