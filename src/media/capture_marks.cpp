/*
 * Keeps the recovery marks as empty files in one folder under the home: mark creates one, clear
 * removes it, and marked lists them sorted. Each name is first checked to be a single path
 * component, so a mark never lands outside the folder. Failures are only logged, never returned.
 */
#include "media/capture_marks.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "platform/base/files.h"
#include "platform/base/log.h"
#include "platform/base/paths.h"

namespace umbrix {

namespace {
// A media file name, never a path: a mark cannot reach outside its folder.
bool isPlainName(const std::string& name) {
  // An empty name, "." or ".." would name the folder or its parent rather than a file in it.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}
}  // namespace

std::string CaptureMarks::folder() {
  return platform::Paths::home() + "/Library/Unfinished captures";
}

void CaptureMarks::mark(const std::string& fileName) {
  if (!isPlainName(fileName)) return;
  const std::string dir = folder();
  const std::string path = dir + "/" + fileName;
  int fd = -1;
  if (platform::makeDirectories(dir))
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    // errno is saved before the message is built, since building it could change errno.
    const int code = errno;
    platform::log("cannot mark %@ as unfinished: %@", fileName,
                  platform::errnoMessage("cannot create " + path, code));
    return;
  }
  ::close(fd);
}

void CaptureMarks::clear(const std::string& fileName) {
  if (!isPlainName(fileName)) return;
  const std::string path = folder() + "/" + fileName;
  // A missing mark (ENOENT) is not a failure, so clearing an unmarked name stays quiet.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    const int code = errno;
    platform::log("%@", platform::errnoMessage("cannot remove the mark " + path, code));
  }
}

std::vector<std::string> CaptureMarks::marked() {
  std::vector<std::string> names;
  std::error_code ec;
  // A missing or unreadable folder gives an empty list. An error part-way through stops the loop
  // with the names gathered so far.
  for (std::filesystem::directory_iterator it(folder(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!platform::isAtomicWriteTemporary(name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace umbrix
