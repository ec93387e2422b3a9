#pragma once
// One running application per home folder: the first window launch listens on a per-user
// socket named after its home, and a later launch for the same home hands its launch request
// (a URL, or nothing) to it and ends. Homes differ, sockets differ, so programs with separate
// homes (tests running side by side) never reach each other.
//
// A request is sent once: the sender writes it, closes its side and waits for the answer. The
// running instance answers "ok" once its handler took the request, "too-long" for one over the
// size limit, and "not-taken" when its handler could not take it (its main thread does not
// answer). A later launch that gets no "ok" from a running instance (hung, or not listening)
// takes its place on the socket and says so; it never sends a request twice.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace platform {

class SingleInstance {
 public:
  // Called on the listening thread with each request another launch handed over; true once the
  // request is taken (it will be carried out), false when it cannot be taken now (the sender
  // then carries it out itself). It may wait a little for the application, well within
  // Timing::reply.
  using RequestHandler = std::function<bool(const std::string& request)>;

  // The longest request either side accepts.
  static constexpr std::size_t kMaxRequestBytes = 64 * 1024;

  // The socket for a home: in $XDG_RUNTIME_DIR, else in a private folder under /tmp, named
  // after a hash of the home's path.
  static std::string socketPathFor(const std::string& home);

  struct Timing {
    double reply = 15;  // seconds a sender waits for the running instance's answer
    double listen = 3;  // seconds a locked instance may take to start listening
  };
  struct Claim {
    std::unique_ptr<SingleInstance> instance;  // set when this process is now the one instance
    bool forwarded = false;                    // the running one took the request
    std::string refused;  // the request was refused (too long): neither forwarded nor kept
    std::string notice;   // with `instance`: the running one did not answer, and why
    std::string error;    // none of the above: why
  };
  // Becomes the one instance listening on `socketPath`, or, when another process is, hands it
  // `request` and waits for its answer.
  static Claim claim(const std::string& socketPath, const std::string& request,
                     RequestHandler handler, Timing timing);
  static Claim claim(const std::string& socketPath, const std::string& request,
                     RequestHandler handler) {
    return claim(socketPath, request, std::move(handler), Timing{});
  }

  ~SingleInstance();  // stops listening and removes the socket, unless another took it over
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

 private:
  SingleInstance(std::string path, int lockFd, int listenFd, int wakeFds[2],
                 RequestHandler handler);
  static Claim listen(const std::string& socketPath, int lockFd, RequestHandler handler);
  void serve();
  std::string path_;
  int lockFd_;  // -1 for an instance that took over from one that still holds the lock
  int listenFd_;
  int wakeRead_;
  int wakeWrite_;
  dev_t device_ = 0;  // the socket file this instance made
  ino_t inode_ = 0;
  RequestHandler handler_;
  std::thread thread_;
};

}  // namespace platform
