#include "platform/base/paths.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace platform {

namespace {
std::mutex gMutex;
std::string gHome;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}
}  // namespace

std::string Paths::resolveHome(const std::optional<std::string>& commandLineHome) {
  if (commandLineHome && !commandLineHome->empty()) return *commandLineHome;
  if (auto home = env("UMBRIX_HOME"); !home.empty()) return home;
  if (auto data = env("XDG_DATA_HOME"); !data.empty()) return data + "/umbrix";
  std::string user = env("HOME");
  if (user.empty()) user = "/tmp";
  return user + "/.local/share/umbrix";
}

void Paths::setHome(const std::string& home) {
  std::lock_guard lock(gMutex);
  std::error_code ec;
  auto absolute = std::filesystem::absolute(home, ec);
  gHome = ec ? home : absolute.lexically_normal().string();
  while (gHome.size() > 1 && gHome.back() == '/') gHome.pop_back();
}

std::string Paths::home() {
  {
    std::lock_guard lock(gMutex);
    if (!gHome.empty()) return gHome;
  }
  setHome(resolveHome(std::nullopt));
  std::lock_guard lock(gMutex);
  return gHome;
}

std::string Paths::documentsDirectory() {
  return home() + "/Documents";
}

std::string Paths::photoLibraryIndexDirectory() {
  return home() + "/Library/Photos";
}

std::string Paths::resourcesDirectory() {
  if (auto fromEnv = env("UMBRIX_RESOURCES"); !fromEnv.empty()) return fromEnv;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    // Installed: PREFIX/bin/umbrix reads PREFIX/share/umbrix.
    const auto installed = exe.parent_path().parent_path() / "share" / "umbrix";
    if (std::filesystem::is_directory(installed / "layouts", ec)) return installed.string();
    // Run from a build folder: the resources of the source tree it sits in.
    for (auto dir = exe.parent_path(); !dir.empty() && dir != dir.root_path();
         dir = dir.parent_path()) {
      if (std::filesystem::is_directory(dir / "resources" / "layouts", ec))
        return (dir / "resources").string();
    }
  }
  return UMBRIX_SOURCE_RESOURCES;
}

std::string Paths::fileURL(const std::string& path) {
  static const char* digits = "0123456789ABCDEF";
  std::string url = "file://";
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      url += c;
    } else {
      url += '%';
      url += digits[byte >> 4];
      url += digits[byte & 0xF];
    }
  }
  return url;
}

}  // namespace platform
