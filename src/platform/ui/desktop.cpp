/*
 * Shows a file selected in the desktop's file manager. showInFolder first uses a replacement
 * installed with setFolderShower. Without one, it asks the FileManager1 service on the session
 * bus, and if that fails it opens the file's parent folder through Application::openURL. gMutex
 * guards gShower; the function is copied under the lock and called after it is released.
 */
#include "platform/ui/desktop.h"

#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "platform/base/log.h"
#include "platform/base/paths.h"
#include "platform/ui/application.h"

namespace platform {

namespace {

std::mutex gMutex;
std::function<bool(const std::string&)> gShower;

bool showItemsOverSessionBus(const std::string& uri) {
  // Without a session bus address GLib would try to start a bus of its own; there is none to
  // ask then.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    log("Show in Folder: no session bus: %@", error ? error->message : "unknown error");
    g_clear_error(&error);
    return false;
  }
  const char* uris[] = {uri.c_str(), nullptr};
  // Blocks for up to 3000 ms, passing a one-element array of file URIs.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
  // The bus reference is dropped before the reply is checked, so both paths below have released
  // it.
  g_object_unref(bus);
  if (!reply) {
    log("Show in Folder: no file manager answered: %@", error ? error->message : "unknown error");
    g_clear_error(&error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

}  // namespace

void setFolderShower(std::function<bool(const std::string& path)> shower) {
  std::lock_guard lock(gMutex);
  gShower = std::move(shower);
}

bool showInFolder(const std::string& path) {
  std::function<bool(const std::string&)> shower;
  {
    std::lock_guard lock(gMutex);
    shower = gShower;
  }
  // A replacement's answer is final, and neither fallback runs.
  if (shower) return shower(path);
  if (showItemsOverSessionBus(Paths::fileURL(path))) return true;
  // For example, "/tmp/shots/a.jpg" yields "/tmp/shots".
  const std::string folder = std::filesystem::path(path).parent_path().string();
  return Application::shared().openURL(Paths::fileURL(folder));
}

}  // namespace platform
