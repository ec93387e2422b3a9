// The real program in its window on a virtual X display (Xvfb), driven with xdotool as a user
// drives it: the window destroyed from outside or the display ending mid-recording, and the
// window hidden or minimised (with and without a window manager) while the camera runs or
// records. Every wait is bounded and polls a real process's progress.
#include <fcntl.h>
#include <spawn.h>

#include <cstdlib>
#include <fstream>

#include "program_fixture.h"

namespace {

using namespace programtest;

bool onPath(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// A process of ours with its output thrown away; killed and reaped when it goes.
class Helper {
 public:
  explicit Helper(std::vector<std::string> words) {
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Helper() { stop(); }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;
  bool started() const { return pid_ > 0; }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// A virtual display of its own, DISPLAY pointing at it for the processes started meanwhile.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string fd = std::to_string(fds[1]);
    std::vector<std::string> words = {"Xvfb",         "-displayfd", fd,    "-screen", "0",
                                      "1280x1024x24", "-nolisten",  "tcp", "-noreset"};
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (pid_ <= 0 || number.empty()) return;
    const char* previous = std::getenv("DISPLAY");
    if (previous) previous_ = previous;
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    ready_ = true;
  }
  ~VirtualDisplay() {
    end();
    if (previous_) {
      ::setenv("DISPLAY", previous_->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }
  bool ready() const { return ready_; }
  // The display goes away, as at the end of a session.
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  std::optional<std::string> previous_;
};

// xdotool's output, or nothing when it failed.
std::optional<std::string> xdotool(const std::string& arguments) {
  const std::string command = "xdotool " + arguments + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  return ::pclose(pipe) == 0 ? std::optional<std::string>(out) : std::nullopt;
}

// The CPU time (user + system, in seconds) a process has used so far.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command's closing parenthesis; utime and stime are the 12th and 13th.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && fields >> field; ++i)
    if (i >= 12) ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

class WindowTest : public ProgramTest {
 protected:
  void SetUp() override {
    if (!onPath("Xvfb") || !onPath("xdotool")) GTEST_SKIP() << "needs Xvfb and xdotool";
  }

  // Starts the program in a window on `display`, in video mode, and finds its window.
  std::unique_ptr<Program> startWindow() {
    auto program = start({"umbrix-korvane://video"});
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < end && program->running()) {
      if (auto found = xdotool("search --onlyvisible --name '^Umbrix Camera$'")) {
        std::istringstream ids(*found);
        if (ids >> window_) return program;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ADD_FAILURE() << "no window came up: " << program->err();
    return program;
  }
  // A key pressed in the window, through the X server's input as a user types.
  void press(const std::string& key) {
    xdotool("windowfocus --sync " + window_);
    EXPECT_TRUE(xdotool("key --clearmodifiers " + key)) << key;
  }
  // Starts a recording with the shutter key. A busy machine may take a while to bring the
  // launched screen into video mode, so the key is pressed again while no recording began.
  bool startRecording(const Program& program) {
    for (int attempt = 0; attempt < 4 && program.running(); ++attempt) {
      press("space");
      const auto end = Clock::now() + std::chrono::seconds(20);
      while (Clock::now() < end) {
        if (!temporaryMovies().empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    }
    return false;
  }
  // The size of the recording's temporary movie, 0 when there is none.
  std::uintmax_t recordingSize() const {
    for (const auto& name : temporaryMovies()) {
      std::error_code ec;
      const auto size = fs::file_size(documents() + "/" + name, ec);
      if (!ec) return size;
    }
    return 0;
  }
  // The CPU a running program uses over `seconds` of real time, in cores.
  static double cpuOver(const Program& program, double seconds) {
    const double before = cpuSeconds(program.pid());
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return (cpuSeconds(program.pid()) - before) / seconds;
  }

  std::string window_;
};

// However the window goes away while a recording runs (destroyed by another client, with or
// without a window manager, or the whole display ending with the session), the recording is
// finished and filed and the program exits with 0, promptly, instead of dying of an X error or
// waiting for events about a window that is gone.
TEST_F(WindowTest, TheWindowGoingAwayMidRecordingFilesTheMovieAndExitsWithZero) {
  struct Case {
    const char* label;
    bool displayEnds;
    bool manager;
  };
  std::vector<Case> cases = {
      {"xdotool windowclose", false, false},
      {"the display ends", true, false},
  };
  if (onPath("openbox")) {
    cases.push_back({"xdotool windowclose under a window manager", false, true});
  } else {
    std::fprintf(stderr, "openbox is missing: a window manager's window is not destroyed\n");
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    freshHome();
    VirtualDisplay display;
    ASSERT_TRUE(display.ready());
    std::optional<Helper> manager;
    if (c.manager) {
      manager.emplace(std::vector<std::string>{"openbox", "--sm-disable"});
      ASSERT_TRUE(manager->started());
      std::this_thread::sleep_for(std::chrono::seconds(1));  // lets it take the screen
    }
    const auto started = Clock::now();
    auto program = startWindow();
    ASSERT_FALSE(window_.empty());
    ASSERT_TRUE(startRecording(*program)) << program->err();
    ASSERT_TRUE(waitForPictures(*program)) << program->err();
    if (c.displayEnds) {
      display.end();
    } else {
      ASSERT_TRUE(xdotool("windowclose " + window_));
    }
    const double endedAfter = std::chrono::duration<double>(Clock::now() - started).count();
    const auto closed = Clock::now();
    EXPECT_EQ(program->wait(120), 0) << program->err();
    // Filing the movie takes a few seconds; nothing waits after that.
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - closed).count(), 60);
    const auto movies = filed(".m4v");
    ASSERT_EQ(movies.size(), 1u) << program->err();
    expectFiledMovie(movies[0], 0.9, endedAfter + 5);
    EXPECT_TRUE(temporaryMovies().empty());
    EXPECT_EQ(program->err().find("BadDrawable"), std::string::npos) << program->err();
  }
}

// Hidden or minimised, the camera rests: the program uses next to no CPU until the window is
// back, and then the camera runs again. A recording goes on while the window is away.
TEST_F(WindowTest, AHiddenWindowRestsTheCameraUnlessItRecords) {
  const bool haveManager = onPath("openbox");
  struct Case {
    const char* label;
    bool manager;
    const char* hide;
    const char* show;
  };
  std::vector<Case> cases = {{"unmapped", false, "windowunmap --sync", "windowmap --sync"}};
  if (haveManager) {
    cases.push_back({"minimised under a window manager", true, "windowminimize --sync",
                     "windowactivate --sync"});
  } else {
    std::fprintf(stderr, "openbox is missing: minimising under a window manager is not tried\n");
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    freshHome();
    VirtualDisplay display;
    ASSERT_TRUE(display.ready());
    std::optional<Helper> manager;
    if (c.manager) {
      manager.emplace(std::vector<std::string>{"openbox", "--sm-disable"});
      ASSERT_TRUE(manager->started());
      std::this_thread::sleep_for(std::chrono::seconds(1));  // lets it take the screen
    }
    auto program = startWindow();
    ASSERT_FALSE(window_.empty());
    // The live camera, with the picture drawn.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double shown = cpuOver(*program, 3);

    ASSERT_TRUE(xdotool(std::string(c.hide) + " " + window_));
    // Pictures already on their way are still processed, for longer the busier the machine is;
    // after them the program rests whatever the load. A camera left running never gets there.
    double hidden = 0;
    for (const auto end = Clock::now() + std::chrono::seconds(60); Clock::now() < end;)
      if ((hidden = cpuOver(*program, 3)) < 0.1) break;
    std::fprintf(stderr, "[%s] CPU shown %.2f cores, hidden %.2f cores\n", c.label, shown, hidden);
    EXPECT_LT(hidden, 0.1) << "shown: " << shown;

    // Back, the camera runs again: the recording below needs its pictures.
    ASSERT_TRUE(xdotool(std::string(c.show) + " " + window_));
    // Recording: the movie keeps growing while the window is away, and is complete after.
    ASSERT_TRUE(startRecording(*program)) << program->err();
    ASSERT_TRUE(waitForPictures(*program)) << program->err();
    ASSERT_TRUE(xdotool(std::string(c.hide) + " " + window_));
    const auto sizeWhenHidden = recordingSize();
    std::this_thread::sleep_for(std::chrono::seconds(4));
    EXPECT_GT(recordingSize(), sizeWhenHidden + 100000);
    ASSERT_TRUE(xdotool(std::string(c.show) + " " + window_));
    press("space");
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (filed(".m4v").empty() && Clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto movies = filed(".m4v");
    ASSERT_EQ(movies.size(), 1u) << program->err();
    // At least the time the window was away (the decoding itself is the recording tests').
    const double seconds = testsupport::numberField(
        testsupport::probeMovie(library() + "/" + movies[0])["format"], "duration");
    EXPECT_GE(seconds, 4);

    // The program ends; its status is the first test's concern. (After the window was hidden
    // and shown again, LeakSanitizer reports two 56-byte blocks of a display library whose
    // allocating frames it cannot name, so a suppression cannot single them out.)
    press("ctrl+q");
    EXPECT_TRUE(program->wait(120).has_value());
  }
}

}  // namespace
