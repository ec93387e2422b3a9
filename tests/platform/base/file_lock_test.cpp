#include "platform/base/file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/base/files.h"
#include "test_support.h"

using namespace platform;
namespace fs = std::filesystem;

namespace {

std::string contentOf(const std::string& path) {
  return readFile(path).valueOr(std::string());
}

bool isBusy(const std::string& path) {
  auto taken = LockedFile::tryLockExisting(path);
  EXPECT_FALSE(taken);
  return !taken && taken.error().code == EWOULDBLOCK;
}

}  // namespace

TEST(LockedFile, ExcludesOtherHoldersUntilReleased) {
  testsupport::TempDir dir;
  const std::string path = dir.file("defaults.json.lock");
  std::unique_ptr<LockedFile> held = LockedFile::lock(path, 1).valueOr(nullptr);
  ASSERT_TRUE(held);
  EXPECT_TRUE(isBusy(path));
  auto waited = LockedFile::lock(path, 0.05);
  EXPECT_FALSE(waited);
  const std::string& error = waited.error().message;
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
    auto taken = LockedFile::tryLockExisting(dir.file(name));
    EXPECT_FALSE(taken);
    EXPECT_NE(taken.error().code, EWOULDBLOCK);
    const std::string& error = taken.error().message;
    EXPECT_NE(error.find(dir.file(name)), std::string::npos) << error;
  }
  EXPECT_TRUE(LockedFile::tryLockExisting(dir.file("file")));
}

// Removing or moving acts only on the locked file: another file that took its name is left.
TEST(LockedFile, RemovesAndMovesOnlyTheFileItHolds) {
  testsupport::TempDir dir;
  const std::string path = dir.file("Movie-abcdef.m4v");
  testsupport::writeBytes(path, "ours");
  std::unique_ptr<LockedFile> held = LockedFile::tryLockExisting(path).valueOr(nullptr);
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
  held = LockedFile::tryLockExisting(path).valueOr(nullptr);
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
  auto first = LockedFile::createUnique(dir.path(), "Movie-", ".m4v").valueOr(nullptr);
  auto second = LockedFile::createUnique(dir.path(), "Movie-", ".m4v").valueOr(nullptr);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->path(), second->path());
  for (const auto* file : {first.get(), second.get()}) {
    const std::string name = fs::path(file->path()).filename().string();
    EXPECT_EQ(name.size(), std::string("Movie-XXXXXX.m4v").size()) << name;
    EXPECT_TRUE(name.starts_with("Movie-") && name.ends_with(".m4v")) << name;
    EXPECT_TRUE(isBusy(file->path()));
  }
  auto none = LockedFile::createUnique(dir.file("missing"), "Movie-", ".m4v");
  EXPECT_FALSE(none);
  const std::string& error = none.error().message;
  EXPECT_NE(error.find(dir.file("missing")), std::string::npos) << error;
}
