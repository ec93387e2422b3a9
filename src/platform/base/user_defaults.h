#pragma once
// The application's persistent key-value store, kept as a JSON file under the application's home
// and written atomically after every change.

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class UserDefaults {
 public:
  // The store of the application's home (Paths::home()/Preferences/defaults.json).
  static UserDefaults& standard();
  // Forgets the loaded state so the next standard() reloads from the current home (tests, and
  // after the home folder is chosen on the command line).
  static void resetStandard();

  explicit UserDefaults(std::string path);

  std::optional<std::string> stringForKey(const std::string& key) const;
  void setString(const std::string& key, const std::string& value);
  bool boolForKey(const std::string& key) const;
  void setBool(const std::string& key, bool value);
  long long integerForKey(const std::string& key) const;
  void setInteger(const std::string& key, long long value);
  void removeObjectForKey(const std::string& key);
  std::vector<std::string> keys() const;
  // Writes the store now; false (with a log line) when the file cannot be written. Every setter
  // calls it.
  bool synchronize();
  const std::string& path() const { return path_; }

 private:
  void load();
  std::string path_;
  mutable std::mutex mutex_;
  nlohmann::json values_ = nlohmann::json::object();
};

}  // namespace platform
