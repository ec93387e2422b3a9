#include "test_support.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/base/paths.h"
#include "platform/base/run_loop.h"
#include "platform/base/user_defaults.h"

namespace testsupport {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "umbrix-test-XXXXXX").string();
  char* made = mkdtemp(pattern.data());
  path_ = made ? std::string(made) : std::string();
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

MainLoopTest::MainLoopTest() : clock_(std::make_unique<platform::ScopedManualClock>(1000.0)) {
  platform::RunLoop::main().adoptCurrentThread();
  platform::RunLoop::main().reset();
  platform::Paths::setHome(home_.path());
  platform::UserDefaults::resetStandard();
}

MainLoopTest::~MainLoopTest() {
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

}  // namespace testsupport
