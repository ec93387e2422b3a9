#pragma once
// Shared test helpers: a temporary folder and a fixture that puts the run loop on a test clock.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/clock.h"

namespace testsupport {

// A fresh folder removed again at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The test thread is the main thread, time comes from a manual clock starting at 1000 s, and
// the run loop starts empty. The application's home is a temporary folder.
class MainLoopTest : public ::testing::Test {
 protected:
  MainLoopTest();
  ~MainLoopTest() override;
  // Moves the test clock forward, firing what falls due.
  void advance(double seconds);
  double now() const;
  TempDir home_;
  std::unique_ptr<platform::ScopedManualClock> clock_;
};

void writeBytes(const std::string& path, const std::string& bytes);

// Things that are no regular file, made under `name` in `folder`: what a reader must refuse
// instead of waiting on it (a named pipe holds an ordinary open() until a writer comes).
struct OddFile {
  const char* kind;
  std::string path;
};
// A named pipe, a listening socket, a folder holding a file, a link to the named pipe; each
// path is `folder`/<kind>-`name`.
std::vector<OddFile> makeOddFiles(const std::string& folder, const std::string& name);
std::string makeNamedPipe(const std::string& path);

// Runs `work` on this thread, watched: when it has not finished after `seconds` of real time,
// the named pipes among `paths` are opened and closed for writing until it has, so that a
// reader stuck on one gets going again and the test fails instead of hanging. True when it
// finished in time.
bool finishesWithin(double seconds, const std::function<void()>& work,
                    const std::vector<std::string>& paths);
bool finishesWithin(double seconds, const std::function<void()>& work,
                    const std::vector<OddFile>& files);

}  // namespace testsupport
