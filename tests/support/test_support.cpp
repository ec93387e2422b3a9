/*
 * Supplies the shared test helpers: a unique temporary folder made with mkdtemp and removed
 * recursively, and a fixture that binds the main run loop to the test thread with a manual clock,
 * a temporary home and fresh user defaults. It also makes files that are no regular file, and runs
 * work under a watchdog thread that frees readers stuck on named pipes.
 */
#include "test_support.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/base/paths.h"
#include "platform/base/run_loop.h"
#include "platform/base/user_defaults.h"

namespace testsupport {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "umbrix-test-XXXXXX").string();
  // mkdtemp replaces the X's in the writable buffer. On failure path_ stays empty, and the
  // destructor then removes nothing.
  char* made = mkdtemp(pattern.data());
  path_ = made ? std::string(made) : std::string();
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps removal failures from throwing out of a destructor.
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

// home_ is constructed before this body runs, so setHome gets a real folder. The defaults are
// reset last, once the home points there.
MainLoopTest::MainLoopTest() : clock_(std::make_unique<platform::ScopedManualClock>(1000.0)) {
  platform::RunLoop::main().adoptCurrentThread();
  platform::RunLoop::main().reset();
  platform::Paths::setHome(home_.path());
  platform::UserDefaults::resetStandard();
}

MainLoopTest::~MainLoopTest() {
  // Whatever is still queued runs before the loop is reset. home_ is removed only after this body
  // ends.
  platform::RunLoop::main().drain();
  platform::RunLoop::main().reset();
  platform::UserDefaults::resetStandard();
}

void MainLoopTest::advance(double seconds) {
  platform::RunLoop::main().advance(seconds);
}

double MainLoopTest::now() const {
  return platform::clock().now();
}

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::string makeNamedPipe(const std::string& path) {
  EXPECT_EQ(::mkfifo(path.c_str(), 0644), 0) << path << ": " << std::strerror(errno);
  return path;
}

std::vector<OddFile> makeOddFiles(const std::string& folder, const std::string& name) {
  std::vector<OddFile> files;
  const std::string pipe = makeNamedPipe(folder + "/pipe-" + name);
  files.push_back({"named pipe", pipe});

  const std::string socketPath = folder + "/socket-" + name;
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  EXPECT_LT(socketPath.size(), sizeof address.sun_path) << "socket path too long";
  // address was zero-filled and strncpy copies at most one byte less than the buffer, so the name
  // always ends in a zero.
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::listen(sock, 1);
  ::close(sock);  // the socket file stays
  files.push_back({"socket", socketPath});

  const std::string dir = folder + "/folder-" + name;
  std::filesystem::create_directories(dir);
  writeBytes(dir + "/inside.txt", "kept");
  files.push_back({"folder", dir});

  const std::string link = folder + "/link-" + name;
  std::filesystem::create_symlink(pipe, link);
  files.push_back({"link to a named pipe", link});
  return files;
}

bool finishesWithin(double seconds, const std::function<void()>& work,
                    const std::vector<std::string>& paths) {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  bool late = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    // The predicate form returns at once if work finished before the wait began.
    if (changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return done; }))
      return;
    late = true;
    while (!done) {
      lock.unlock();
      for (const std::string& path : paths) {
        struct stat info;
        // lstat does not follow links, so only the pipe's own path is opened. O_NONBLOCK keeps the
        // watchdog from blocking: the open fails unless a reader is waiting. When it succeeds,
        // open and close release that reader.
        if (::lstat(path.c_str(), &info) != 0 || !S_ISFIFO(info.st_mode)) continue;
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      lock.lock();
    }
  });
  work();
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  changed.notify_all();
  watchdog.join();
  // late is read after join, so the watchdog no longer writes it.
  return !late;
}

bool finishesWithin(double seconds, const std::function<void()>& work,
                    const std::vector<OddFile>& files) {
  std::vector<std::string> paths;
  for (const OddFile& file : files) paths.push_back(file.path);
  return finishesWithin(seconds, work, paths);
}

}  // namespace testsupport
