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

namespace platform {

namespace {

constexpr std::size_t kMaxRequest = 64 * 1024;
constexpr int kIoTimeoutMs = 5000;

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

// Reads until the peer closes its side, the size cap or the time limit; false on a timeout or
// an error.
bool readAll(int fd, std::string& out) {
  char buffer[4096];
  while (out.size() < kMaxRequest) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kIoTimeoutMs) <= 0) return false;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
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
  // FNV-1a: the same home gives the same name in every build and process.
  std::uint64_t hash = 1469598103934665603ull;
  for (const unsigned char c : home) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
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

SingleInstance::Claim SingleInstance::claim(const std::string& socketPath,
                                            const std::string& request, RequestHandler handler) {
  Claim claim;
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
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string lastError;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::flock(lockFd, LOCK_EX | LOCK_NB) == 0) {
      ::unlink(socketPath.c_str());
      const int listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (listenFd < 0 ||
          ::bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          ::listen(listenFd, 8) != 0) {
        claim.error = systemError(joined("cannot listen on ", socketPath));
        if (listenFd >= 0) ::close(listenFd);
        ::close(lockFd);
        return claim;
      }
      int wake[2];
      if (::pipe2(wake, O_CLOEXEC) != 0) {
        claim.error = systemError("cannot make a pipe");
        ::close(listenFd);
        ::unlink(socketPath.c_str());
        ::close(lockFd);
        return claim;
      }
      claim.instance.reset(
          new SingleInstance(socketPath, lockFd, listenFd, wake, std::move(handler)));
      return claim;
    }
    if (errno != EWOULDBLOCK) {
      claim.error = systemError(joined("cannot lock ", lockPath));
      ::close(lockFd);
      return claim;
    }
    // Another process holds the lock: hand it the request. It may still be setting up its
    // socket, so a refused connection is tried again for a while.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      std::string reply;
      const bool sent = writeAll(fd, request) && ::shutdown(fd, SHUT_WR) == 0;
      const bool answered = sent && readAll(fd, reply) && reply == "ok\n";
      ::close(fd);
      if (answered) {
        ::close(lockFd);
        claim.forwarded = true;
        return claim;
      }
      lastError = "the running instance did not confirm the request";
    } else {
      lastError = systemError(joined("cannot reach the running instance at ", socketPath));
      if (fd >= 0) ::close(fd);
    }
    ::usleep(50 * 1000);
  }
  ::close(lockFd);
  claim.error = lastError;
  return claim;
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
  ::unlink(path_.c_str());
  ::close(listenFd_);
  ::close(wakeRead_);
  ::close(wakeWrite_);
  ::close(lockFd_);  // last: a new instance may take over once the socket is gone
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
    // A request cut short (the other side died or stalled) is dropped, never half carried out.
    if (readAll(fd, request)) {
      if (handler_) handler_(request);
      writeAll(fd, "ok\n");
    }
    ::close(fd);
  }
}

}  // namespace platform
