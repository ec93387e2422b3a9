// One instance per home: the second claim hands its request over, a socket left by a dead
// instance is taken over, an instance that does not answer is replaced, a request is sent once
// and one over the limit refused, and separate homes never meet.
#include "platform/base/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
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
      return true;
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

// A running instance that does not take the request (its main thread is stuck: its handler
// declines, or never returns in time), or that holds the lock without listening, is replaced:
// the later claim listens in its place and says so, the request was sent once, and the old
// instance going away later leaves the new one's socket alone.
TEST_F(SingleInstanceTest, AnInstanceThatDoesNotAnswerIsReplacedAndTheRequestSentOnce) {
  enum class Stuck { Declines, Hangs, DoesNotListen };
  const struct {
    const char* label;
    Stuck stuck;
    const char* says;
  } cases[] = {
      {"declines", Stuck::Declines, "is busy and did not take the request"},
      {"hangs", Stuck::Hangs, "does not answer"},
      {"does not listen", Stuck::DoesNotListen, "does not listen"},
  };
  const SingleInstance::Timing quick{0.5, 0.3};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = socket(std::string("stuck-") + std::to_string(int(c.stuck)));
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    int calls = 0;
    std::unique_ptr<SingleInstance> stuck;
    int heldLock = -1;
    if (c.stuck == Stuck::DoesNotListen) {
      // Holds the lock, as a process hung before it listened.
      heldLock = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
      ASSERT_EQ(::flock(heldLock, LOCK_EX), 0);
    } else {
      auto first = SingleInstance::claim(path, "", [&](const std::string&) {
        std::unique_lock lock(mutex);
        ++calls;
        released.notify_all();
        if (c.stuck == Stuck::Hangs) released.wait(lock, [&] { return release; });
        return false;
      });
      ASSERT_TRUE(first.instance) << first.error;
      stuck = std::move(first.instance);
    }
    Received received;
    auto later = SingleInstance::claim(path, "umbrix-korvane://video", received.handler(), quick);
    ASSERT_TRUE(later.instance) << later.error;
    EXPECT_FALSE(later.forwarded);
    EXPECT_NE(later.notice.find(c.says), std::string::npos) << later.notice;
    EXPECT_NE(later.notice.find("takes its place"), std::string::npos) << later.notice;
    if (c.stuck != Stuck::DoesNotListen) {
      EXPECT_NE(later.notice.find("(process " + std::to_string(::getpid()) + ")"),
                std::string::npos)
          << later.notice;
    }
    {
      std::unique_lock lock(mutex);
      // The hung one got it (it may be slow to say so) and nobody got it again.
      if (c.stuck == Stuck::Hangs)
        released.wait_for(lock, std::chrono::seconds(10), [&] { return calls > 0; });
      EXPECT_EQ(calls, c.stuck == Stuck::DoesNotListen ? 0 : 1);
      release = true;
    }
    released.notify_all();
    // The next launch reaches the new instance, also once the stuck one has gone.
    EXPECT_TRUE(SingleInstance::claim(path, "umbrix-korvane://photo", nullptr, quick).forwarded);
    stuck.reset();
    if (heldLock >= 0) ::close(heldLock);
    EXPECT_TRUE(SingleInstance::claim(path, "umbrix-korvane://selfie", nullptr, quick).forwarded);
    EXPECT_EQ(received.waitFor(2),
              (std::vector<std::string>{"umbrix-korvane://photo", "umbrix-korvane://selfie"}));
  }
}

// A request over the limit is refused once with the reason and never reaches the instance: a
// claim does not even send it, and a client that sends it anyway is answered "too-long".
TEST_F(SingleInstanceTest, ARequestOverTheLimitIsRefusedOnceAndNeverCarriedOut) {
  Received received;
  auto first = SingleInstance::claim(socket("e.socket"), "", received.handler());
  ASSERT_TRUE(first.instance) << first.error;
  const std::string longest(SingleInstance::kMaxRequestBytes, 'u');
  // Well past the limit: the answer still reaches a sender that is still writing.
  const std::string tooLong = longest + std::string(70000, 'u');

  const auto started = std::chrono::steady_clock::now();
  auto refused = SingleInstance::claim(socket("e.socket"), longest + "u", nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_FALSE(refused.forwarded);
  EXPECT_FALSE(refused.instance);
  EXPECT_NE(refused.refused.find("too long (65537 bytes; at most 65536)"), std::string::npos)
      << refused.refused;

  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket("e.socket").c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  for (std::size_t done = 0; done < tooLong.size();) {
    const ssize_t n = ::send(fd, tooLong.data() + done, tooLong.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buffer[64];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
    reply.append(buffer, std::size_t(n));
  ::close(fd);
  EXPECT_EQ(reply, "too-long\n");

  // The longest allowed still goes through, once.
  EXPECT_TRUE(SingleInstance::claim(socket("e.socket"), longest, nullptr).forwarded);
  // Carried out before the answer came: anything more would be a second sending.
  EXPECT_EQ(received.waitFor(1), std::vector<std::string>{longest});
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
  // The name never changes between builds: a newer build finds a running older one by it.
  EXPECT_EQ(a, runtime.path() + "/umbrix-76c8dcf8195c164d.socket");
  ::unsetenv("XDG_RUNTIME_DIR");
  const std::string fallback = SingleInstance::socketPathFor("/tmp/test-home");
  EXPECT_EQ(fallback.rfind("/tmp/umbrix-" + std::to_string(::getuid()) + "/", 0), 0u) << fallback;
}

}  // namespace
