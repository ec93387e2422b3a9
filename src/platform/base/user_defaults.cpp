/*
 * Keeps a JSON object in memory as the file last read with this store's unwritten changes applied
 * on top, each change tagged with a rising sequence number. Every read first calls refresh(),
 * which stats the file and rereads it only when its stamp (device, inode, size, modification time)
 * differs from seen_. Setters edit values_, record the change and call synchronize().
 * synchronize() copies the pending changes, takes the lock file, rereads the file, merges, writes
 * atomically, then drops only the changes not replaced meanwhile. The lock order is writeMutex_,
 * then mutex_.
 */
#include "platform/base/user_defaults.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "platform/base/file_lock.h"
#include "platform/base/files.h"
#include "platform/base/log.h"
#include "platform/base/paths.h"

namespace platform {

namespace {
std::mutex gStandardMutex;
std::unique_ptr<UserDefaults> gStandard;

// Another process holds the lock only to read and write a small file.
constexpr double kLockWaitSeconds = 10;

enum class Parsed { Missing, Object, Unreadable, Corrupt };

// A failing exists() call also counts as Missing. Parsing runs without exceptions, so bad JSON
// comes back discarded; valid JSON that is not an object, such as an array, is also Corrupt. `out`
// is left untouched unless the result is Object.
Parsed parseFile(const std::string& path, nlohmann::json& out, std::string& error) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return Parsed::Missing;
  Result<std::string> bytes = readFile(path);
  if (!bytes) {
    error = bytes.error().message;
    return Parsed::Unreadable;
  }
  nlohmann::json parsed = nlohmann::json::parse(*bytes, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return Parsed::Corrupt;
  out = std::move(parsed);
  return Parsed::Object;
}

// Keeps the damaged copy for the user rather than overwriting the only one.
void moveAside(const std::string& path) {
  // The suffix is the raw tick count of system_clock, not a formatted time.
  std::string aside = path + ".corrupt-" +
                      std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  log("User defaults file %@ is corrupt; moved aside to %@ and starting empty", path, aside);
}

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

UserDefaults::FileStamp UserDefaults::stampOfFile() const {
  struct stat info;
  // When stat fails, the default stamp (size -1) is returned, so a missing file keeps comparing
  // equal and is not reread on every call.
  if (::stat(path_.c_str(), &info) != 0) return {};
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
          static_cast<std::int64_t>(info.st_size),
          static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

void UserDefaults::load() {
  std::lock_guard lock(mutex_);
  // The stamp is taken before parsing. For a corrupt file it is taken again after the move, so
  // refresh() does not react to the file's disappearance.
  seen_ = stampOfFile();
  nlohmann::json parsed;
  std::string error;
  switch (parseFile(path_, parsed, error)) {
    case Parsed::Missing:  // a missing file is an empty store
      break;
    case Parsed::Unreadable:
      log("User defaults not readable, starting empty: %@", error);
      break;
    case Parsed::Corrupt:
      moveAside(path_);
      seen_ = stampOfFile();
      break;
    case Parsed::Object:
      values_ = std::move(parsed);
      break;
  }
}

void UserDefaults::rebuild(nlohmann::json base) const {
  // Pending changes override the base key by key. Example: base {a:1,c:3}, unwritten a removed and
  // b=2, gives {b:2,c:3}.
  for (const auto& [key, change] : unwritten_) {
    if (change.value)
      base[key] = *change.value;
    else
      base.erase(key);
  }
  values_ = std::move(base);
}

void UserDefaults::refresh() const {
  const FileStamp now = stampOfFile();
  // With an unchanged file, each read costs one stat.
  if (now == seen_) return;
  seen_ = now;
  nlohmann::json parsed = nlohmann::json::object();
  std::string error;
  const Parsed result = parseFile(path_, parsed, error);
  // A file that cannot be read now is left to the next write, which moves a damaged one aside;
  // until then what was read last stands.
  if (result == Parsed::Object || result == Parsed::Missing) rebuild(std::move(parsed));
}

std::optional<std::string> UserDefaults::stringForKey(const std::string& key) const {
  std::lock_guard lock(mutex_);
  refresh();
  auto found = values_.find(key);
  if (found == values_.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

void UserDefaults::change(const std::string& key, std::optional<nlohmann::json> value) {
  {
    std::lock_guard lock(mutex_);
    refresh();
    if (value)
      values_[key] = *value;
    else
      values_.erase(key);
    // The sequence lets synchronize() tell a key changed again during its write. If x is set as 5
    // and copied for writing, then set again as 6, the entry no longer matches 5 and stays
    // pending.
    unwritten_[key] = Change{std::move(value), nextSequence_++};
  }
  // This is called after mutex_ is released, because synchronize() takes writeMutex_ first;
  // holding mutex_ here would invert that order.
  synchronize();
}

void UserDefaults::setString(const std::string& key, const std::string& value) {
  change(key, nlohmann::json(value));
}

bool UserDefaults::boolForKey(const std::string& key) const {
  std::lock_guard lock(mutex_);
  refresh();
  auto found = values_.find(key);
  if (found == values_.end()) return false;
  if (found->is_boolean()) return found->get<bool>();
  // Any nonzero number reads as true; strings and other types read as false.
  if (found->is_number()) return found->get<double>() != 0;
  return false;
}

void UserDefaults::setBool(const std::string& key, bool value) {
  change(key, nlohmann::json(value));
}

long long UserDefaults::integerForKey(const std::string& key) const {
  std::lock_guard lock(mutex_);
  refresh();
  auto found = values_.find(key);
  if (found == values_.end() || !found->is_number()) return 0;
  return found->get<long long>();
}

void UserDefaults::setInteger(const std::string& key, long long value) {
  change(key, nlohmann::json(value));
}

void UserDefaults::removeObjectForKey(const std::string& key) {
  change(key, std::nullopt);
}

std::vector<std::string> UserDefaults::keys() const {
  std::lock_guard lock(mutex_);
  refresh();
  std::vector<std::string> out;
  for (auto it = values_.begin(); it != values_.end(); ++it) out.push_back(it.key());
  return out;
}

bool UserDefaults::synchronize() {
  std::lock_guard writing(writeMutex_);
  std::map<std::string, Change> changes;
  nlohmann::json lastRead;
  {
    std::lock_guard lock(mutex_);
    // With nothing pending, neither the lock file nor the store is touched.
    if (unwritten_.empty()) return true;
    changes = unwritten_;
    // This snapshot is the fallback content if the file on disk turns out corrupt.
    lastRead = values_;
  }
  std::string error;
  auto fail = [&] {
    log("Cannot save user defaults to %@: %@", path_, error);
    return false;
  };
  const std::string folder = std::filesystem::path(path_).parent_path().string();
  if (!makeDirectories(folder)) {
    error = "cannot create the folder " + folder;
    return fail();
  }
  // Read, merge and write under the lock: a process writing meanwhile would otherwise lose
  // its changes to ours.
  const auto fileLock = LockedFile::lock(lockPath(), kLockWaitSeconds);
  if (!fileLock) {
    error = fileLock.error().message;
    return fail();
  }
  // It starts as an empty object, so a missing file ends up holding only these changes.
  nlohmann::json merged = nlohmann::json::object();
  switch (parseFile(path_, merged, error)) {
    case Parsed::Unreadable:
      return fail();
    case Parsed::Corrupt:
      moveAside(path_);
      // What this store read last is the best copy left of the damaged file.
      merged = std::move(lastRead);
      break;
    case Parsed::Missing:
    case Parsed::Object:
      break;
  }
  for (const auto& [key, change] : changes) {
    if (change.value)
      merged[key] = *change.value;
    else
      merged.erase(key);
  }
  if (Result<void> written = writeFileAtomically(path_, merged.dump(2)); !written) {
    error = written.error().message;
    return fail();
  }

  std::lock_guard lock(mutex_);
  // Recording the stamp of this write keeps the next refresh() from rereading what was just
  // written.
  seen_ = stampOfFile();
  // Changes made while this write ran stay for the next one.
  std::erase_if(unwritten_, [&changes](const auto& entry) {
    auto written = changes.find(entry.first);
    return written != changes.end() && written->second.sequence == entry.second.sequence;
  });
  // values_ becomes the merged file with any still-pending newer changes applied on top.
  rebuild(std::move(merged));
  return true;
}

}  // namespace platform
