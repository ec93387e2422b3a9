#pragma once
// A full disk for the writing tests: a character device like /dev/full (every write to it fails
// with ENOSPC), made in the test's own folder so that no test writes to the system's.

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>

namespace testsupport {

// False where device nodes cannot be made (no privilege for it).
inline bool makeFullDevice(const std::string& path) {
  return mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0;
}

inline bool isCharacterDevice(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISCHR(info.st_mode);
}

}  // namespace testsupport
