#pragma once
// Files locked against other processes (flock): the lock lasts as long as the LockedFile lives,
// and the system releases it when the holding process ends, however it ends. That tells a file
// in use from one whose owner is gone. The descriptor is closed on exec, so programs we start
// never inherit a lock.
//
// Two LockedFile objects on one file exclude each other also within one process.

#include <memory>
#include <string>

#include "platform/base/result.h"

namespace platform {

class LockedFile {
 public:
  // The errors are of domain "file" with an errno code; EWOULDBLOCK says that another holder
  // has the lock.
  //
  // Opens `path` (created when missing) and locks it, waiting at most `timeoutSeconds` while
  // another holder has it. An error when it cannot be opened or the wait runs out.
  static Result<std::unique_ptr<LockedFile>> lock(const std::string& path, double timeoutSeconds);
  // Locks an existing regular file without waiting. An error when another holder has it
  // (EWOULDBLOCK), when it is missing or not a regular file, or when the path no longer names
  // the file that was locked (it was removed or replaced meanwhile).
  static Result<std::unique_ptr<LockedFile>> tryLockExisting(const std::string& path);
  // Creates a new, empty file named `prefix` + six unique characters + `suffix` in `folder`,
  // and locks it.
  static Result<std::unique_ptr<LockedFile>> createUnique(const std::string& folder,
                                                          const std::string& prefix,
                                                          const std::string& suffix);

  ~LockedFile();
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;

  const std::string& path() const { return path_; }
  int descriptor() const { return fd_; }
  // Whether path() still names the locked file.
  bool isAtPath() const;
  // Removes the file from its folder when path() still names it (never another file that took
  // its name). The lock lasts until this object goes.
  Result<void> remove();
  // Moves the file to `to` (never over an existing file) when path() still names it; path()
  // is `to` afterwards.
  Result<void> moveTo(const std::string& to);

 private:
  LockedFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;
};

}  // namespace platform
