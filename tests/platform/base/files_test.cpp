#include "platform/base/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "platform/base/log.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// Sets a file's modification time `seconds` into the past.
void age(const std::string& path, double seconds) {
  const auto when =
      fs::file_time_type::clock::now() - std::chrono::duration_cast<fs::file_time_type::duration>(
                                             std::chrono::duration<double>(seconds));
  fs::last_write_time(path, when);
}

// A process that holds a lock on `path` (as a writer still at work does) until it is killed.
pid_t lockHolder(const std::string& path) {
  int ready[2];
  EXPECT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) _exit(1);
    const char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) _exit(2);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  EXPECT_EQ(::read(ready[0], &byte, 1), 1) << "the lock holder did not get going";
  ::close(ready[0]);
  return child;
}

TEST(Files, ReadingRefusesWhatIsNoRegularFileAtOnce) {
  testsupport::TempDir dir;
  const auto odd = testsupport::makeOddFiles(dir.path(), "x.jpeg");
  for (const auto& file : odd) {
    SCOPED_TRACE(file.kind);
    std::string error;
    bool opened = true;
    ASSERT_TRUE(testsupport::finishesWithin(
        5,
        [&] {
          auto read = platform::readFile(file.path);
          EXPECT_FALSE(read);
          error = read.error().message;
          opened = platform::openRegularFile(file.path).ok();
        },
        odd));
    EXPECT_FALSE(opened);
    EXPECT_NE(error.find(file.path), std::string::npos) << error;
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
  }
  // A regular file reads whole; a missing one says so, by name.
  testsupport::writeBytes(dir.file("plain.jpeg"), std::string(100000, 'p'));
  auto plain = platform::readFile(dir.file("plain.jpeg"));
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(*plain, std::string(100000, 'p'));
  auto missing = platform::readFile(dir.file("missing.jpeg"));
  EXPECT_FALSE(missing);
  EXPECT_EQ(missing.error().domain, "file");
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_EQ(missing.error().message,
            "cannot open " + dir.file("missing.jpeg") + ": No such file or directory");
}

TEST(Files, AFailedAtomicWriteNamesItsRealCauseAndLeavesNothing) {
  testsupport::TempDir dir;
  testsupport::writeBytes(dir.file("blocker"), "a file where a folder should be");
  auto blocked = platform::writeFileAtomically(dir.file("blocker/x.thumb"), "bytes");
  EXPECT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code, ENOTDIR);
  std::string error = blocked.error().message;
  EXPECT_EQ(error, "cannot create a temporary file beside " + dir.file("blocker/x.thumb") +
                       ": Not a directory");

  // Writing past the size a process may write fails with "File too large", not with whatever
  // errno said after the clean-up.
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto previous = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto written = platform::writeFileAtomically(dir.file("big.thumb"), std::string(5000, 'b'));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, previous);
  EXPECT_FALSE(written);
  error = written.error().message;
  EXPECT_TRUE(error.starts_with("cannot write " + dir.file("big.thumb.tmp-"))) << error;
  EXPECT_TRUE(error.ends_with(": File too large")) << error;
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"blocker"});
}

// What a save killed half-way left goes; what a live writer still holds, what is too new to
// tell, and whatever does not look like a temporary stay.
TEST(Files, StaleTemporariesGoOnlyOnceTheirWriterIsGone) {
  testsupport::TempDir dir;
  const struct {
    const char* name;
    double ageSeconds;
    bool removed;
  } cases[] = {
      {"1.jpeg.thumb.tmp-Ab3xYz", 3600, true},  // a killed thumbnail write
      {".saving-Q1w2E3", 3600, true},           // a killed medium write
      {"2.jpeg.thumb.tmp-Fresh1", 1, false},    // just begun: maybe not locked yet
      {"notes.tmp-1", 3600, false},             // not one of ours
      {"3.jpeg", 3600, false},                  // a medium
  };
  for (const auto& c : cases) {
    testsupport::writeBytes(dir.file(c.name), "partial");
    age(dir.file(c.name), c.ageSeconds);
  }
  fs::create_directories(dir.file(".saving-folder"));
  age(dir.file(".saving-folder"), 3600);
  const std::string held = dir.file("4.jpeg.thumb.tmp-Held42");
  testsupport::writeBytes(held, "partial");
  const pid_t writer = lockHolder(held);
  age(held, 3600);

  const auto isTemporary = [](std::string_view name) {
    return name.starts_with(".saving-") || platform::isAtomicWriteTemporary(name);
  };
  platform::LogCapture log;
  EXPECT_EQ(platform::removeStaleTemporaries(dir.path(), isTemporary, 60), 2);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir.file(c.name)), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_directory(dir.file(".saving-folder")));
  EXPECT_TRUE(fs::exists(held)) << "its writer is alive";
  EXPECT_TRUE(log.contains(dir.file(".saving-Q1w2E3")));

  // The writer is killed: its lock goes with it, and so does its file at the next sweep.
  ::kill(writer, SIGKILL);
  int status = 0;
  ::waitpid(writer, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(platform::removeStaleTemporaries(dir.path(), isTemporary, 60), 1);
  EXPECT_FALSE(fs::exists(held));
}

}  // namespace

namespace {

std::string contentOf(const std::string& path) {
  const auto read = platform::readFile(path);
  return read ? *read : "<" + read.error().message + ">";
}

}  // namespace

// A taken name is never replaced, whatever holds it (even a link to nothing); a free one is
// taken, the source's bytes with it.
TEST(Files, RenamingWithoutReplacingLeavesATakenNameAlone) {
  testsupport::TempDir dir;
  const std::string from = dir.path() + "/new.jpg";
  struct Row {
    const char* what;
    std::function<void(const std::string& to)> occupy;  // nothing: the name is free
  };
  const Row rows[] = {
      {"free", nullptr},
      {"a file",
       [](const std::string& to) { ASSERT_TRUE(platform::writeFileAtomically(to, "old")); }},
      {"a dangling link",
       [](const std::string& to) { ASSERT_EQ(::symlink("/nonexistent", to.c_str()), 0); }},
      {"a folder", [](const std::string& to) { fs::create_directory(to); }},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string to = dir.path() + "/photo" + std::to_string(n++) + ".jpg";
    ASSERT_TRUE(platform::writeFileAtomically(from, "new"));
    if (row.occupy) row.occupy(to);
    const auto moved = platform::renameWithoutReplacing(from, to);
    if (!row.occupy) {
      ASSERT_TRUE(moved) << moved.error().message;
      EXPECT_EQ(contentOf(to), "new");
      EXPECT_FALSE(fs::exists(from));
      continue;
    }
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().code, EEXIST);
    EXPECT_NE(moved.error().message.find(to), std::string::npos) << moved.error().message;
    EXPECT_EQ(contentOf(from), "new");  // the source stays where it was
    if (std::string(row.what) == "a file") {
      EXPECT_EQ(contentOf(to), "old");
    }
    fs::remove(from);
  }
}
