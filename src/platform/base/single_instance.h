#pragma once
// One running application per home folder: the first window launch listens on a per-user
// socket named after its home, and a later launch for the same home hands its launch request
// (a URL, or nothing) to it and ends. Homes differ, sockets differ, so programs with separate
// homes (tests running side by side) never reach each other.

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace platform {

class SingleInstance {
 public:
  // Called on the listening thread with each request another launch handed over.
  using RequestHandler = std::function<void(const std::string& request)>;

  // The socket for a home: in $XDG_RUNTIME_DIR, else in a private folder under /tmp, named
  // after a hash of the home's path.
  static std::string socketPathFor(const std::string& home);

  struct Claim {
    std::unique_ptr<SingleInstance> instance;  // set when this process is now the one instance
    bool forwarded = false;                    // the request went to the running one
    std::string error;                         // neither: why
  };
  // Becomes the one instance listening on `socketPath`, or, when another process is, hands it
  // `request` and waits for its receipt.
  static Claim claim(const std::string& socketPath, const std::string& request,
                     RequestHandler handler);

  ~SingleInstance();  // stops listening and removes the socket
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

 private:
  SingleInstance(std::string path, int lockFd, int listenFd, int wakeFds[2],
                 RequestHandler handler);
  void serve();
  std::string path_;
  int lockFd_;
  int listenFd_;
  int wakeRead_;
  int wakeWrite_;
  RequestHandler handler_;
  std::thread thread_;
};

}  // namespace platform
