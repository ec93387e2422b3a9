#include "platform/base/user_defaults.h"

#include <chrono>
#include <filesystem>
#include <memory>

#include "platform/base/files.h"
#include "platform/base/log.h"
#include "platform/base/paths.h"

namespace platform {

namespace {
std::mutex gStandardMutex;
std::unique_ptr<UserDefaults> gStandard;
}  // namespace

UserDefaults& UserDefaults::standard() {
  std::lock_guard lock(gStandardMutex);
  if (!gStandard)
    gStandard = std::make_unique<UserDefaults>(Paths::home() + "/Preferences/defaults.json");
  return *gStandard;
}

void UserDefaults::resetStandard() {
  std::lock_guard lock(gStandardMutex);
  gStandard.reset();
}

UserDefaults::UserDefaults(std::string path) : path_(std::move(path)) {
  load();
}

void UserDefaults::load() {
  std::error_code ec;
  if (!std::filesystem::exists(path_, ec)) return;  // a missing file is an empty store
  std::string bytes, error;
  if (!readFile(path_, bytes, &error)) {
    log("User defaults not readable, starting empty: %@", error);
    return;
  }
  nlohmann::json parsed = nlohmann::json::parse(bytes, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    // Keep the damaged copy for the user rather than overwriting the only one.
    std::string aside = path_ + ".corrupt-" +
                        std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
    std::filesystem::rename(path_, aside, ec);
    log("User defaults file %@ is corrupt; moved aside to %@ and starting empty", path_, aside);
    return;
  }
  values_ = std::move(parsed);
}

std::optional<std::string> UserDefaults::stringForKey(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto found = values_.find(key);
  if (found == values_.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

void UserDefaults::setString(const std::string& key, const std::string& value) {
  {
    std::lock_guard lock(mutex_);
    values_[key] = value;
  }
  synchronize();
}

bool UserDefaults::boolForKey(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto found = values_.find(key);
  if (found == values_.end()) return false;
  if (found->is_boolean()) return found->get<bool>();
  if (found->is_number()) return found->get<double>() != 0;
  return false;
}

void UserDefaults::setBool(const std::string& key, bool value) {
  {
    std::lock_guard lock(mutex_);
    values_[key] = value;
  }
  synchronize();
}

long long UserDefaults::integerForKey(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto found = values_.find(key);
  if (found == values_.end() || !found->is_number()) return 0;
  return found->get<long long>();
}

void UserDefaults::setInteger(const std::string& key, long long value) {
  {
    std::lock_guard lock(mutex_);
    values_[key] = value;
  }
  synchronize();
}

void UserDefaults::removeObjectForKey(const std::string& key) {
  {
    std::lock_guard lock(mutex_);
    values_.erase(key);
  }
  synchronize();
}

std::vector<std::string> UserDefaults::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (auto it = values_.begin(); it != values_.end(); ++it) out.push_back(it.key());
  return out;
}

bool UserDefaults::synchronize() {
  std::string bytes;
  {
    std::lock_guard lock(mutex_);
    bytes = values_.dump(2);
  }
  std::filesystem::path folder = std::filesystem::path(path_).parent_path();
  std::string error;
  if (!makeDirectories(folder.string()) || !writeFileAtomically(path_, bytes, &error)) {
    log("Cannot save user defaults to %@: %@", path_, error);
    return false;
  }
  return true;
}

}  // namespace platform
