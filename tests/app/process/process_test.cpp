// The real program, as a user runs it, in temporary homes: recordings cut off by kill -9, ended
// by SIGTERM or SIGINT, several processes capturing into one home at once, and one window per home.
#include <poll.h>

#include <atomic>
#include <functional>
#include <optional>

#include "platform/base/single_instance.h"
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

// SIGTERM or SIGINT ends a recording early: it is finished, filed and mirrored. A capture command
// has done what it was asked and exits with 0; a script that did not run to its end exits with
// 128 + the signal.
TEST_F(ProgramTest, AStopSignalFilesTheRecording) {
  const std::string script = logs_.file("record.txt");
  // Recordings far longer than the test waits, so a movie that ran its full time cannot pass for
  // one the signal ended.
  testsupport::writeBytes(script, "switch video\nrecord 600\n");
  const struct {
    const char* label;
    std::vector<std::string> words;
    int signal;
    bool printsName;
    int status;
  } cases[] = {
      {"capture video, SIGTERM", {"capture", "video", "--seconds", "600"}, SIGTERM, true, 0},
      {"capture video, SIGINT", {"capture", "video", "--seconds", "600"}, SIGINT, true, 0},
      {"headless script, SIGTERM",
       {"--headless", "--script", script},
       SIGTERM,
       false,
       128 + SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    freshHome();

    const auto started = Clock::now();
    auto recording = start(c.words);
    ASSERT_TRUE(waitForPictures(*recording)) << recording->err();
    recording->signal(c.signal);
    const double signalledAfter = std::chrono::duration<double>(Clock::now() - started).count();
    EXPECT_EQ(recording->wait(120), c.status) << recording->err();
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
  // A capture that could not be mirrored still exits 0 (it is saved); what each said tells why.
  std::string told;
  for (auto& capture : captures) {
    EXPECT_EQ(capture->wait(180), 0) << capture->err();
    const auto out = lines(capture->out());
    EXPECT_EQ(out.size(), 1u) << capture->out();
    printed.insert(printed.end(), out.begin(), out.end());
    told += capture->err();
  }
  SCOPED_TRACE("the captures said: " + told);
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

// A virtual display of our own for the window runs, on the first free display number; gone
// with the object.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    std::vector<std::string> words = {"Xvfb", "-displayfd", "3", "-nolisten",
                                      "tcp",  "-screen",    "0", "1280x1024x24"};
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c;
    while (pid_ > 0 && ::poll(&p, 1, 20000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n')
      number += c;
    ::close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~VirtualDisplay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& name() const { return name_; }  // empty when Xvfb could not start

 private:
  pid_t pid_ = -1;
  std::string name_;
};

bool waitUntil(double seconds, const std::function<bool()>& done) {
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// One window per home: a second window launch hands its URL to the running window (which turns
// to video mode) and exits 0, while the capture commands and a headless screenshot of the same
// home run on their own beside it, and a window with another home starts a window of its own.
TEST_F(ProgramTest, ASecondWindowLaunchHandsItsURLToTheRunningWindow) {
  VirtualDisplay display;
  if (display.name().empty()) GTEST_SKIP() << "Xvfb could not start";
  testsupport::TempDir runtime;
  ::setenv("DISPLAY", display.name().c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  ::setenv("UMBRIX_LOG", "debug", 1);
  const std::string socket = platform::SingleInstance::socketPathFor(home());
  auto window = start({});
  ASSERT_TRUE(waitUntil(60, [&] { return fs::exists(socket) || !window->running(); }))
      << window->err();
  ASSERT_TRUE(window->running()) << window->err();

  auto second = start({"umbrix-korvane://video"});
  EXPECT_EQ(second->wait(30), 0) << second->err();
  EXPECT_EQ(second->out(), "");
  EXPECT_TRUE(waitUntil(60, [&] {
    return window->err().find("Launch request carried out: video") != std::string::npos;
  })) << window->err();

  auto photo = start({"capture", "photo"});
  EXPECT_EQ(photo->wait(120), 0) << photo->err();
  EXPECT_EQ(filed(".jpeg").size(), 1u);
  auto listing = start({"library"});
  EXPECT_EQ(listing->wait(60), 0) << listing->err();
  EXPECT_EQ(lines(listing->out()).size(), 1u) << listing->out();
  const std::string shot = logs_.path() + "/shot.png";
  // Rendered by itself rather than handed over (on a busy machine its first camera frame may be
  // late, which fails it, but the picture is still written).
  auto screenshot = start({"--headless", "--screenshot", shot});
  EXPECT_TRUE(screenshot->wait(120).has_value());
  EXPECT_TRUE(fs::exists(shot)) << screenshot->err();

  const auto firstHome = std::move(home_);
  home_ = std::make_unique<testsupport::TempDir>();
  auto other = start({"umbrix-korvane://selfie"});
  EXPECT_TRUE(waitUntil(60, [&] {
    return fs::exists(platform::SingleInstance::socketPathFor(home())) || !other->running();
  }));
  EXPECT_TRUE(other->running()) << other->err();

  // Only the forwarded request reached the first window, once.
  const std::string log = window->err();
  EXPECT_EQ(log.find("url recieved: umbrix-korvane://selfie"), std::string::npos) << log;
  const auto first = log.find("url recieved: umbrix-korvane://video");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("url recieved", first + 1), std::string::npos) << log;
  EXPECT_TRUE(window->running());
}

// A window that holds the home's socket but does not take requests (its main thread is stuck,
// as in a window hung in the window system's teardown) is replaced: the next launch says so,
// opens its own window and carries its request out, and the launch after it reaches the new one.
TEST_F(ProgramTest, ALaunchThatFindsAWindowThatDoesNotAnswerTakesItsPlace) {
  VirtualDisplay display;
  if (display.name().empty()) GTEST_SKIP() << "Xvfb could not start";
  testsupport::TempDir runtime;
  ::setenv("DISPLAY", display.name().c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  ::setenv("UMBRIX_LOG", "debug", 1);
  const std::string socket = platform::SingleInstance::socketPathFor(home());
  std::atomic<int> offered{0};
  auto stuck = platform::SingleInstance::claim(socket, "", [&](const std::string&) {
    ++offered;
    return false;  // its main thread never comes for it
  });
  ASSERT_TRUE(stuck.instance) << stuck.error;

  auto window = start({"umbrix-korvane://video"});
  EXPECT_TRUE(waitUntil(90, [&] {
    return window->err().find("Launch request carried out: video") != std::string::npos ||
           !window->running();
  }));
  ASSERT_TRUE(window->running()) << window->err();
  const std::string log = window->err();
  EXPECT_NE(log.find("umbrix: the running instance (process " + std::to_string(::getpid()) +
                     ") is busy and did not take the request; this one takes its place"),
            std::string::npos)
      << log;
  EXPECT_EQ(offered.load(), 1);

  auto next = start({"umbrix-korvane://photo"});
  EXPECT_EQ(next->wait(60), 0) << next->err();
  EXPECT_TRUE(waitUntil(60, [&] {
    return window->err().find("Launch request carried out: photo") != std::string::npos;
  })) << window->err();
  EXPECT_EQ(offered.load(), 1);
  window->signal(SIGTERM);
  EXPECT_EQ(window->wait(60), 0) << window->err();
}

// A headless script that does not run to its end says why and exits non-zero: stopped by a
// signal during a step, or given something that is no script (read with a bound, refused).
TEST_F(ProgramTest, AScriptThatDoesNotRunToItsEndExitsNonZero) {
  ::unsetenv("UMBRIX_LOG");
  const std::string script = logs_.path() + "/long.txt";
  testsupport::writeBytes(script, "state\nwait 120\nstate\n");
  const struct {
    const char* label;
    std::string path;
    bool signalled;
    int status;
    const char* says;
  } cases[] = {
      {"stopped by SIGTERM", script, true, 128 + SIGTERM,
       ": stopped by signal 15 during line 2; no step after that ran"},
      {"a folder", logs_.path(), false, 2, ": it is a folder"},
      {"an endless device", "/dev/zero", false, 2, ": it is larger than 1 MB, which no script is"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    freshHome();
    auto program = start({"--headless", "--script", c.path});
    if (c.signalled) {
      // Once the first step has printed the state, the wait runs.
      ASSERT_TRUE(waitUntil(120, [&] {
        return program->out().find('{') != std::string::npos || !program->running();
      }));
      program->signal(SIGTERM);
    }
    EXPECT_EQ(program->wait(60), c.status) << program->err();
    EXPECT_NE(program->err().find(c.says), std::string::npos) << program->err();
  }

  // Without a display (and without --headless) nothing runs: that is no success either.
  SCOPED_TRACE("no display");
  freshHome();
  const std::optional<std::string> display =
      std::getenv("DISPLAY") ? std::optional<std::string>(std::getenv("DISPLAY")) : std::nullopt;
  const std::optional<std::string> wayland =
      std::getenv("WAYLAND_DISPLAY") ? std::optional<std::string>(std::getenv("WAYLAND_DISPLAY"))
                                     : std::nullopt;
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  auto program = start({"--script", script});
  if (display) ::setenv("DISPLAY", display->c_str(), 1);
  if (wayland) ::setenv("WAYLAND_DISPLAY", wayland->c_str(), 1);
  EXPECT_EQ(program->wait(60), 1) << program->err();
  EXPECT_NE(program->err().find("no display found"), std::string::npos) << program->err();
}

}  // namespace
