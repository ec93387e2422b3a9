// The launch-request socket as a running window serves it: any bytes a client writes are
// answered once, a request within the limit reaches the handler whole and exactly once, one
// over it is refused without reaching it; a later launch's claim with the same bytes is
// forwarded or refused, never both, never retried.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/launch_url.h"
#include "fuzz_support.h"
#include "platform/base/single_instance.h"

using platform::SingleInstance;

namespace {

std::mutex gMutex;
std::vector<std::string> gReceived;

const std::string& socketPath() {
  static const std::string path = fuzzsupport::scratchFolder() + "/launch.socket";
  return path;
}

SingleInstance& instance() {
  static SingleInstance* running = [] {
    auto claim = SingleInstance::claim(socketPath(), "", [](const std::string& request) {
      // What the window does first with a request: tell whether it is ours.
      (void)umbrix::launchRequestOf(request);
      std::lock_guard lock(gMutex);
      gReceived.push_back(request);
      return true;
    });
    if (!claim.instance) std::abort();
    return claim.instance.release();  // lives as long as the process
  }();
  return *running;
}

std::vector<std::string> takeReceived() {
  std::lock_guard lock(gMutex);
  return std::exchange(gReceived, {});
}

// A client of our own: writes the bytes, closes its side and reads the whole answer.
std::string exchange(const std::string& bytes) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socketPath().c_str(), socketPath().size() + 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    std::abort();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;  // refused early: the answer says so
    done += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buffer[64];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
    reply.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return reply;
}

void check(const std::string& input) {
  const bool fits = input.size() <= SingleInstance::kMaxRequestBytes;

  // A raw client.
  const std::string reply = exchange(input);
  std::vector<std::string> received = takeReceived();
  if (fits && (reply != "ok\n" || received != std::vector<std::string>{input})) std::abort();
  if (!fits && (reply != "too-long\n" || !received.empty())) std::abort();

  // A later launch handing the same request over.
  auto claim = SingleInstance::claim(socketPath(), input, nullptr);
  received = takeReceived();
  if (claim.instance) std::abort();  // the running instance answers: never taken over
  if (fits != claim.forwarded || fits == !claim.refused.empty()) std::abort();
  if (received.size() != (fits ? 1u : 0u)) std::abort();  // sent once, or not at all
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  instance();
  const std::string input(reinterpret_cast<const char*>(data), size);
  check(input);
  // The same made just too long.
  if (input.size() <= SingleInstance::kMaxRequestBytes)
    check(input + std::string(SingleInstance::kMaxRequestBytes + 1 - input.size(), 'u'));
  return 0;
}
