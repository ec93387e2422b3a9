#pragma once
// Handing files to the desktop beyond opening them: showing a file selected in the desktop's
// file manager.

#include <functional>
#include <string>

namespace platform {

// Asks the file manager to show the file selected (org.freedesktop.FileManager1.ShowItems on
// the session bus); where no file manager answers, opens the file's folder with the desktop's
// program for it (Application::openURL). False when neither worked.
bool showInFolder(const std::string& path);
// Tests replace what showInFolder does; an empty function restores it.
void setFolderShower(std::function<bool(const std::string& path)> shower);

}  // namespace platform
