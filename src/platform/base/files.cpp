/*
 * Writes files atomically through a locked temporary that is renamed into place, moves files
 * without replacing others, opens and reads only regular files, and sweeps up temporaries left by
 * interrupted saves. writeFileAtomically and removeStaleTemporaries work together through the
 * ".tmp-" plus six characters naming, which isAtomicWriteTemporary recognises, and through flock
 * on the temporary: a live writer holds it, so the sweep skips that file. Errors are built by
 * fileError with domain "file" and the errno code. Folders made under the application home get
 * mode 0700.
 */
#include "platform/base/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include "platform/base/log.h"
#include "platform/base/paths.h"

namespace platform {

namespace {

// Together these set the tail that isAtomicWriteTemporary checks: 5 + 6 = 11 characters at the end
// of a name.
constexpr std::string_view kAtomicTemporaryMark = ".tmp-";
constexpr std::size_t kTemporarySuffixLength = 6;  // mkstemp's XXXXXX

const char* kindOfFile(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

// A folder gives EISDIR; every other kind of non-regular file gives EINVAL.
Error notRegular(const std::string& path, mode_t mode) {
  std::string text = path;
  text += " is not a regular file (";
  text += kindOfFile(mode);
  text += ")";
  return Error{"file", S_ISDIR(mode) ? EISDIR : EINVAL, std::move(text)};
}

}  // namespace

void syncFolder(const std::string& folder) {
  // An empty folder means the current one, as when the parent_path of "a.txt" is empty. Failures
  // are ignored, since this only adds durability.
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A short write drops what was written and loops to write the rest.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

Result<void> renameWithoutReplacing(const std::string& from, const std::string& to) {
  const auto fail = [&](int code) { return fileError("cannot move " + from + " to " + to, code); };
  // The no-replace rename fails with EEXIST at once when the name is taken; EINVAL, ENOSYS and
  // ENOTSUP mean the kernel or file system lacks it, so the code falls back to the next method.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return fail(errno);
  // link refuses a taken name with EEXIST, so on success the file has both names and the old one
  // is dropped.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return {};
  }
  if (errno == EEXIST) return fail(EEXIST);
  // Nor hard links: look first, then rename (another process could slip in between).
  struct stat info;
  if (::lstat(to.c_str(), &info) == 0) return fail(EEXIST);
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(errno);
  return {};
}

std::string errnoMessage(std::string_view what, int code) {
  std::string text(what);
  text += ": ";
  text += std::strerror(code);
  return text;
}

Error fileError(std::string_view what, int code) {
  return Error{"file", code, errnoMessage(what, code)};
}

Result<void> writeFileAtomically(const std::string& path, std::string_view bytes) {
  std::string temp = path + std::string(kAtomicTemporaryMark) + "XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    const int code = errno;
    return fileError("cannot create a temporary file beside " + path, code);
  }
  // Held until the file has its name: a launch sweeping up after a crash leaves it alone.
  ::flock(fd, LOCK_EX);
  auto fail = [&](std::string_view what) -> Error {
    // errno is read first, because unlink and close may overwrite it.
    const int code = errno;  // before close() and unlink() can change it
    Error error = fileError(std::string(what) + " " + temp, code);
    ::unlink(temp.c_str());
    ::close(fd);
    return error;
  };
  if (!writeAll(fd, bytes)) return fail("cannot write");
  // mkstemp creates the file as 0600; fchmod gives it ordinary 0644 permissions before it takes
  // the real name.
  if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) return fail("cannot flush");
  // rename replaces any file already at `path` in one step, so a reader sees either the old
  // content or the new, never a partial file.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    ::close(fd);
    return fileError("cannot rename " + temp + " to " + path, code);
  }
  ::close(fd);
  // Make the rename itself durable.
  syncFolder(std::filesystem::path(path).parent_path().string());
  return {};
}

Result<int> openRegularFile(const std::string& path) {
  // Looked at before it is opened, so that no device is ever opened; and again through the
  // descriptor, in case something else took the name in between.
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) {
    const int code = errno;
    return fileError("cannot open " + path, code);
  }
  if (!S_ISREG(info.st_mode)) return notRegular(path, info.st_mode);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int code = errno;
    return fileError("cannot open " + path, code);
  }
  // When fstat fails, info still holds the earlier regular-file result, so the ternary picks the
  // "cannot examine" error; when fstat succeeds on a non-regular file, it picks notRegular.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    const int code = errno;
    Error error = S_ISREG(info.st_mode) ? fileError("cannot examine " + path, code)
                                        : notRegular(path, info.st_mode);
    ::close(fd);
    return error;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

Result<std::string> readFile(const std::string& path) {
  Result<int> opened = openRegularFile(path);
  if (!opened) return opened.error();
  const int fd = *opened;
  struct stat info;
  std::string content;
  // Reserving is only a hint: a file reporting size 0 is still read until read() returns 0.
  if (::fstat(fd, &info) == 0 && info.st_size > 0)
    content.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int code = errno;
      ::close(fd);
      return fileError("cannot read " + path, code);
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return content;
}

std::string pathOfDescriptor(int fd, const std::string& path) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  struct stat viaProc, viaFd;
  // The /proc name is used only when it reaches the same device and inode as the descriptor;
  // otherwise the plain path is returned.
  if (::stat(proc.c_str(), &viaProc) == 0 && ::fstat(fd, &viaFd) == 0 &&
      viaProc.st_dev == viaFd.st_dev && viaProc.st_ino == viaFd.st_ino)
    return proc;
  return path;
}

bool makeDirectories(const std::string& path) {
  std::error_code ec;
  // The application's home holds the user's captures, settings and recordings: every folder
  // made for it (the home itself, and parents of it that were missing) is the user's alone.
  const std::string home = Paths::home();
  const std::filesystem::path target = std::filesystem::absolute(path, ec).lexically_normal();
  // Compares path components, so /h/ab is not within /h/a. An empty trailing component, as in
  // "/h/a/", counts as the end of `outer`.
  const auto within = [](const std::filesystem::path& inner, const std::filesystem::path& outer) {
    auto a = inner.begin(), b = outer.begin();
    for (; a != inner.end() && b != outer.end() && !b->empty(); ++a, ++b)
      if (*a != *b) return false;
    return b == outer.end() || b->empty();
  };
  if (!ec && !home.empty() && within(target, std::filesystem::path(home))) {
    std::vector<std::filesystem::path> missing;
    // Walks up to the nearest existing ancestor. For example, with /h/app missing and target
    // /h/app/x, missing is [/h/app/x, /h/app], and both are created parent first below. The break
    // stops at the root.
    for (auto at = target; !at.empty() && !std::filesystem::exists(at, ec); at = at.parent_path()) {
      missing.push_back(at);
      if (at == at.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
      if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) break;
    return std::filesystem::is_directory(path, ec);
  }
  // Folders outside the home get the default permissions.
  std::filesystem::create_directories(path, ec);
  return std::filesystem::is_directory(path, ec);
}

bool isAtomicWriteTemporary(std::string_view name) {
  const std::size_t tail = kAtomicTemporaryMark.size() + kTemporarySuffixLength;
  // A name that is only ".tmp-XXXXXX" has no base name and is refused.
  if (name.size() <= tail) return false;
  const std::string_view end = name.substr(name.size() - tail);
  if (end.substr(0, kAtomicTemporaryMark.size()) != kAtomicTemporaryMark) return false;
  for (const char c : end.substr(kAtomicTemporaryMark.size()))
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

int removeStaleTemporaries(const std::string& folder,
                           const std::function<bool(std::string_view name)>& isTemporary,
                           double minimumAgeSeconds) {
  int removed = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  const std::time_t now = std::time(nullptr);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!isTemporary(name)) continue;
    const std::string path = it->path().string();
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    // Age is measured from the last modification, in whole seconds.
    if (static_cast<double>(now - info.st_mtime) < minimumAgeSeconds) continue;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) continue;
    // A writer that is still alive holds its lock; one that was killed holds nothing.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (::unlink(path.c_str()) == 0) {
        log("removed %@, left by an interrupted save", path);
        ++removed;
      } else {
        const int code = errno;
        log("cannot remove %@, left by an interrupted save: %@", path, std::strerror(code));
      }
    }
    ::close(fd);
  }
  return removed;
}

}  // namespace platform
