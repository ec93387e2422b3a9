// One instance per home: the second claim hands its request over, a socket left by a dead
// instance is taken over, and separate homes never meet.
#include "platform/base/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using platform::SingleInstance;

// What the listening side was handed, waited for with a bound.
struct Received {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> requests;
  SingleInstance::RequestHandler handler() {
    return [this](const std::string& request) {
      std::lock_guard lock(mutex);
      requests.push_back(request);
      changed.notify_all();
    };
  }
  std::vector<std::string> waitFor(std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return requests.size() >= count; });
    return requests;
  }
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  std::string socket(const std::string& name) const { return dir_.path() + "/" + name; }
  testsupport::TempDir dir_;
};

TEST_F(SingleInstanceTest, LaterClaimsHandTheirRequestsToTheInstanceAndReturnForwarded) {
  Received received;
  auto first =
      SingleInstance::claim(socket("a.socket"), "umbrix-korvane://photo", received.handler());
  ASSERT_TRUE(first.instance) << first.error;
  EXPECT_FALSE(first.forwarded);
  // The first claim's own request is its own business, never delivered to itself.
  const std::vector<std::string> requests = {"umbrix-korvane://video", "",
                                             std::string("umbrix-korvane://x\ny\0z", 22),
                                             std::string(20000, 'u')};
  for (const auto& request : requests) {
    auto later = SingleInstance::claim(socket("a.socket"), request, nullptr);
    EXPECT_TRUE(later.forwarded) << later.error;
    EXPECT_FALSE(later.instance);
  }
  EXPECT_EQ(received.waitFor(requests.size()), requests);
}

TEST_F(SingleInstanceTest, TheNextClaimTakesOverOnceTheInstanceIsGone) {
  Received received;
  {
    auto first = SingleInstance::claim(socket("b.socket"), "", received.handler());
    ASSERT_TRUE(first.instance) << first.error;
  }
  EXPECT_FALSE(std::filesystem::exists(socket("b.socket")));
  auto second = SingleInstance::claim(socket("b.socket"), "umbrix-korvane://video", nullptr);
  EXPECT_TRUE(second.instance) << second.error;
  EXPECT_FALSE(second.forwarded);
}

TEST_F(SingleInstanceTest, ASocketLeftByADeadInstanceIsTakenOverNotConnectedTo) {
  // A crash leaves the socket file and an unlocked lock file; nobody listens.
  const std::string path = socket("c.socket");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  testsupport::writeBytes(path + ".lock", "");
  Received received;
  auto claim = SingleInstance::claim(path, "", received.handler());
  ASSERT_TRUE(claim.instance) << claim.error;
  auto later = SingleInstance::claim(path, "umbrix-korvane://selfie", nullptr);
  EXPECT_TRUE(later.forwarded) << later.error;
  EXPECT_EQ(received.waitFor(1), std::vector<std::string>{"umbrix-korvane://selfie"});
}

TEST_F(SingleInstanceTest, AnUnusablePathIsAnErrorNotAForward) {
  for (const std::string& path :
       {socket("missing-folder/d.socket"), dir_.path() + "/" + std::string(200, 's')}) {
    SCOPED_TRACE(path);
    auto claim = SingleInstance::claim(path, "umbrix-korvane://video", nullptr);
    EXPECT_FALSE(claim.instance);
    EXPECT_FALSE(claim.forwarded);
    EXPECT_NE(claim.error, "");
  }
}

TEST(SingleInstancePath, EachHomeHasItsOwnSocketInTheRuntimeFolder) {
  testsupport::TempDir runtime;
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  const std::string a = SingleInstance::socketPathFor("/home/ann/.local/share/umbrix");
  EXPECT_EQ(a, SingleInstance::socketPathFor("/home/ann/.local/share/umbrix"));
  EXPECT_NE(a, SingleInstance::socketPathFor("/home/ann/.local/share/umbrix2"));
  EXPECT_NE(a, SingleInstance::socketPathFor("/tmp/test-home"));
  EXPECT_EQ(a.rfind(runtime.path() + "/umbrix-", 0), 0u) << a;
  ::unsetenv("XDG_RUNTIME_DIR");
  const std::string fallback = SingleInstance::socketPathFor("/tmp/test-home");
  EXPECT_EQ(fallback.rfind("/tmp/umbrix-" + std::to_string(::getuid()) + "/", 0), 0u) << fallback;
}

}  // namespace
