// The real program, as a user runs it, in temporary homes: recordings cut off by kill -9, ended
// by SIGTERM or SIGINT, and several processes capturing into one home at once.
#include "program_fixture.h"

namespace {

using namespace programtest;

// A recording killed outright leaves its movie: the next launch of the application or of any
// command files it (once, also when two launch at the same moment) with its thumbnail and
// photo-library copy.
TEST_F(ProgramTest, ARecordingKilledOutrightIsFiledByTheNextLaunch) {
  const struct {
    const char* label;
    std::vector<std::vector<std::string>> next;  // started together
    std::size_t photos;
  } cases[] = {
      {"a photo", {{"capture", "photo"}}, 1},
      {"two listings at once", {{"library"}, {"library"}}, 0},
      {"the application", {{"--headless", "--screenshot", logs_.file("shot.png")}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    freshHome();

    auto recording = start({"capture", "video", "--seconds", "60"});
    ASSERT_TRUE(waitForPictures(*recording)) << recording->err();
    recording->signal(SIGKILL);
    ASSERT_EQ(recording->wait(30), 128 + SIGKILL);
    ASSERT_EQ(temporaryMovies().size(), 1u);

    std::vector<std::unique_ptr<Program>> launches;
    for (const auto& words : c.next) launches.push_back(start(words));
    int told = 0;
    for (auto& launch : launches) {
      EXPECT_EQ(launch->wait(120), 0) << launch->err();
      if (launch->err().find("Recovered the interrupted recording") != std::string::npos) ++told;
    }
    EXPECT_EQ(told, 1);
    const auto movies = filed(".m4v");
    ASSERT_EQ(movies.size(), 1u);
    expectFiledMovie(movies[0], 0.9, 60);
    EXPECT_EQ(filed(".jpeg").size(), c.photos);
    EXPECT_TRUE(temporaryMovies().empty());
    EXPECT_EQ(picturesMirrored(), 1 + c.photos);
  }
}

// SIGTERM or SIGINT ends a recording early: it is finished, filed and mirrored, and the
// program exits with 0, from a capture command and from the application running a script.
TEST_F(ProgramTest, AStopSignalFilesTheRecordingAndExitsWithZero) {
  const std::string script = logs_.file("record.txt");
  // Recordings far longer than the test waits, so a movie that ran its full time cannot pass for
  // one the signal ended.
  testsupport::writeBytes(script, "switch video\nrecord 600\n");
  const struct {
    const char* label;
    std::vector<std::string> words;
    int signal;
    bool printsName;
  } cases[] = {
      {"capture video, SIGTERM", {"capture", "video", "--seconds", "600"}, SIGTERM, true},
      {"capture video, SIGINT", {"capture", "video", "--seconds", "600"}, SIGINT, true},
      {"headless script, SIGTERM", {"--headless", "--script", script}, SIGTERM, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    freshHome();

    const auto started = Clock::now();
    auto recording = start(c.words);
    ASSERT_TRUE(waitForPictures(*recording)) << recording->err();
    recording->signal(c.signal);
    const double signalledAfter = std::chrono::duration<double>(Clock::now() - started).count();
    EXPECT_EQ(recording->wait(120), 0) << recording->err();
    const auto movies = filed(".m4v");
    ASSERT_EQ(movies.size(), 1u) << recording->err();
    if (c.printsName) {
      EXPECT_EQ(lines(recording->out()), std::vector<std::string>{movies[0]});
    }
    // A busy machine may take long to write the first pictures; the movie still ends with the
    // signal, not at its full length.
    expectFiledMovie(movies[0], 0.9, signalledAfter + 20);
    EXPECT_TRUE(temporaryMovies().empty());
  }
}

// Processes capturing into one home at once: each recording in a file of its own, every capture
// filed under a name of its own, and every photo-library record kept in the shared defaults.
TEST_F(ProgramTest, ProcessesCapturingIntoOneHomeAtOnceKeepEveryCapture) {
  std::vector<std::unique_ptr<Program>> captures;
  captures.push_back(start({"capture", "video", "--seconds", "3", "--seed", "1"}));
  captures.push_back(start({"capture", "video", "--seconds", "3", "--seed", "2"}));
  captures.push_back(start({"capture", "photo", "--seed", "3"}));
  std::vector<std::string> printed;
  for (auto& capture : captures) {
    EXPECT_EQ(capture->wait(180), 0) << capture->err();
    const auto out = lines(capture->out());
    EXPECT_EQ(out.size(), 1u) << capture->out();
    printed.insert(printed.end(), out.begin(), out.end());
  }
  std::sort(printed.begin(), printed.end());
  std::vector<std::string> expected = filed(".m4v");
  ASSERT_EQ(expected.size(), 2u);
  ASSERT_EQ(filed(".jpeg").size(), 1u);
  expected.push_back(filed(".jpeg")[0]);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(printed, expected);
  for (const auto& movie : filed(".m4v")) expectFiledMovie(movie, 2, 5);
  EXPECT_TRUE(defaults().contains(filed(".jpeg")[0])) << defaults().dump();
  EXPECT_EQ(picturesMirrored(), 3u);
  EXPECT_TRUE(temporaryMovies().empty());
}

}  // namespace
