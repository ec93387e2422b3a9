#pragma once
// PATH pointed at a folder of stand-in programs while the object lives.

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/mail/mail_composer.h"
#include "platform/ui/controls.h"
#include "platform/ui/view.h"
#include "test_support.h"

namespace settingstest {

class ScopedPath {
 public:
  ScopedPath() {
    if (const char* old = std::getenv("PATH")) previous_ = old;
    setenv("PATH", dir_.path().c_str(), 1);
    // Files handed to a mail client stay in this folder too.
    if (const char* old = std::getenv("TMPDIR")) previousTemp_ = old;
    setenv("TMPDIR", dir_.path().c_str(), 1);
    // Only the stand-ins count, whatever mail programs this machine has installed.
    platform::MailComposer::setSystemProgramFolders({});
  }
  ~ScopedPath() {
    platform::MailComposer::setSystemProgramFolders(
        platform::MailComposer::defaultSystemProgramFolders());
    setenv("PATH", previous_.c_str(), 1);
    if (previousTemp_) {
      setenv("TMPDIR", previousTemp_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;

  // An executable shell script of that name on the PATH.
  void addProgram(const std::string& name, const std::string& script = "/bin/cat >/dev/null\n") {
    const std::string file = dir_.file(name);
    testsupport::writeBytes(file, "#!/bin/sh\n" + script);
    chmod(file.c_str(), 0755);
  }
  std::string dir() const { return dir_.path(); }

 private:
  testsupport::TempDir dir_;
  std::string previous_;
  std::optional<std::string> previousTemp_;
};

// The button of the main panel's row whose title is `title`.
inline platform::Button* rowButton(platform::View* panel, const std::string& title) {
  for (const auto& row : panel->subviews()) {
    bool titled = false;
    platform::Button* button = nullptr;
    for (const auto& v : row->subviews()) {
      if (auto* label = dynamic_cast<platform::Label*>(v.get()); label && label->text() == title)
        titled = true;
      if (auto* b = dynamic_cast<platform::Button*>(v.get())) button = b;
    }
    if (titled) return button;
  }
  return nullptr;
}

}  // namespace settingstest
