/*
 * Chooses the application's home folder and derives the other folders from it, locates the
 * resources folder, and builds file URLs. gHome, guarded by gMutex, is set either by setHome or
 * lazily by home() through resolveHome. documentsDirectory and photoLibraryIndexDirectory both
 * read through home().
 */
#include "platform/base/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/base/log.h"

namespace platform {

namespace {
std::mutex gMutex;
std::string gHome;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}
}  // namespace

std::optional<std::string> Paths::accountHome() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when there is no fixed limit; a 16 KB buffer is used then.
  if (size <= 0) size = 16384;
  std::vector<char> buffer(static_cast<std::size_t>(size));
  passwd entry{};
  passwd* found = nullptr;
  // A failed lookup, a missing entry, or a home directory that is not absolute all yield nothing.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir || found->pw_dir[0] != '/')
    return std::nullopt;
  return std::string(found->pw_dir);
}

Result<std::string> Paths::resolveHome(
    const std::optional<std::string>& commandLineHome,
    const std::function<std::optional<std::string>()>& accountHomeLookup) {
  // An empty command-line value counts as not given.
  if (commandLineHome && !commandLineHome->empty()) return *commandLineHome;
  if (auto home = env("UMBRIX_HOME"); !home.empty()) return home;
  if (auto data = env("XDG_DATA_HOME"); !data.empty()) return data + "/umbrix";
  std::string user = env("HOME");
  // The lookup runs only when HOME is unset or empty; an empty function acts like a lookup that
  // found nothing.
  if (user.empty()) user = accountHomeLookup ? accountHomeLookup().value_or("") : "";
  if (user.empty())
    return Error{"file", ENOENT,
                 "no home folder for the application's files: HOME is not set and the account "
                 "has no home folder; choose one with --home or UMBRIX_HOME"};
  return user + "/.local/share/umbrix";
}

void Paths::setHome(const std::string& home) {
  std::lock_guard lock(gMutex);
  std::error_code ec;
  auto absolute = std::filesystem::absolute(home, ec);
  // If absolute() fails the text is kept as given. Otherwise it is normalised, so "data/../x"
  // becomes the current folder plus "/x". Trailing slashes are then stripped, but "/" keeps its
  // single slash.
  gHome = ec ? home : absolute.lexically_normal().string();
  while (gHome.size() > 1 && gHome.back() == '/') gHome.pop_back();
}

std::string Paths::home() {
  {
    std::lock_guard lock(gMutex);
    if (!gHome.empty()) return gHome;
  }
  // The program chooses the home before anything uses it; this is the fallback of code run
  // without that choice, where a home that cannot be found is a folder that cannot be made.
  const Result<std::string> resolved = resolveHome(std::nullopt);
  // Two threads making the first call at the same time may both resolve the home; the later
  // setHome wins.
  if (!resolved) log("%@", resolved.error().message);
  setHome(resolved ? *resolved : std::string("/nonexistent/umbrix-home"));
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
    // An install is recognised by its layouts folder.
    if (std::filesystem::is_directory(installed / "layouts", ec)) return installed.string();
    // Run from a build folder: the resources of the source tree it sits in.
    for (auto dir = exe.parent_path(); !dir.empty() && dir != dir.root_path();
         dir = dir.parent_path()) {
      if (std::filesystem::is_directory(dir / "resources" / "layouts", ec))
        return (dir / "resources").string();
    }
  }
  // This last fallback is fixed when the program is built.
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
