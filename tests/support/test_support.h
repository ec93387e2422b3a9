#pragma once
// Shared test helpers: a temporary folder and a fixture that puts the run loop on a test clock.

#include <gtest/gtest.h>

#include <memory>
#include <string>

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

}  // namespace testsupport
