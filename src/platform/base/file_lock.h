#pragma once
// Files locked against other processes (flock): the lock lasts as long as the LockedFile lives,
// and the system releases it when the holding process ends, however it ends. That tells a file
// in use from one whose owner is gone. The descriptor is closed on exec, so programs we start
// never inherit a lock.
//
// Two LockedFile objects on one file exclude each other also within one process.

#include <memory>
#include <string>

namespace platform {

class LockedFile {
 public:
  // Opens `path` (created when missing) and locks it, waiting at most `timeoutSeconds` while
  // another holder has it. Nothing, with the reason in `error`, when it cannot be opened or
  // the wait runs out.
  static std::unique_ptr<LockedFile> lock(const std::string& path, double timeoutSeconds,
                                          std::string* error = nullptr);
  // Locks an existing regular file without waiting. Nothing when another holder has it (then
  // `busy` is set), when it is missing or not a regular file, or when the path no longer names
  // the file that was locked (it was removed or replaced meanwhile).
  static std::unique_ptr<LockedFile> tryLockExisting(const std::string& path, bool* busy = nullptr,
                                                     std::string* error = nullptr);
  // Creates a new, empty file named `prefix` + six unique characters + `suffix` in `folder`,
  // and locks it.
  static std::unique_ptr<LockedFile> createUnique(const std::string& folder,
                                                  const std::string& prefix,
                                                  const std::string& suffix,
                                                  std::string* error = nullptr);

  ~LockedFile();
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;

  const std::string& path() const { return path_; }
  int descriptor() const { return fd_; }
  // Whether path() still names the locked file.
  bool isAtPath() const;
  // Removes the file from its folder when path() still names it (never another file that took
  // its name). The lock lasts until this object goes.
  bool remove(std::string* error = nullptr);
  // Moves the file to `to` (never over an existing file) when path() still names it; path()
  // is `to` afterwards.
  bool moveTo(const std::string& to, std::string* error = nullptr);

 private:
  LockedFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;
};

}  // namespace platform
