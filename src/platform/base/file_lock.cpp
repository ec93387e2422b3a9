#include "platform/base/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/base/files.h"

namespace platform {

namespace {

Error lockError(const std::string& what, int code) {
  std::string text = what;
  text += ": ";
  text += std::strerror(code);
  return Error{"file", code, std::move(text)};
}

// flock without waiting; errno EWOULDBLOCK when another holder has it.
bool tryFlock(int fd) {
  int result;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

Result<std::unique_ptr<LockedFile>> LockedFile::lock(const std::string& path,
                                                     double timeoutSeconds) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    const int code = errno;
    return lockError("cannot open the lock " + path, code);
  }
  // Another holder keeps a lock only for a read and a write of a small file: poll briefly, but
  // never wait forever on a holder that is stuck.
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration<double>(timeoutSeconds);
  auto pause = std::chrono::milliseconds(1);
  while (!tryFlock(fd)) {
    if (errno != EWOULDBLOCK || Clock::now() >= deadline) {
      const int code = errno;
      ::close(fd);
      if (code == EWOULDBLOCK)
        return Error{"file", code, "the lock " + path + " is held by another process"};
      return lockError("cannot lock " + path, code);
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  return std::unique_ptr<LockedFile>(new LockedFile(path, fd));
}

Result<std::unique_ptr<LockedFile>> LockedFile::tryLockExisting(const std::string& path) {
  // Non-blocking, so that a named pipe under that name cannot hold us up.
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    const int code = errno;
    return lockError("cannot open " + path, code);
  }
  std::unique_ptr<LockedFile> file(new LockedFile(path, fd));
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
    return Error{"file", EINVAL, "not a file: " + path};
  if (!tryFlock(fd)) {
    const int code = errno;
    if (code == EWOULDBLOCK) return Error{"file", code, path + " is in use by another process"};
    return lockError("cannot lock " + path, code);
  }
  // The holder we waited for may have removed or replaced the file before letting go.
  if (!file->isAtPath())
    return Error{"file", ENOENT, path + " was removed or replaced while it was being locked"};
  return file;
}

Result<std::unique_ptr<LockedFile>> LockedFile::createUnique(const std::string& folder,
                                                             const std::string& prefix,
                                                             const std::string& suffix) {
  // The file exists a moment before it is locked; whoever locks it first in that moment (a
  // launch looking for files without an owner) gets it, and we try another name.
  constexpr int kAttempts = 10;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string path = folder + "/" + prefix + "XXXXXX" + suffix;
    const int fd = ::mkostemps(path.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd < 0) {
      const int code = errno;
      return lockError("cannot create a file in " + folder, code);
    }
    std::unique_ptr<LockedFile> file(new LockedFile(path, fd));
    if (tryFlock(fd) && file->isAtPath()) return file;
  }
  return Error{"file", EEXIST, "cannot create a file of our own in " + folder};
}

LockedFile::~LockedFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool LockedFile::isAtPath() const {
  struct stat held, named;
  return ::fstat(fd_, &held) == 0 && ::lstat(path_.c_str(), &named) == 0 && sameFile(held, named);
}

Result<void> LockedFile::remove() {
  if (!isAtPath()) return Error{"file", ENOENT, path_ + " no longer names the locked file"};
  if (::unlink(path_.c_str()) != 0) {
    const int code = errno;
    return lockError("cannot remove " + path_, code);
  }
  return {};
}

Result<void> LockedFile::moveTo(const std::string& to) {
  if (!isAtPath()) return Error{"file", ENOENT, path_ + " no longer names the locked file"};
  if (const auto moved = renameWithoutReplacing(path_, to); !moved)
    return lockError("cannot move " + path_ + " to " + to, moved.error().code);
  path_ = to;
  return {};
}

}  // namespace platform
