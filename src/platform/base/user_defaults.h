#pragma once
// The application's persistent key-value store, kept as a JSON file under the application's home
// and written atomically after every change.
//
// Several processes may share one home (a window and a capture on the command line): each
// write locks the file against the others (a lock file beside it), reads it again and applies
// only this store's own changes, so that no process erases what another wrote. Reads pick up
// what other processes wrote since.

#include <cstdint>
#include <map>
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
  // Writes this store's changes now, merged into the file as it is on disk; false (with a log
  // line) when the file cannot be written, and the changes are tried again with the next
  // write. Every setter calls it.
  bool synchronize();
  const std::string& path() const { return path_; }
  // The lock file that writers hold while they read and write the store.
  std::string lockPath() const { return path_ + ".lock"; }

 private:
  // Identifies one version of the file, to tell whether another process replaced it.
  struct FileStamp {
    std::uint64_t device = 0, inode = 0;
    std::int64_t size = -1, modified = 0;
    bool operator==(const FileStamp&) const = default;
  };
  // A change not written yet: the new value, or nothing for a removal.
  struct Change {
    std::optional<nlohmann::json> value;
    std::uint64_t sequence;
  };

  void load();
  void change(const std::string& key, std::optional<nlohmann::json> value);
  // Under mutex_: reads the file again when another process replaced it since.
  void refresh() const;
  // Under mutex_: values_ becomes `base` with the unwritten changes applied.
  void rebuild(nlohmann::json base) const;
  FileStamp stampOfFile() const;

  std::string path_;
  // Serialises this store's writes; taken before mutex_.
  std::mutex writeMutex_;
  mutable std::mutex mutex_;
  // The file as last read, with the unwritten changes applied.
  mutable nlohmann::json values_ = nlohmann::json::object();
  mutable FileStamp seen_;
  std::map<std::string, Change> unwritten_;
  std::uint64_t nextSequence_ = 1;
};

}  // namespace platform
