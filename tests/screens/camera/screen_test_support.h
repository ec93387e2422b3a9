#pragma once
// Resource folders with small images of known sizes for the screen tests.

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/image/image_resources.h"
#include "test_support.h"

namespace screentest {

// A resources folder of its own (images/, layouts/) in use while the object lives.
class ScopedResources {
 public:
  ScopedResources() {
    std::filesystem::create_directories(dir_.file("images"));
    std::filesystem::create_directories(dir_.file("layouts"));
    if (const char* old = std::getenv("UMBRIX_RESOURCES")) previous_ = old;
    setenv("UMBRIX_RESOURCES", dir_.path().c_str(), 1);
    platform::clearImageNamedCache();
  }
  ~ScopedResources() {
    if (previous_.empty()) {
      unsetenv("UMBRIX_RESOURCES");
    } else {
      setenv("UMBRIX_RESOURCES", previous_.c_str(), 1);
    }
    platform::clearImageNamedCache();
  }
  ScopedResources(const ScopedResources&) = delete;
  ScopedResources& operator=(const ScopedResources&) = delete;

  // A filled rectangle of `width` x `height` points as images/<name>.svg.
  void addImage(const std::string& name, double width, double height, const std::string& fill) {
    testsupport::writeBytes(dir_.file("images/" + name + ".svg"),
                            "<svg xmlns='http://www.w3.org/2000/svg' width='" +
                                std::to_string(width) + "' height='" + std::to_string(height) +
                                "'><rect width='100%' height='100%' fill='" + fill + "'/></svg>");
    platform::clearImageNamedCache();
  }
  std::string path() const { return dir_.path(); }

 private:
  testsupport::TempDir dir_;
  std::string previous_;
};

}  // namespace screentest
