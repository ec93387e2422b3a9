#include "platform/base/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/base/hash.h"

namespace platform {

namespace {

constexpr int kIoTimeoutMs = 5000;
constexpr char kTaken[] = "ok\n";
constexpr char kTooLong[] = "too-long\n";
constexpr char kNotTaken[] = "not-taken\n";

// The parts of a message are appended one by one: GCC 12 at -O3 warns falsely about a literal
// added to a std::string.
std::string joined(const char* head, const std::string& tail) {
  std::string text = head;
  text += tail;
  return text;
}

std::string systemError(const std::string& what) {
  std::string text = what;
  text += ": ";
  text += std::strerror(errno);
  return text;
}

bool fillAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

enum class ReadEnd { Closed, TooLong, Failed };

// Reads until the peer closes its side, past `limit` bytes, the time limit or an error.
ReadEnd readAll(int fd, std::string& out, std::size_t limit, int timeoutMs) {
  char buffer[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return ReadEnd::Failed;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return ReadEnd::Failed;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ReadEnd::Failed;
    if (n == 0) return ReadEnd::Closed;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > limit) return ReadEnd::TooLong;
  }
}

// The process that holds the lock, as it wrote itself into the lock file ("" when unknown).
std::string lockHolder(int lockFd) {
  char text[32] = {};
  const ssize_t n = ::pread(lockFd, text, sizeof text - 1, 0);
  if (n <= 0) return "";
  std::string pid(text, static_cast<std::size_t>(n));
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  return pid.find_first_not_of("0123456789") == std::string::npos ? pid : "";
}

bool writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string SingleInstance::socketPathFor(const std::string& home) {
  // The same home gives the same name in every build and process. The name has always been
  // hashed from this basis (the usual FNV-1a basis with its last digit missing); running
  // instances of earlier builds are found by it, so it stays.
  constexpr std::uint64_t kSocketNameBasis = 1469598103934665603ull;
  const std::uint64_t hash = fnv1a64(home, kSocketNameBasis);
  char name[40];
  std::snprintf(name, sizeof name, "umbrix-%016llx.socket", static_cast<unsigned long long>(hash));
  std::string folder;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    folder = runtime;
  } else {
    // No runtime folder: a private one of ours, so that no other user can listen in its place.
    folder = joined("/tmp/umbrix-", std::to_string(::getuid()));
    ::mkdir(folder.c_str(), 0700);
  }
  folder += '/';
  folder += name;
  return folder;
}

SingleInstance::Claim SingleInstance::listen(const std::string& socketPath, int lockFd,
                                             RequestHandler handler) {
  Claim claim;
  sockaddr_un address;
  fillAddress(socketPath, address);
  ::unlink(socketPath.c_str());
  const int listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd < 0 ||
      ::bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenFd, 8) != 0) {
    claim.error = systemError(joined("cannot listen on ", socketPath));
    if (listenFd >= 0) ::close(listenFd);
    if (lockFd >= 0) ::close(lockFd);
    return claim;
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    claim.error = systemError("cannot make a pipe");
    ::close(listenFd);
    ::unlink(socketPath.c_str());
    if (lockFd >= 0) ::close(lockFd);
    return claim;
  }
  claim.instance.reset(new SingleInstance(socketPath, lockFd, listenFd, wake, std::move(handler)));
  struct stat made {};
  if (::stat(socketPath.c_str(), &made) == 0) {
    claim.instance->device_ = made.st_dev;
    claim.instance->inode_ = made.st_ino;
  }
  return claim;
}

SingleInstance::Claim SingleInstance::claim(const std::string& socketPath,
                                            const std::string& request, RequestHandler handler,
                                            Timing timing) {
  Claim claim;
  if (request.size() > kMaxRequestBytes) {
    claim.refused = joined("the launch request is too long (", std::to_string(request.size()));
    claim.refused += " bytes; at most ";
    claim.refused += std::to_string(kMaxRequestBytes);
    claim.refused += ")";
    return claim;
  }
  sockaddr_un address;
  if (!fillAddress(socketPath, address)) {
    claim.error = joined("the instance socket's path is too long: ", socketPath);
    return claim;
  }
  // The lock beside the socket tells a running instance from a socket a crash left behind.
  const std::string lockPath = socketPath + ".lock";
  const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0) {
    claim.error = systemError(joined("cannot open ", lockPath));
    return claim;
  }
  // Who holds the lock, for the message of a launch that finds this process hung.
  auto noteHolder = [lockFd] {
    const std::string pid = std::to_string(::getpid()) + "\n";
    const bool noted = ::ftruncate(lockFd, 0) == 0 && ::pwrite(lockFd, pid.data(), pid.size(), 0) ==
                                                          static_cast<ssize_t>(pid.size());
    (void)noted;  // only a message's detail depends on it
  };
  // Whoever listens without answering, or holds the lock without listening, is replaced: this
  // process listens in its place (the lock stays with the other one until it ends).
  auto takeOver = [&](bool locked, const std::string& why) {
    const std::string holder = locked ? std::string() : lockHolder(lockFd);
    if (locked) {
      noteHolder();
    } else {
      ::close(lockFd);
    }
    Claim taken = listen(socketPath, locked ? lockFd : -1, std::move(handler));
    if (taken.instance) {
      taken.notice = "the running instance";
      if (!holder.empty()) {
        taken.notice += " (process ";
        taken.notice += holder;
        taken.notice += ")";
      }
      taken.notice += " ";
      taken.notice += why;
      taken.notice += "; this one takes its place";
    }
    return taken;
  };
  const auto listenDeadline = std::chrono::steady_clock::now() +
                              std::chrono::milliseconds(static_cast<long>(timing.listen * 1000));
  for (;;) {
    const bool locked = ::flock(lockFd, LOCK_EX | LOCK_NB) == 0;
    if (!locked && errno != EWOULDBLOCK) {
      claim.error = systemError(joined("cannot lock ", lockPath));
      ::close(lockFd);
      return claim;
    }
    // Whoever listens gets the request, with or without the lock (one that took over from a
    // hung instance has none). A socket nobody listens on is one a crash left behind.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      claim.error = systemError("cannot make a socket");
      ::close(lockFd);
      return claim;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      // Sent once, whatever comes of it: the other side may have received it already.
      std::string reply;
      const bool sent = writeAll(fd, request) && ::shutdown(fd, SHUT_WR) == 0;
      if (sent) readAll(fd, reply, 64, static_cast<int>(timing.reply * 1000));
      ::close(fd);
      if (reply == kTaken) {
        ::close(lockFd);
        claim.forwarded = true;
        return claim;
      }
      if (reply == kTooLong) {
        ::close(lockFd);
        claim.refused = "the running instance refused the launch request as too long";
        return claim;
      }
      return takeOver(
          locked, reply == kNotTaken ? "is busy and did not take the request" : "does not answer");
    }
    ::close(fd);
    if (locked) {
      noteHolder();
      return listen(socketPath, lockFd, std::move(handler));
    }
    // The lock's holder may still be setting up its socket: tried again for a while.
    if (std::chrono::steady_clock::now() >= listenDeadline)
      return takeOver(false, "does not listen");
    ::usleep(50 * 1000);
  }
}

SingleInstance::SingleInstance(std::string path, int lockFd, int listenFd, int wakeFds[2],
                               RequestHandler handler)
    : path_(std::move(path)),
      lockFd_(lockFd),
      listenFd_(listenFd),
      wakeRead_(wakeFds[0]),
      wakeWrite_(wakeFds[1]),
      handler_(std::move(handler)) {
  thread_ = std::thread([this] { serve(); });
}

SingleInstance::~SingleInstance() {
  const char stop = 1;
  while (::write(wakeWrite_, &stop, 1) < 0 && errno == EINTR) {
  }
  thread_.join();
  // A later launch may have taken the socket's name over: that one stays.
  struct stat now {};
  if (::stat(path_.c_str(), &now) == 0 && now.st_dev == device_ && now.st_ino == inode_)
    ::unlink(path_.c_str());
  ::close(listenFd_);
  ::close(wakeRead_);
  ::close(wakeWrite_);
  if (lockFd_ >= 0) ::close(lockFd_);  // last: a new instance may take over once the socket is gone
}

void SingleInstance::serve() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string request;
    // A request cut short (the other side died or stalled) is dropped, never half carried out;
    // one over the limit is refused whole.
    switch (readAll(fd, request, kMaxRequestBytes, kIoTimeoutMs)) {
      case ReadEnd::Closed:
        writeAll(fd, handler_ && !handler_(request) ? kNotTaken : kTaken);
        break;
      case ReadEnd::TooLong: {
        writeAll(fd, kTooLong);
        // The rest is read and dropped, up to a bound: closing with it unread would reset the
        // connection before the sender reads the answer.
        ::shutdown(fd, SHUT_WR);
        std::string rest;
        for (int pieces = 0;
             pieces < 16 && readAll(fd, rest, kMaxRequestBytes, kIoTimeoutMs) == ReadEnd::TooLong;
             ++pieces)
          rest.clear();
        break;
      }
      case ReadEnd::Failed:
        break;
    }
    ::close(fd);
  }
}

}  // namespace platform
