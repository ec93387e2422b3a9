#include "platform/base/file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/base/files.h"
#include "test_support.h"

using namespace platform;
namespace fs = std::filesystem;

namespace {

std::string contentOf(const std::string& path) {
  std::string bytes;
  readFile(path, bytes);
  return bytes;
}

bool isBusy(const std::string& path) {
  bool busy = false;
  EXPECT_FALSE(LockedFile::tryLockExisting(path, &busy));
  return busy;
}

}  // namespace

TEST(LockedFile, ExcludesOtherHoldersUntilReleased) {
  testsupport::TempDir dir;
  const std::string path = dir.file("defaults.json.lock");
  auto held = LockedFile::lock(path, 1);
  ASSERT_TRUE(held);
  EXPECT_TRUE(isBusy(path));
  std::string error;
  EXPECT_FALSE(LockedFile::lock(path, 0.05, &error));
  EXPECT_NE(error.find("held by another process"), std::string::npos) << error;
  held.reset();
  EXPECT_TRUE(LockedFile::tryLockExisting(path));
  EXPECT_TRUE(LockedFile::lock(path, 0));
}

// The lock of a process that is killed goes with it: that is how a file whose owner is gone is
// told from one in use.
TEST(LockedFile, AKilledHolderLeavesTheFileFree) {
  testsupport::TempDir dir;
  const std::string path = dir.file("Movie-abcdef.m4v");
  testsupport::writeBytes(path, "movie");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls here: the parent's threads do not exist in the child.
    const int fd = ::open(path.c_str(), O_RDWR);
    const char ok = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
    if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(ok, 'y');
  EXPECT_TRUE(isBusy(path));
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  auto taken = LockedFile::tryLockExisting(path);
  ASSERT_TRUE(taken);
  EXPECT_EQ(contentOf(path), "movie");
}

// Only a regular file at that very path is taken, and nothing here waits: a named pipe would
// hold up a plain open() for good.
TEST(LockedFile, TakesOnlyARegularFileWithoutWaiting) {
  testsupport::TempDir dir;
  testsupport::writeBytes(dir.file("file"), "x");
  fs::create_directory(dir.file("folder"));
  ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0644), 0);
  fs::create_symlink(dir.file("file"), dir.file("link"));
  for (const char* name : {"missing", "folder", "pipe", "link"}) {
    SCOPED_TRACE(name);
    bool busy = true;
    std::string error;
    EXPECT_FALSE(LockedFile::tryLockExisting(dir.file(name), &busy, &error));
    EXPECT_FALSE(busy);
    EXPECT_NE(error.find(dir.file(name)), std::string::npos) << error;
  }
  EXPECT_TRUE(LockedFile::tryLockExisting(dir.file("file")));
}

// Removing or moving acts only on the locked file: another file that took its name is left.
TEST(LockedFile, RemovesAndMovesOnlyTheFileItHolds) {
  testsupport::TempDir dir;
  const std::string path = dir.file("Movie-abcdef.m4v");
  testsupport::writeBytes(path, "ours");
  auto held = LockedFile::tryLockExisting(path);
  ASSERT_TRUE(held);
  testsupport::writeBytes(dir.file("other"), "theirs");
  fs::rename(dir.file("other"), path);
  EXPECT_FALSE(held->isAtPath());
  EXPECT_FALSE(held->remove());
  EXPECT_FALSE(held->moveTo(dir.file("aside.m4v")));
  EXPECT_EQ(contentOf(path), "theirs");
  EXPECT_FALSE(fs::exists(dir.file("aside.m4v")));

  // A move never replaces a file; a successful one carries the lock along.
  fs::remove(path);
  testsupport::writeBytes(path, "ours again");
  held = LockedFile::tryLockExisting(path);
  ASSERT_TRUE(held);
  testsupport::writeBytes(dir.file("taken.m4v"), "taken");
  EXPECT_FALSE(held->moveTo(dir.file("taken.m4v")));
  EXPECT_EQ(contentOf(dir.file("taken.m4v")), "taken");
  ASSERT_TRUE(held->moveTo(dir.file("aside.m4v")));
  EXPECT_EQ(held->path(), dir.file("aside.m4v"));
  EXPECT_TRUE(isBusy(dir.file("aside.m4v")));
  EXPECT_TRUE(held->remove());
  EXPECT_FALSE(fs::exists(dir.file("aside.m4v")));
}

TEST(LockedFile, CreatesFilesOfTheirOwnLocked) {
  testsupport::TempDir dir;
  auto first = LockedFile::createUnique(dir.path(), "Movie-", ".m4v");
  auto second = LockedFile::createUnique(dir.path(), "Movie-", ".m4v");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->path(), second->path());
  for (const auto* file : {first.get(), second.get()}) {
    const std::string name = fs::path(file->path()).filename().string();
    EXPECT_EQ(name.size(), std::string("Movie-XXXXXX.m4v").size()) << name;
    EXPECT_TRUE(name.starts_with("Movie-") && name.ends_with(".m4v")) << name;
    EXPECT_TRUE(isBusy(file->path()));
  }
  std::string error;
  EXPECT_FALSE(LockedFile::createUnique(dir.file("missing"), "Movie-", ".m4v", &error));
  EXPECT_NE(error.find(dir.file("missing")), std::string::npos) << error;
}
