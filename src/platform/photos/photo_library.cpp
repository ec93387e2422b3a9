#include "platform/photos/photo_library.h"

#include <fcntl.h>
#include <glib.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <random>

#include "platform/base/file_lock.h"
#include "platform/base/files.h"
#include "platform/base/hash.h"
#include "platform/base/log.h"
#include "platform/base/paths.h"
#include "platform/image/image_codec.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDatabaseName = "Photo Library.sqlite";
constexpr double kJPEGQuality = 0.9;

std::string newLocalIdentifier() {
  static std::mutex mutex;
  static std::mt19937_64 random{std::random_device{}()};
  std::lock_guard lock(mutex);
  const std::uint64_t a = random(), b = random();
  char text[64];
  std::snprintf(text, sizeof text, "%08X-%04X-4%03X-%04X-%012llX/L0/001", unsigned(a >> 32),
                unsigned((a >> 16) & 0xFFFF), unsigned(a & 0xFFF),
                unsigned(0x8000 | ((b >> 48) & 0x3FFF)),
                static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
  return text;
}

std::string timeStamp(const char* format, std::optional<double> at = std::nullopt) {
  const std::time_t now =
      at && std::isfinite(*at) && *at >= 0 && *at < 1e15 ? std::time_t(*at) : std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[64];
  std::strftime(text, sizeof text, format, &local);
  return text;
}

bool looksLikeJPEG(const std::string& bytes) {
  return bytes.size() > 3 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
         static_cast<unsigned char>(bytes[1]) == 0xD8 &&
         static_cast<unsigned char>(bytes[2]) == 0xFF;
}

bool isOurFile(const std::string& name) {
  return name.rfind(kDatabaseName, 0) == 0 || name.rfind('.', 0) == 0;
}

// A file whose record is changing: a new asset's file before its record is committed, or a
// deleted asset's file set aside until its record is gone. It takes (or gets back) its name when
// the record exists, and goes when it does not: so a crash at any step leaves a file exactly
// for each record, once the next opening has swept up. The name carries the index's tag: the
// folder may be shared with the libraries of other homes, whose pending files only their own
// index can settle.
constexpr std::string_view kPendingSuffix = ".pending";
std::string pendingName(const std::string& name, const std::string& tag) {
  std::string pending = ".";
  pending += name;
  pending += kPendingSuffix;
  pending += '-';
  pending += tag;
  return pending;
}
// The asset file name a pending file of this tag stands for; empty for any other name.
std::string nameOfPending(const std::string& fileName, const std::string& tag) {
  const std::string suffix = std::string(kPendingSuffix) + "-" + tag;
  if (fileName.size() <= 1 + suffix.size() || fileName[0] != '.' || !fileName.ends_with(suffix))
    return "";
  return fileName.substr(1, fileName.size() - 1 - suffix.size());
}
// The same for the untagged pending files of the index that earlier versions kept in the folder.
std::string nameOfOldPending(const std::string& fileName) {
  if (fileName.size() <= 1 + kPendingSuffix.size() || fileName[0] != '.' ||
      !fileName.ends_with(kPendingSuffix))
    return "";
  return fileName.substr(1, fileName.size() - 1 - kPendingSuffix.size());
}
// The asset names that pending files of any index hold in `folder`: taken for new assets.
std::vector<std::string> pendingNamesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string file = entry.path().filename().string();
    const auto at = file.rfind(kPendingSuffix);
    if (file.size() < 2 || file[0] != '.' || at == std::string::npos || at < 2) continue;
    const std::string_view after = std::string_view(file).substr(at + kPendingSuffix.size());
    if (after.empty() || after.starts_with('-')) names.push_back(file.substr(1, at - 1));
  }
  return names;
}
// `path` made absolute (against the current folder) and normalised, without a trailing
// separator: records and comparisons never depend on the folder a process was started from.
std::string absoluteNormal(const std::string& path) {
  if (path.empty()) return path;
  std::error_code ec;
  std::string absolute = fs::absolute(path, ec).lexically_normal().string();
  if (ec) absolute = fs::path(path).lexically_normal().string();
  while (absolute.size() > 1 && absolute.back() == '/') absolute.pop_back();
  return absolute;
}

// A stable tag for an index (FNV-1a of its path).
std::string indexTag(const std::string& databasePath) {
  const std::uint64_t hash = fnv1a64(databasePath);
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

// Moves `from` to `to` unless something already has that name (another home's library may
// have placed a file of the same name meanwhile): 0, or the errno value (EEXIST when taken).
int placeWithoutReplacing(const std::string& from, const std::string& to) {
  const auto moved = renameWithoutReplacing(from, to);
  return moved ? 0 : moved.error().code;
}

// The access answer, kept as a word in a file of the index folder.
constexpr const char* kAnswerName = "Photo Library Access";
const char* answerWord(PhotoAuthorizationStatus status) {
  return status == PhotoAuthorizationStatus::Authorized ? "authorized\n" : "denied\n";
}
bool writeAnswer(const std::string& index, PhotoAuthorizationStatus status) {
  Result<void> written = Error{};
  if (makeDirectories(index))
    written = writeFileAtomically(index + "/" + kAnswerName, answerWord(status));
  if (!written) {
    log("Photo library: cannot keep the access answer in %@: %@", index, written.error().message);
    return false;
  }
  return true;
}
// Authorized or Denied from a stored number (earlier versions' database) or nothing.
std::optional<PhotoAuthorizationStatus> answerFromNumber(const std::string& value) {
  const int number = std::atoi(value.c_str());
  if (number == int(PhotoAuthorizationStatus::Authorized))
    return PhotoAuthorizationStatus::Authorized;
  if (number == int(PhotoAuthorizationStatus::Denied)) return PhotoAuthorizationStatus::Denied;
  return std::nullopt;
}

// Why `folder` could not be made (or written in), found without making anything; empty when it
// could.
std::string whyUnusable(const std::string& folder) {
  std::error_code ec;
  for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
    const auto status = fs::status(at, ec);
    if (fs::exists(status)) {
      if (!fs::is_directory(status))
        return "its folder " + folder + " cannot be created: " + at.string() + " is no folder";
      if (::access(at.c_str(), W_OK | X_OK) != 0)
        return errnoMessage(
            "its folder " + folder + " cannot be created or written in: " + at.string(), errno);
      return "";
    }
    if (at == at.parent_path()) break;
  }
  return "";
}

// Left by earlier versions, which copied videos under this name.
bool isPartialCopy(std::string_view name) {
  return name.starts_with(".") && name.ends_with(".partial");
}
// Temporaries of a live writer are locked; these are only taken once old enough besides.
constexpr double kStaleTemporaryAge = 60;

// How long a process waits for the database while another program holds it, before the
// library is reported locked. A process of ours holding it is waited for however long it
// takes: its change (a movie copied and flushed to the disk) may take seconds on a busy
// machine, and giving up then would lose the copy.
constexpr int kOtherProgramPatienceMs = 2000;
constexpr int kBusyPauseMs = 20;
// Taken right after our own write transaction began; only a waiter's brief look holds it then.
constexpr double kWriterLockWaitSeconds = 10;

// Whether a process of ours is in a write transaction of the database whose writer lock file
// is `path`. The system releases that lock when its holder ends, however it ends, so a held
// lock means a live writer.
bool writerIsAlive(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int rc;
  do {
    rc = ::flock(fd, LOCK_SH | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  const bool held = rc != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

bool isLocked(int rc) {
  return (rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED;
}

Error lockedError(const std::string& path) {
  return PhotoLibraryError::make(PhotoLibraryError::DatabaseLocked,
                                 "The photo library is in use by another program: its database " +
                                     path + " is locked. Try again once it is free.");
}

// Writes `bytes` (or, with `source` >= 0, everything read from that descriptor) into a new file
// at `path` and flushes it to the disk. False with the reason; nothing is left then.
bool writeDurably(const std::string& path, std::string_view bytes, int source, std::string& error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int code = errno;
    error = errnoMessage("cannot create " + path, code);
    return false;
  }
  auto fail = [&](std::string_view what) {
    const int code = errno;  // before close() and unlink() can change it
    error = errnoMessage(std::string(what) + path, code);
    ::close(fd);
    ::unlink(path.c_str());
    return false;
  };
  auto put = [&](const char* data, std::size_t size) {
    return writeAll(fd, std::string_view(data, size));
  };
  if (source < 0) {
    if (!put(bytes.data(), bytes.size())) return fail("cannot write ");
  } else {
    std::vector<char> buffer(1 << 20);
    for (;;) {
      const ssize_t got = ::read(source, buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return fail("cannot read the file to copy into ");
      if (got == 0) break;
      if (!put(buffer.data(), static_cast<std::size_t>(got))) return fail("cannot write ");
    }
  }
  if (::fsync(fd) != 0) return fail("cannot flush ");
  if (::close(fd) != 0) {
    const int code = errno;
    error = errnoMessage("cannot close " + path, code);
    ::unlink(path.c_str());
    return false;
  }
  return true;
}

struct Statement {
  sqlite3_stmt* stmt = nullptr;
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr); }
  ~Statement() { sqlite3_finalize(stmt); }
  explicit operator bool() const { return stmt != nullptr; }
  void bind(int index, const std::string& text) {
    sqlite3_bind_text(stmt, index, text.c_str(), int(text.size()), SQLITE_TRANSIENT);
  }
  void bind(int index, double value) { sqlite3_bind_double(stmt, index, value); }
  void bind(int index, int value) { sqlite3_bind_int(stmt, index, value); }
  int step() { return sqlite3_step(stmt); }
  std::string text(int column) const {
    const unsigned char* value = sqlite3_column_text(stmt, column);
    return value ? reinterpret_cast<const char*>(value) : "";
  }
};

thread_local struct PhotoLibraryChange* tCurrentChange = nullptr;

}  // namespace

struct PhotoLibrary::ChangeSet {
  std::vector<std::shared_ptr<AssetChangeRequest>> creations;
  std::vector<std::string> deletions;
};

namespace {
struct PhotoLibraryChange {
  PhotoLibrary::ChangeSet* set;
};
}  // namespace

// ---- The database

class PhotoLibrary::Store {
 public:
  using Probe = std::function<void(std::string_view)>;
  ~Store() { sqlite3_close(db_); }

  // nullptr when the folders or the database cannot be used now, with the reason in
  // `unavailable`, and when there is no database yet and `mayCreate` is false (access was not
  // allowed: none is made then); `problem` tells of a database found missing or damaged (and
  // replaced).
  static std::unique_ptr<Store> open(const PhotoLibraryFolders& folders, bool mayCreate,
                                     const Probe& probe, std::optional<Error>& problem,
                                     Error& unavailable) {
    const auto cannotUse = [&](const std::string& why) -> std::unique_ptr<Store> {
      // Reported as the platform reports a restricted library: no access.
      unavailable = PhotoLibraryError::make(PhotoLibraryError::AccessDenied,
                                            "The photo library cannot be used: " + why);
      return nullptr;
    };
    const std::string path = folders.index + "/" + kDatabaseName;
    std::error_code ec;
    const bool existed = fs::exists(path, ec);
    if (!existed && !mayCreate) {
      unavailable = PhotoLibraryError::make(PhotoLibraryError::AccessDenied,
                                            "The photo library may not be changed.");
      return nullptr;
    }
    for (const auto* folder : {&folders.photos, &folders.videos})
      if (const std::string why = whyUnusable(*folder); !why.empty()) {
        log("Photo library: %@", why);
        return cannotUse(why);
      }
    if (!makeDirectories(folders.index)) {
      log("Photo library: cannot create the folder %@", folders.index);
      return cannotUse("its folder " + folders.index + " cannot be created");
    }
    const std::string oldIndex = folders.photos + "/" + kDatabaseName;
    if (!existed && (oldIndex == path || !fs::exists(oldIndex, ec))) {
      int files = 0;
      for (const auto& folder : distinctFolders(folders))
        for (const auto& entry : fs::directory_iterator(folder, ec))
          if (entry.is_regular_file() && !isOurFile(entry.path().filename().string())) ++files;
      if (files > 0) {
        log("Photo library: the database %@ is missing; starting a new one, the %@ files in the "
            "folder stay where they are",
            path, files);
        problem = PhotoLibraryError::make(PhotoLibraryError::MissingDatabase,
                                          "The photo library's database was missing; a new one was "
                                          "started. The files already in " +
                                              folders.photos + " were kept.");
      }
    }
    std::unique_ptr<Store> store(new Store(folders, path));
    std::string why;
    if (store->connect(why)) {
      store->moveOldIndex(probe);
      store->upgrade();
      store->sweep();
      return store;
    }
    if (store->locked_) {
      log("Photo library: %@ is locked by another program: %@", path, why);
      unavailable = lockedError(path);
      return nullptr;
    }
    if (!store->damaged_) {
      log("Photo library: cannot open %@: %@", path, why);
      return cannotUse(path + ": " + why);
    }
    // Damaged: keep it for whoever wants to rescue it, and start a new one.
    sqlite3_close(store->db_);
    store->db_ = nullptr;
    const std::string aside = path + ".corrupt-" + timeStamp("%Y%m%d-%H%M%S");
    fs::rename(path, aside, ec);
    if (ec) {
      log("Photo library: the database %@ is damaged (%@) and cannot be moved aside: %@", path, why,
          ec.message());
      return cannotUse("its database " + path + " is damaged (" + why +
                       ") and cannot be moved aside: " + ec.message());
    }
    for (const char* suffix : {"-journal", "-wal", "-shm"})
      if (fs::exists(path + suffix)) fs::rename(path + suffix, aside + suffix, ec);
    log("Photo library: the database %@ is damaged (%@); moved aside as %@, the asset files stay",
        path, why, aside);
    problem =
        PhotoLibraryError::make(PhotoLibraryError::CorruptDatabase,
                                "The photo library's database was damaged and was moved aside as " +
                                    aside + "; a new one was started. No photo was removed.");
    if (!mayCreate) {
      unavailable = PhotoLibraryError::make(PhotoLibraryError::AccessDenied,
                                            "The photo library may not be changed.");
      return nullptr;
    }
    store.reset(new Store(folders, path));
    if (!store->connect(why)) {
      log("Photo library: cannot open %@: %@", path, why);
      if (store->locked_) {
        unavailable = lockedError(path);
        return nullptr;
      }
      return cannotUse(path + ": " + why);
    }
    store->moveOldIndex(probe);
    store->upgrade();
    store->sweep();
    return store;
  }

  const std::string& path() const { return path_; }
  const std::string& tag() const { return tag_; }

  sqlite3* db() const { return db_; }

  bool exec(const char* sql, std::string* error = nullptr) {
    const bool done = execIn(db_, sql, error);
    holdWriterLockWhileWriting();
    return done;
  }

  // The value, nothing when there is none; `rc` tells a missing value (SQLITE_DONE) from a
  // database that could not be read (a lock held by another program, say).
  std::optional<std::string> setting(const std::string& key, int& rc) {
    Statement query(db_, "SELECT value FROM settings WHERE key = ?");
    if (!query) {
      rc = sqlite3_errcode(db_);
      return std::nullopt;
    }
    query.bind(1, key);
    rc = query.step();
    if (rc != SQLITE_ROW) return std::nullopt;
    return query.text(0);
  }

  // Whether a record names this file.
  bool hasRecordForPath(const std::string& path) {
    Statement query(db_, "SELECT 1 FROM assets WHERE path = ?");
    if (!query) return false;
    query.bind(1, path);
    return query.step() == SQLITE_ROW;
  }

  bool setSetting(const std::string& key, const std::string& value) {
    Statement update(db_, "INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)");
    if (!update) return false;
    update.bind(1, key);
    update.bind(2, value);
    return update.step() == SQLITE_DONE;
  }

  std::optional<PhotoAsset> asset(const std::string& identifier) {
    Statement query(db_,
                    "SELECT media_type, path, creation_date FROM assets "
                    "WHERE local_identifier = ?");
    if (!query) return std::nullopt;
    query.bind(1, identifier);
    if (query.step() != SQLITE_ROW) return std::nullopt;
    PhotoAsset found;
    found.localIdentifier = identifier;
    found.mediaType = static_cast<PhotoAssetMediaType>(sqlite3_column_int(query.stmt, 0));
    found.path = query.text(1);
    found.creationDate = sqlite3_column_double(query.stmt, 2);
    return found;
  }

  // What the library knows of the file it wrote for an asset: its size and inode, taken when it
  // was written (nothing for records older than that which found no file to take them from).
  struct Written {
    std::optional<long long> size;
    std::optional<long long> inode;
  };
  std::optional<Written> writtenFile(const std::string& identifier) {
    Statement query(db_, "SELECT file_size, file_inode FROM assets WHERE local_identifier = ?");
    if (!query) return std::nullopt;
    query.bind(1, identifier);
    if (query.step() != SQLITE_ROW) return std::nullopt;
    Written written;
    if (sqlite3_column_type(query.stmt, 0) != SQLITE_NULL)
      written.size = sqlite3_column_int64(query.stmt, 0);
    if (sqlite3_column_type(query.stmt, 1) != SQLITE_NULL)
      written.inode = sqlite3_column_int64(query.stmt, 1);
    return written;
  }

  // Whether `path` (whole and normalised) names a file directly inside the library's folders.
  bool isInsideFolders(const std::string& path) const {
    if (!path.starts_with('/') || fs::path(path).lexically_normal().string() != path) return false;
    const std::string parent = fs::path(path).parent_path().string();
    return parent == folders_.photos || parent == folders_.videos;
  }

  // Why the file at the asset's path is not the one the library wrote for it; empty when it is
  // (or when nothing is there: then only the record goes).
  std::string whyNotOwned(const std::string& identifier, const PhotoAsset& asset) {
    if (!asset.path.starts_with('/')) return "its path is not a whole one";
    struct stat info;
    if (::lstat(asset.path.c_str(), &info) != 0) return "";
    if (!isInsideFolders(asset.path))
      return "it is not inside the library's folder " + folders_.photos +
             (folders_.videos != folders_.photos ? " or " + folders_.videos : std::string());
    if (S_ISLNK(info.st_mode)) return "it is a link, not the file the library wrote";
    if (!S_ISREG(info.st_mode)) return "";  // no file: only the record goes
    const auto written = writtenFile(identifier);
    if (!written) return "its record cannot be read";
    if (written->size && *written->size != static_cast<long long>(info.st_size))
      return "it is not the file the library wrote (" + std::to_string(info.st_size) +
             " bytes, written with " + std::to_string(*written->size) + ")";
    if (written->inode && *written->inode != static_cast<long long>(info.st_ino))
      return "it is not the file the library wrote (another file took its name)";
    return "";
  }

  // The folder an asset of this type is kept in.
  const std::string& folderFor(PhotoAssetMediaType type) const {
    return type == PhotoAssetMediaType::Video ? folders_.videos : folders_.photos;
  }

  // The photos folder, and the videos folder when it is another.
  static std::vector<std::string> distinctFolders(const PhotoLibraryFolders& folders) {
    std::vector<std::string> list{folders.photos};
    if (folders.videos != folders.photos) list.push_back(folders.videos);
    return list;
  }

 private:
  Store(const PhotoLibraryFolders& folders, std::string path)
      : folders_(folders), path_(std::move(path)), tag_(indexTag(path_)) {}

  // Records keep whole paths: the desktop's folders may be renamed later, and a chosen folder
  // may be given up, while the copies stay where they were made.
  static constexpr const char* kSchema =
      "CREATE TABLE IF NOT EXISTS assets ("
      "  local_identifier TEXT PRIMARY KEY,"
      "  media_type INTEGER NOT NULL,"
      "  path TEXT NOT NULL,"
      "  creation_date REAL NOT NULL,"
      "  file_size INTEGER,"
      "  file_inode INTEGER);"
      "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT);";

  static bool execIn(sqlite3* db, const char* sql, std::string* error = nullptr) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK && error) *error = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return rc == SQLITE_OK;
  }

  // Makes a new database with its tables under a name of its own and links it into place, so
  // that an empty file under the database's name is never one of ours in the making: it is an
  // index whose records were lost (truncated, or replaced), which counts as damaged.
  bool createFresh(std::string& why) {
    const std::string temporary = path_ + ".new-" + std::to_string(::getpid()) + "-" +
                                  std::to_string(reinterpret_cast<std::uintptr_t>(this));
    const auto cleanUp = [&] {
      ::unlink(temporary.c_str());
      ::unlink((temporary + "-journal").c_str());
    };
    cleanUp();
    sqlite3* fresh = nullptr;
    bool made = sqlite3_open_v2(temporary.c_str(), &fresh,
                                SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK;
    made = made && execIn(fresh, kSchema, &why);
    if (!made && why.empty()) why = fresh ? sqlite3_errmsg(fresh) : "cannot create " + temporary;
    sqlite3_close(fresh);
    if (!made) {
      cleanUp();
      return false;
    }
    // Another process may have made it meanwhile: then that one is used.
    if (::link(temporary.c_str(), path_.c_str()) != 0 && errno != EEXIST) {
      const int code = errno;
      why = errnoMessage("cannot create " + path_, code);
      cleanUp();
      return false;
    }
    cleanUp();
    syncFolder(fs::path(path_).parent_path().string());
    return true;
  }

  bool connect(std::string& why) {
    struct stat info;
    if (::stat(path_.c_str(), &info) != 0) {
      if (errno == ENOENT && !createFresh(why)) return false;
    } else if (S_ISREG(info.st_mode) && info.st_size == 0) {
      // SQLite would take it for a new, empty database and the records would be gone unsaid. A
      // journal beside it is a first change cut off, which SQLite rolls back: that one is left
      // to it.
      std::error_code ec;
      if (!fs::exists(path_ + "-journal", ec) && !fs::exists(path_ + "-wal", ec)) {
        damaged_ = true;
        why = "it is empty (0 bytes): its records are gone";
        return false;
      }
    }
    int rc = sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
    if (rc != SQLITE_OK) {
      why = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      return false;
    }
    sqlite3_busy_handler(db_, &Store::waitWhileBusy, this);
    // A file that is no database, or one whose pages do not add up, counts as damaged.
    std::string check;
    Statement quick(db_, "PRAGMA quick_check");
    if (!quick) {
      rc = sqlite3_errcode(db_);
      damaged_ = rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT;
      locked_ = isLocked(rc);
      why = sqlite3_errmsg(db_);
      return false;
    }
    rc = quick.step();
    if (rc == SQLITE_ROW) check = quick.text(0);
    if (rc != SQLITE_ROW || check != "ok") {
      damaged_ = rc == SQLITE_ROW || rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT;
      locked_ = isLocked(rc);
      why = rc == SQLITE_ROW ? check : sqlite3_errmsg(db_);
      return false;
    }
    // Made in a write transaction, as every write here is, so that processes opening a new
    // library at once wait for the one making it rather than find it locked.
    const auto made = [&] {
      int count = -1;
      {
        Statement tables(db_,
                         "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND "
                         "name IN ('assets', 'settings')");
        if (tables && tables.step() == SQLITE_ROW) count = sqlite3_column_int(tables.stmt, 0);
      }
      if (count == 2) return true;
      if (count < 0) return false;
      return exec("BEGIN IMMEDIATE", &why) && exec(kSchema, &why) && exec("COMMIT", &why);
    };
    if (!made()) {
      rc = sqlite3_errcode(db_);
      damaged_ = rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT;
      locked_ = isLocked(rc);
      if (why.empty()) why = sqlite3_errmsg(db_);
      exec("ROLLBACK");
      return false;
    }
    return true;
  }

  // Moves the records of the index that earlier versions kept inside the photos folder into
  // this one, then removes the old one. The records are copied in one transaction that also
  // notes the old index as moved; the old one goes only after that commit, so a process killed
  // at any moment leaves either the old index alone or both, and the next opening then copies
  // again (the same records) or only removes it. Anything that fails leaves the old index where
  // it is, to be tried again at the next opening.
  void moveOldIndex(const Probe& probe) {
    const std::string old = folders_.photos + "/" + kDatabaseName;
    struct stat info;
    if (old == path_ || ::stat(old.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
    const std::string identity = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
    const std::string marker = "moved from " + old;

    sqlite3* source = nullptr;
    const auto giveUp = [&](const std::string& why) {
      log("Photo library: the old index %@ stays for now: %@", old, why);
      exec("ROLLBACK");
      if (source) execIn(source, "ROLLBACK");
      sqlite3_close(source);
    };
    std::string why;
    // Under the new index's write lock: a process opening it meanwhile waits, then finds the
    // marker (or the old index gone).
    if (!exec("BEGIN IMMEDIATE", &why)) return giveUp(why);
    int rc = SQLITE_OK;
    const bool moved = setting(marker, rc) == identity;
    if (sqlite3_open_v2(old.c_str(), &source, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
      return giveUp(source ? sqlite3_errmsg(source) : "it cannot be opened");
    sqlite3_busy_timeout(source, 2000);
    // Its write lock settles its pending files against a process of an earlier version.
    if (!execIn(source, "BEGIN IMMEDIATE", &why)) return giveUp(why);

    std::optional<PhotoAuthorizationStatus> answer;
    {
      Statement query(source, "SELECT value FROM settings WHERE key = 'authorization'");
      if (query && query.step() == SQLITE_ROW) answer = answerFromNumber(query.text(0));
    }
    std::size_t records = 0;
    if (!moved) {
      settleOldPendingFiles(source);
      Statement query(source,
                      "SELECT local_identifier, media_type, file_name, creation_date "
                      "FROM assets");
      if (!query) return giveUp(sqlite3_errmsg(source));
      Statement insert(db_,
                       "INSERT OR IGNORE INTO assets (local_identifier, media_type, path, "
                       "creation_date) VALUES (?, ?, ?, ?)");
      if (!insert) return giveUp(sqlite3_errmsg(db_));
      while ((rc = query.step()) == SQLITE_ROW) {
        insert.bind(1, query.text(0));
        insert.bind(2, sqlite3_column_int(query.stmt, 1));
        insert.bind(3, folders_.photos + "/" + query.text(2));
        insert.bind(4, sqlite3_column_double(query.stmt, 3));
        if (insert.step() != SQLITE_DONE) return giveUp(sqlite3_errmsg(db_));
        sqlite3_reset(insert.stmt);
        ++records;
      }
      if (rc != SQLITE_DONE) return giveUp(sqlite3_errmsg(source));
      if (!setSetting(marker, identity)) return giveUp(sqlite3_errmsg(db_));
      probe("copied");
    }
    if (!exec("COMMIT", &why)) return giveUp(why);
    execIn(source, "COMMIT");
    sqlite3_close(source);
    source = nullptr;
    // The old answer is kept before the old index goes (never over a newer answer).
    std::error_code ec;
    if (answer && !fs::exists(folders_.index + "/" + kAnswerName, ec))
      if (!writeAnswer(folders_.index, *answer)) return;
    if (!moved) probe("moved");
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
      const std::string file = old + suffix;
      if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
        log("Photo library: cannot remove the old index %@: %@", file, std::strerror(errno));
        return;
      }
    }
    syncFolder(folders_.photos);
    if (!moved) log("Photo library: moved %@ records from %@ to %@", records, old, path_);
  }

  // Brings records of earlier versions up to what deletions rely on: the size and inode columns,
  // whole paths (a record that kept a path relative to the folder the process was started from
  // is made whole once, against the library's own folder: resolved later against another
  // folder, it would name someone else's file) and the size and inode of each record's file
  // inside the library's folder that has none yet. One transaction; anything that fails is
  // tried again at the next opening.
  void upgrade() {
    std::string why;
    const auto giveUp = [&](const std::string& reason) {
      log("Photo library: cannot bring the records of %@ up to date now: %@", path_, reason);
      exec("ROLLBACK");
    };
    bool hasSize = false, hasInode = false;
    const auto readColumns = [&] {
      hasSize = hasInode = false;
      Statement columns(db_, "PRAGMA table_info(assets)");
      if (!columns) return false;
      while (columns.step() == SQLITE_ROW) {
        const std::string name = columns.text(1);
        hasSize = hasSize || name == "file_size";
        hasInode = hasInode || name == "file_inode";
      }
      return true;
    };
    // Mostly there is nothing to do: that is found without taking the write lock.
    if (readColumns() && hasSize && hasInode) {
      Statement pending(db_,
                        "SELECT 1 FROM assets WHERE path NOT LIKE '/%' OR file_inode IS NULL "
                        "LIMIT 1");
      if (pending && pending.step() == SQLITE_DONE) return;
    }
    if (!exec("BEGIN IMMEDIATE", &why)) return giveUp(why);
    if (!readColumns()) return giveUp(sqlite3_errmsg(db_));
    if (!hasSize && !exec("ALTER TABLE assets ADD COLUMN file_size INTEGER", &why))
      return giveUp(why);
    if (!hasInode && !exec("ALTER TABLE assets ADD COLUMN file_inode INTEGER", &why))
      return giveUp(why);
    struct Row {
      std::string identifier;
      PhotoAssetMediaType type;
      std::string path;
      bool hasIdentity;
    };
    std::vector<Row> rows;
    {
      Statement query(db_,
                      "SELECT local_identifier, media_type, path, file_inode IS NOT NULL "
                      "FROM assets WHERE path NOT LIKE '/%' OR file_inode IS NULL");
      if (!query) return giveUp(sqlite3_errmsg(db_));
      int rc;
      while ((rc = query.step()) == SQLITE_ROW)
        rows.push_back({query.text(0),
                        static_cast<PhotoAssetMediaType>(sqlite3_column_int(query.stmt, 1)),
                        query.text(2), sqlite3_column_int(query.stmt, 3) != 0});
      if (rc != SQLITE_DONE) return giveUp(sqlite3_errmsg(db_));
    }
    int madeWhole = 0;
    for (const Row& row : rows) {
      std::string path = row.path;
      if (!path.starts_with('/')) {
        const std::string whole = folderFor(row.type) + "/" + fs::path(path).filename().string();
        log("Photo library: the record %@ kept the relative path %@; it now names %@",
            row.identifier, path, whole);
        path = whole;
        ++madeWhole;
      }
      Statement update(db_,
                       "UPDATE assets SET path = ?, file_size = coalesce(file_size, ?), "
                       "file_inode = coalesce(file_inode, ?) WHERE local_identifier = ?");
      if (!update) return giveUp(sqlite3_errmsg(db_));
      update.bind(1, path);
      struct stat info;
      if (!row.hasIdentity && isInsideFolders(path) && ::lstat(path.c_str(), &info) == 0 &&
          S_ISREG(info.st_mode)) {
        sqlite3_bind_int64(update.stmt, 2, info.st_size);
        sqlite3_bind_int64(update.stmt, 3, static_cast<sqlite3_int64>(info.st_ino));
      }
      update.bind(4, row.identifier);
      if (update.step() != SQLITE_DONE) return giveUp(sqlite3_errmsg(db_));
    }
    if (!exec("COMMIT", &why)) return giveUp(why);
    if (madeWhole > 0)
      log("Photo library: %@ records of %@ made whole against %@", madeWhole, path_,
          folders_.photos);
  }

  // The untagged pending files the old index left in its folder, settled by its own records.
  void settleOldPendingFiles(sqlite3* source) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folders_.photos, ec)) {
      const std::string file = entry.path().filename().string();
      const std::string name = nameOfOldPending(file);
      std::error_code kindError;
      if (name.empty() || (!entry.is_regular_file(kindError) && !entry.is_symlink(kindError)))
        continue;
      Statement query(source, "SELECT 1 FROM assets WHERE file_name = ?");
      if (!query) continue;
      query.bind(1, name);
      settle(folders_.photos, file, name, query.step() == SQLITE_ROW);
    }
  }

  // A pending file takes its name when its record exists (and the name is free), else goes.
  static void settle(const std::string& folder, const std::string& file, const std::string& name,
                     bool recorded) {
    const std::string pending = folder + "/" + file;
    const std::string final = folder + "/" + name;
    std::error_code fileError;
    if (recorded && placeWithoutReplacing(pending, final) == 0) {
      log("Photo library: %@ of an interrupted change put in place", final);
    } else {
      fs::remove(pending, fileError);
      log("Photo library: %@ of an interrupted change removed%@", pending,
          fileError ? ": " + fileError.message() : std::string());
    }
  }

  // Settles the files whose records were changing when a process was killed (see pendingName)
  // and removes stale temporaries. Under the write lock: a live change holds it while its
  // pending files have no committed record.
  void sweep() {
    std::string why;
    if (!exec("BEGIN IMMEDIATE", &why)) {
      log("Photo library: cannot settle interrupted changes now: %@", why);
      return;
    }
    for (const auto& folder : distinctFolders(folders_)) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string file = entry.path().filename().string();
        const std::string name = nameOfPending(file, tag_);
        std::error_code kindError;
        if (name.empty() || (!entry.is_regular_file(kindError) && !entry.is_symlink(kindError)))
          continue;
        settle(folder, file, name, hasRecordForPath(folder + "/" + name));
      }
    }
    exec("COMMIT");
    for (const auto& folder : distinctFolders(folders_)) {
      syncFolder(folder);
      removeStaleTemporaries(
          folder,
          [](std::string_view file) { return isAtomicWriteTemporary(file) || isPartialCopy(file); },
          kStaleTemporaryAge);
    }
    removeStaleTemporaries(folders_.index, isAtomicWriteTemporary, kStaleTemporaryAge);
  }

  std::string writerLockPath() const {
    return fs::path(path_).replace_extension(".writer-lock").string();
  }

  // Our write transactions hold the writer lock, which tells the processes waiting for the
  // database that its holder is one of ours and alive.
  void holdWriterLockWhileWriting() {
    if (sqlite3_txn_state(db_, nullptr) != SQLITE_TXN_WRITE) {
      writerLock_.reset();
      return;
    }
    if (writerLock_) return;
    auto locked = LockedFile::lock(writerLockPath(), kWriterLockWaitSeconds);
    if (locked)
      writerLock_ = std::move(*locked);
    else  // others then wait for this change only as long as for another program's
      log("Photo library: cannot take the writer lock %@: %@", writerLockPath(),
          locked.error().message);
  }

  // SQLite's busy handler: true to try again. Waits while a live process of ours holds the
  // write lock; any other holder (another program, or a reader while this connection writes)
  // gets kOtherProgramPatienceMs of waiting in all.
  static int waitWhileBusy(void* self, int attempts) {
    Store* store = static_cast<Store*>(self);
    if (attempts == 0) store->waitedForOthersMs_ = 0;
    if (store->writerLock_ || !writerIsAlive(store->writerLockPath())) {
      if (store->waitedForOthersMs_ >= kOtherProgramPatienceMs) return 0;
      store->waitedForOthersMs_ += kBusyPauseMs;
    }
    sqlite3_sleep(kBusyPauseMs);
    return 1;
  }

  PhotoLibraryFolders folders_;
  std::string path_;
  std::string tag_;
  sqlite3* db_ = nullptr;
  bool damaged_ = false;
  bool locked_ = false;
  std::unique_ptr<LockedFile> writerLock_;
  int waitedForOthersMs_ = 0;
};

// ---- Change requests

PhotoLibrary::ChangeSet* PhotoLibrary::currentChange() {
  return tCurrentChange ? tCurrentChange->set : nullptr;
}

namespace {
bool insideChange(const char* what) {
  if (tCurrentChange) return true;
  log("Photo library: %@ outside a change block", what);
  return false;
}
}  // namespace

std::shared_ptr<AssetChangeRequest> AssetChangeRequest::creationRequestForAssetFromImage(
    ImagePtr image) {
  if (!insideChange("creationRequestForAssetFromImage")) return nullptr;
  if (!image) {
    log("Photo library: no image to create an asset from");
    return nullptr;
  }
  std::shared_ptr<AssetChangeRequest> request(new AssetChangeRequest(newLocalIdentifier()));
  request->type_ = PhotoAssetMediaType::Image;
  request->image_ = std::move(image);
  PhotoLibrary::currentChange()->creations.push_back(request);
  return request;
}

std::shared_ptr<AssetChangeRequest> AssetChangeRequest::creationRequestForAssetFromImageData(
    std::string jpegBytes) {
  if (!insideChange("creationRequestForAssetFromImageData")) return nullptr;
  std::shared_ptr<AssetChangeRequest> request(new AssetChangeRequest(newLocalIdentifier()));
  request->type_ = PhotoAssetMediaType::Image;
  request->bytes_ = std::move(jpegBytes);
  PhotoLibrary::currentChange()->creations.push_back(request);
  return request;
}

std::shared_ptr<AssetChangeRequest> AssetChangeRequest::creationRequestForAssetFromImageAtFileURL(
    const std::string& path) {
  if (!insideChange("creationRequestForAssetFromImageAtFileURL")) return nullptr;
  std::shared_ptr<AssetChangeRequest> request(new AssetChangeRequest(newLocalIdentifier()));
  request->type_ = PhotoAssetMediaType::Image;
  request->imagePath_ = path;
  PhotoLibrary::currentChange()->creations.push_back(request);
  return request;
}

std::shared_ptr<AssetChangeRequest> AssetChangeRequest::creationRequestForAssetFromVideoAtFileURL(
    const std::string& path) {
  if (!insideChange("creationRequestForAssetFromVideoAtFileURL")) return nullptr;
  std::shared_ptr<AssetChangeRequest> request(new AssetChangeRequest(newLocalIdentifier()));
  request->type_ = PhotoAssetMediaType::Video;
  request->videoPath_ = path;
  PhotoLibrary::currentChange()->creations.push_back(request);
  return request;
}

void AssetChangeRequest::deleteAssets(const std::vector<PhotoAsset>& assets) {
  if (!insideChange("deleteAssets")) return;
  for (const auto& asset : assets)
    PhotoLibrary::currentChange()->deletions.push_back(asset.localIdentifier);
}

void AssetChangeRequest::deleteAssetsWithLocalIdentifiers(
    const std::vector<std::string>& identifiers) {
  if (!insideChange("deleteAssets")) return;
  auto& deletions = PhotoLibrary::currentChange()->deletions;
  deletions.insert(deletions.end(), identifiers.begin(), identifiers.end());
}

// ---- The library

namespace {
std::mutex gSharedMutex;
std::string gSharedRoot;
std::unique_ptr<PhotoLibrary> gShared;
}  // namespace

PhotoLibrary& PhotoLibrary::sharedPhotoLibrary() {
  std::lock_guard lock(gSharedMutex);
  if (!gShared) gShared = std::make_unique<PhotoLibrary>(gSharedRoot);
  return *gShared;
}

void PhotoLibrary::setSharedRoot(const std::string& root) {
  std::lock_guard lock(gSharedMutex);
  gSharedRoot = root;
  if (gShared && gShared->root() != foldersFor(root).photos)
    log("Photo library: the folder is chosen after first use");
}

void PhotoLibrary::resetSharedLibrary(const std::string& root) {
  std::unique_ptr<PhotoLibrary> old;
  {
    std::lock_guard lock(gSharedMutex);
    old = std::move(gShared);
    gSharedRoot = root;
  }
  old.reset();
}

namespace {
// "Umbrix Camera" in one of the user's folders as the desktop names it (user-dirs.dirs, read
// again each time so that a folder the user moved is followed), else in ~/`fallback`.
std::string inUserFolder(GUserDirectory kind, const char* fallback) {
  // Without HOME the account's home; without that, the application's own (never a shared
  // folder such as /tmp, where everyone could read the copies).
  const char* homeEnv = std::getenv("HOME");
  const std::string home =
      homeEnv && *homeEnv ? std::string(homeEnv) : Paths::accountHome().value_or(Paths::home());
  g_reload_user_special_dirs_cache();
  const char* special = g_get_user_special_dir(kind);
  std::string folder = special ? special : "";
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // A folder set to the home folder itself means none was chosen.
  if (folder.empty() || folder == home) {
    folder = home;
    folder += '/';
    folder += fallback;
  }
  return folder + "/Umbrix Camera";
}
}  // namespace

std::string PhotoLibrary::defaultRoot() {
  return inUserFolder(G_USER_DIRECTORY_PICTURES, "Pictures");
}

std::string PhotoLibrary::defaultVideosRoot() {
  return inUserFolder(G_USER_DIRECTORY_VIDEOS, "Videos");
}

PhotoLibraryFolders PhotoLibrary::foldersFor(const std::string& chosen) {
  const std::string index = Paths::photoLibraryIndexDirectory();
  if (chosen.empty()) return {defaultRoot(), defaultVideosRoot(), index};
  // Each chosen folder has an index of its own, as it had when the index lived inside it: a
  // user who switches folders finds each as it was left.
  const std::string absolute = absoluteNormal(chosen);
  return {absolute, absolute, index + "/Chosen folders/" + indexTag(absolute)};
}

PhotoLibrary::AccessPrompt PhotoLibrary::fixedAccessAnswer(bool allow) {
  return [allow](AccessAnswer answer) { answer(allow); };
}

PhotoLibrary::PhotoLibrary(PhotoLibraryFolders folders)
    : folders_(std::move(folders)), queue_("umbrix.photos") {
  // Whole paths from the start: the records are written with them.
  for (std::string* folder : {&folders_.photos, &folders_.videos, &folders_.index})
    *folder = absoluteNormal(*folder);
  lifetime_->library = this;
}

PhotoLibrary::~PhotoLibrary() {
  {
    std::lock_guard lock(lifetime_->mutex);
    lifetime_->library = nullptr;
  }
  queue_.sync([this] { store_.reset(); });
}

bool PhotoLibrary::onQueueIfAlive(const std::weak_ptr<Lifetime>& lifetime,
                                  std::function<void(PhotoLibrary&)> work) {
  const std::shared_ptr<Lifetime> alive = lifetime.lock();
  PhotoLibrary* library = nullptr;
  if (alive) {
    std::lock_guard lock(alive->mutex);
    library = alive->library;
    if (library) library->queue_.async([library, work = std::move(work)] { work(*library); });
  }
  if (!library) log("Photo library: an answer came after the library was closed");
  return library != nullptr;
}

std::string PhotoLibrary::databasePath() const {
  return folders_.index + "/" + kDatabaseName;
}

void PhotoLibrary::setAccessPrompt(AccessPrompt prompt) {
  queue_.sync([&] { accessPrompt_ = std::move(prompt); });
}

void PhotoLibrary::setDeletePrompt(DeletePrompt prompt) {
  queue_.sync([&] { deletePrompt_ = std::move(prompt); });
}

PhotoLibrary::Store* PhotoLibrary::store(bool mayCreate) {
  if (!store_) {
    Error unavailable = PhotoLibraryError::make(PhotoLibraryError::WriteFailed, "");
    store_ = Store::open(
        folders_, mayCreate, [this](std::string_view step) { probe(step); }, problem_, unavailable);
    // Tried again on the next use: a lock held by another program does not last.
    unavailable_ = store_ ? std::nullopt : std::optional<Error>(unavailable);
  }
  return store_.get();
}

void PhotoLibrary::setCommitProbe(std::function<void(std::string_view step)> probe) {
  queue_.sync([&] { commitProbe_ = std::move(probe); });
}

std::optional<Error> PhotoLibrary::unavailableReason() {
  std::optional<Error> reason;
  queue_.sync([&] {
    if (authorizationStatus() == PhotoAuthorizationStatus::Restricted) reason = unavailable_;
  });
  return reason;
}

std::optional<Error> PhotoLibrary::storageProblem() {
  std::optional<Error> problem;
  queue_.sync([&] {
    store(keptAnswer() == PhotoAuthorizationStatus::Authorized);
    problem = problem_;
  });
  return problem;
}

std::optional<PhotoAuthorizationStatus> PhotoLibrary::keptAnswer() {
  const std::string file = folders_.index + "/" + kAnswerName;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(file, ec))) {
    Result<std::string> read = readFile(file);
    if (!read) {
      const std::string& error = read.error().message;
      log("Photo library: cannot read the access answer: %@", error);
      unavailable_ = PhotoLibraryError::make(PhotoLibraryError::StorageUnavailable,
                                             "The photo library cannot be used: " + error);
      return PhotoAuthorizationStatus::Restricted;
    }
    const std::string& bytes = *read;
    if (bytes == answerWord(PhotoAuthorizationStatus::Authorized))
      return PhotoAuthorizationStatus::Authorized;
    if (bytes == answerWord(PhotoAuthorizationStatus::Denied))
      return PhotoAuthorizationStatus::Denied;
    log("Photo library: %@ holds no answer; asking again", file);
    return std::nullopt;
  }
  // Until its first use an old index inside the photos folder holds the answer. Read only: a
  // refused library makes no database.
  const std::string old = folders_.photos + "/" + kDatabaseName;
  if (old == databasePath() || !fs::exists(old, ec)) return std::nullopt;
  sqlite3* db = nullptr;
  std::optional<PhotoAuthorizationStatus> answer;
  if (sqlite3_open_v2(old.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    Statement query(db, "SELECT value FROM settings WHERE key = 'authorization'");
    const int rc = query ? query.step() : sqlite3_errcode(db);
    if (rc == SQLITE_ROW) {
      answer = answerFromNumber(query.text(0));
    } else if (isLocked(rc)) {
      // Unreadable is not undecided: asking again would not make it readable.
      unavailable_ = lockedError(old);
      answer = PhotoAuthorizationStatus::Restricted;
    }
  }
  sqlite3_close(db);
  return answer;
}

bool PhotoLibrary::keepAnswer(PhotoAuthorizationStatus status) {
  return writeAnswer(folders_.index, status);
}

std::string PhotoLibrary::unusableFolder() const {
  for (const auto* folder : {&folders_.photos, &folders_.videos, &folders_.index})
    if (std::string why = whyUnusable(*folder); !why.empty()) return why;
  return "";
}

PhotoAuthorizationStatus PhotoLibrary::authorizationStatus() {
  PhotoAuthorizationStatus status = PhotoAuthorizationStatus::Restricted;
  queue_.sync([&] {
    const auto answer = keptAnswer();
    if (answer == PhotoAuthorizationStatus::Restricted) return;
    if (!answer || answer == PhotoAuthorizationStatus::Denied) {
      // Nothing is made before the user allows it; folders that could not be made show now.
      if (const std::string why = unusableFolder(); !answer && !why.empty()) {
        log("Photo library: %@", why);
        unavailable_ = PhotoLibraryError::make(PhotoLibraryError::AccessDenied,
                                               "The photo library cannot be used: " + why);
        return;
      }
      unavailable_.reset();
      status = answer.value_or(PhotoAuthorizationStatus::NotDetermined);
      return;
    }
    Store* s = store(true);
    if (!s) return;
    int rc = SQLITE_OK;
    s->setting("", rc);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
      log("Photo library: cannot read the database: %@", sqlite3_errmsg(s->db()));
      unavailable_ = isLocked(rc)
                         ? lockedError(s->path())
                         : PhotoLibraryError::make(PhotoLibraryError::StorageUnavailable,
                                                   "The photo library cannot be used: " +
                                                       std::string(sqlite3_errmsg(s->db())));
      return;
    }
    unavailable_.reset();
    status = PhotoAuthorizationStatus::Authorized;
  });
  return status;
}

void PhotoLibrary::requestAuthorization(std::function<void(PhotoAuthorizationStatus)> handler) {
  queue_.async([this, handler = std::move(handler)]() mutable {
    const PhotoAuthorizationStatus status = authorizationStatus();
    if (status != PhotoAuthorizationStatus::NotDetermined) {
      if (handler) handler(status);
      return;
    }
    waiting_.push_back(std::move(handler));
    if (asking_) return;
    asking_ = true;
    if (!accessPrompt_) {
      log("Photo library: nobody to ask for access; answering denied");
      finishRequest(PhotoAuthorizationStatus::Denied);
      return;
    }
    auto answered = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<Lifetime> lifetime = lifetime_;
    accessPrompt_([lifetime, answered](std::optional<bool> allowed) {
      if (answered->exchange(true)) return;  // a prompt answers once
      onQueueIfAlive(lifetime, [allowed](PhotoLibrary& library) {
        if (!allowed) {
          // Put away unanswered: nothing is kept, and the next capture asks again.
          library.finishRequest(PhotoAuthorizationStatus::NotDetermined);
          return;
        }
        const auto status =
            *allowed ? PhotoAuthorizationStatus::Authorized : PhotoAuthorizationStatus::Denied;
        library.keepAnswer(status);
        library.finishRequest(status);
      });
    });
  });
}

bool PhotoLibrary::setAuthorizationStatus(PhotoAuthorizationStatus status) {
  if (status != PhotoAuthorizationStatus::Authorized && status != PhotoAuthorizationStatus::Denied)
    return false;
  bool kept = false;
  queue_.sync([&] { kept = keepAnswer(status); });
  return kept;
}

void PhotoLibrary::finishRequest(PhotoAuthorizationStatus status) {
  asking_ = false;
  auto handlers = std::move(waiting_);
  waiting_.clear();
  for (auto& handler : handlers)
    if (handler) handler(status);
}

void PhotoLibrary::performChanges(std::function<void()> changeBlock, ChangeCompletion completion) {
  queue_.async(
      [this, changeBlock = std::move(changeBlock), completion = std::move(completion)]() mutable {
        runChange(std::move(changeBlock), std::move(completion));
      });
}

void PhotoLibrary::runChange(std::function<void()> changeBlock, ChangeCompletion completion) {
  const auto fail = [&](PhotoLibraryError::Code code, const std::string& message) {
    if (completion) completion(PhotoLibraryError::make(code, message));
  };
  const PhotoAuthorizationStatus status = authorizationStatus();
  if (status == PhotoAuthorizationStatus::NotDetermined) {
    // The first change asks for access, as the platform does.
    requestAuthorization(
        [this, changeBlock = std::move(changeBlock),
         completion = std::move(completion)](PhotoAuthorizationStatus answer) mutable {
          if (answer == PhotoAuthorizationStatus::Authorized) {
            runChange(std::move(changeBlock), std::move(completion));
          } else if (completion) {
            completion(PhotoLibraryError::make(PhotoLibraryError::AccessDenied,
                                               "The photo library may not be changed."));
          }
        });
    return;
  }
  if (status == PhotoAuthorizationStatus::Restricted && unavailable_) {
    if (completion) completion(*unavailable_);
    return;
  }
  if (status != PhotoAuthorizationStatus::Authorized) {
    fail(PhotoLibraryError::AccessDenied, status == PhotoAuthorizationStatus::Restricted
                                              ? "The photo library cannot be used: " + root()
                                              : "The photo library may not be changed.");
    return;
  }
  auto change = std::make_shared<ChangeSet>();
  PhotoLibraryChange scope{change.get()};
  tCurrentChange = &scope;
  if (changeBlock) changeBlock();
  tCurrentChange = nullptr;

  std::vector<PhotoAsset> doomed;
  if (Store* s = store(true)) {
    for (const auto& id : change->deletions)
      if (auto asset = s->asset(id)) doomed.push_back(*asset);
  }
  if (doomed.empty()) {
    commit(change, std::move(completion));
    return;
  }
  if (!deletePrompt_) {
    fail(PhotoLibraryError::UserDeclined, "Nobody confirmed the deletion.");
    return;
  }
  auto answered = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<Lifetime> lifetime = lifetime_;
  deletePrompt_(doomed, [lifetime, answered, change, completion](bool confirmed) {
    if (answered->exchange(true)) return;
    const bool delivered =
        onQueueIfAlive(lifetime, [change, completion, confirmed](PhotoLibrary& library) {
          if (confirmed) {
            library.commit(change, completion);
          } else if (completion) {
            completion(PhotoLibraryError::make(PhotoLibraryError::UserDeclined,
                                               "The deletion was not allowed."));
          }
        });
    if (!delivered && completion)
      completion(PhotoLibraryError::make(PhotoLibraryError::StorageUnavailable,
                                         "The photo library was closed."));
  });
}

void PhotoLibrary::commit(std::shared_ptr<ChangeSet> change, ChangeCompletion completion) {
  Store* s = store(true);
  if (!s) {
    if (completion)
      completion(unavailable_.value_or(PhotoLibraryError::make(
          PhotoLibraryError::StorageUnavailable, "The photo library cannot be used: " + root())));
    return;
  }
  // An asset's file: its folder and name; under its pending name until the commit is over.
  struct File {
    std::string folder;
    std::string name;
    std::string path() const { return folder + "/" + name; }
  };
  const std::string& tag = s->tag();
  const auto pendingOf = [&](const File& file) {
    return file.folder + "/" + pendingName(file.name, tag);
  };
  std::vector<File> created;
  std::vector<File> setAside;
  std::optional<Error> failure;
  const auto failWith = [&](PhotoLibraryError::Code code, std::string message) {
    if (!failure) failure = PhotoLibraryError::make(code, std::move(message));
  };
  const auto failInDatabase = [&](const std::string& why) {
    if (isLocked(sqlite3_errcode(s->db())))
      failWith(PhotoLibraryError::DatabaseLocked, lockedError(s->path()).message);
    else
      failWith(PhotoLibraryError::WriteFailed, why);
  };
  std::string why;
  if (!s->exec("BEGIN IMMEDIATE", &why)) failInDatabase(why);

  const double now = double(std::time(nullptr));
  // A file is named after the time its asset was taken, when the request says.
  const auto stampOf = [](const AssetChangeRequest& request) {
    return timeStamp("%Y-%m-%d at %H.%M.%S", request.creationDate_);
  };
  const auto dateOf = [now](const AssetChangeRequest& request) {
    const auto date = request.creationDate_;
    return date && std::isfinite(*date) && *date >= 0 ? *date : now;
  };
  // Names that pending files of any library hold in a folder, looked up once per commit.
  std::vector<std::pair<std::string, std::vector<std::string>>> pendingByFolder;
  const auto freeFile = [&](const std::string& folder, const std::string& stem,
                            const std::string& extension) {
    auto known = std::find_if(pendingByFolder.begin(), pendingByFolder.end(),
                              [&](const auto& entry) { return entry.first == folder; });
    if (known == pendingByFolder.end())
      known = pendingByFolder.insert(pendingByFolder.end(), {folder, pendingNamesIn(folder)});
    const auto taken = [&](const std::string& name) {
      std::error_code ec;
      return fs::exists(fs::symlink_status(folder + "/" + name, ec)) ||
             std::find(known->second.begin(), known->second.end(), name) != known->second.end() ||
             std::any_of(created.begin(), created.end(), [&](const File& file) {
               return file.folder == folder && file.name == name;
             });
    };
    File file{folder, stem + extension};
    for (int n = 2; taken(file.name); ++n) file.name = stem + " " + std::to_string(n) + extension;
    return file;
  };

  for (const auto& request : change->creations) {
    if (failure) break;
    File file;
    std::string error;
    const bool isImage = request->type_ == PhotoAssetMediaType::Image;
    const std::string& folder = isImage ? folders_.photos : folders_.videos;
    if (!makeDirectories(folder)) {
      failWith(PhotoLibraryError::WriteFailed, "The folder " + folder + " cannot be created.");
      break;
    }
    if (isImage && !request->imagePath_.empty()) {
      // The capture's own file, byte for byte.
      const Result<int> opened = openRegularFile(request->imagePath_);
      const int source = opened.valueOr(-1);
      unsigned char magic[3] = {};
      if (source < 0 || ::pread(source, magic, 3, 0) != 3 || magic[0] != 0xFF || magic[1] != 0xD8 ||
          magic[2] != 0xFF) {
        if (source >= 0) ::close(source);
        failWith(PhotoLibraryError::InvalidImage,
                 "There is no JPEG photo at " + request->imagePath_ +
                     (opened ? std::string() : " (" + opened.error().message + ")"));
        break;
      }
      file = freeFile(folder, "Photo " + stampOf(*request), ".jpeg");
      const bool copied = writeDurably(pendingOf(file), {}, source, error);
      ::close(source);
      if (!copied) {
        failWith(PhotoLibraryError::WriteFailed, "The photo could not be copied: " + error);
        break;
      }
    } else if (isImage) {
      std::string bytes =
          request->image_ ? encodeJPEG(*request->image_, kJPEGQuality) : request->bytes_;
      if (!looksLikeJPEG(bytes)) {
        failWith(PhotoLibraryError::InvalidImage, "The image could not be saved as a JPEG.");
        break;
      }
      file = freeFile(folder, "Photo " + stampOf(*request), ".jpeg");
      if (!writeDurably(pendingOf(file), bytes, -1, error)) {
        failWith(PhotoLibraryError::WriteFailed, "The photo could not be written: " + error);
        break;
      }
    } else {
      const Result<int> opened = openRegularFile(request->videoPath_);
      if (!opened) error = opened.error().message;
      const int source = opened.valueOr(-1);
      struct stat info;
      if (source < 0 || ::fstat(source, &info) != 0 || info.st_size == 0) {
        if (source >= 0) ::close(source);
        failWith(PhotoLibraryError::InvalidVideo,
                 "There is no video at " + request->videoPath_ +
                     (error.empty() ? std::string() : " (" + error + ")"));
        break;
      }
      std::string extension = fs::path(request->videoPath_).extension().string();
      if (extension.empty()) extension = ".mov";
      file = freeFile(folder, "Video " + stampOf(*request), extension);
      const bool copied = writeDurably(pendingOf(file), {}, source, error);
      ::close(source);
      if (!copied) {
        failWith(PhotoLibraryError::WriteFailed, "The video could not be copied: " + error);
        break;
      }
    }
    created.push_back(file);
    // The file's size and inode, which a deletion checks before it removes anything: the rename
    // that gives the file its name keeps both.
    struct stat written;
    if (::stat(pendingOf(file).c_str(), &written) != 0) {
      const int code = errno;
      failWith(PhotoLibraryError::WriteFailed,
               errnoMessage("The file " + pendingOf(file) + " cannot be looked at", code));
      break;
    }
    Statement insert(s->db(),
                     "INSERT INTO assets (local_identifier, media_type, path, creation_date, "
                     "file_size, file_inode) VALUES (?, ?, ?, ?, ?, ?)");
    insert.bind(1, request->placeholder_.localIdentifier());
    insert.bind(2, int(request->type_));
    insert.bind(3, file.path());
    insert.bind(4, dateOf(*request));
    sqlite3_bind_int64(insert.stmt, 5, written.st_size);
    sqlite3_bind_int64(insert.stmt, 6, static_cast<sqlite3_int64>(written.st_ino));
    if (!insert || insert.step() != SQLITE_DONE) failInDatabase(sqlite3_errmsg(s->db()));
  }
  for (const auto& id : change->deletions) {
    if (failure) break;
    const auto asset = s->asset(id);
    if (!asset) continue;
    const fs::path path(asset->path);
    const File file{path.parent_path().string(), path.filename().string()};
    // Only a file the library wrote goes: one inside its folders, with the size and inode it
    // was written with. Anything else under the record's path (another file of that name, a
    // link) stays, and so does the record, to be looked at.
    const std::string refused = s->whyNotOwned(id, *asset);
    if (!refused.empty()) {
      log("Photo library: not removing %@ for the asset %@: %@; its record stays", asset->path, id,
          refused);
      continue;
    }
    Statement remove(s->db(), "DELETE FROM assets WHERE local_identifier = ?");
    remove.bind(1, id);
    if (!remove || remove.step() != SQLITE_DONE) {
      failInDatabase(sqlite3_errmsg(s->db()));
      break;
    }
    std::error_code kindError;
    const fs::file_type kind = fs::symlink_status(asset->path, kindError).type();
    if (kind != fs::file_type::regular && kind != fs::file_type::not_found) {
      // Whatever took the file's name is not the file: it stays, only the record goes.
      log("Photo library: not removing %@: it is no file", asset->path);
    } else if (::rename(asset->path.c_str(), pendingOf(file).c_str()) == 0) {
      setAside.push_back(file);
    } else if (errno != ENOENT) {
      const int code = errno;
      failWith(PhotoLibraryError::WriteFailed,
               errnoMessage("The file " + asset->path + " could not be removed", code));
      break;
    }
  }
  const auto syncFolders = [&] {
    for (const auto& folder : Store::distinctFolders(folders_)) syncFolder(folder);
    for (const auto& file : setAside)
      if (file.folder != folders_.photos && file.folder != folders_.videos) syncFolder(file.folder);
  };
  if (!failure && (!created.empty() || !setAside.empty())) probe("written");
  if (!failure && !s->exec("COMMIT", &why)) failInDatabase(why);

  if (failure) {
    s->exec("ROLLBACK");
    for (const auto& file : created) ::unlink(pendingOf(file).c_str());
    for (const auto& file : setAside) ::rename(pendingOf(file).c_str(), file.path().c_str());
    syncFolders();
    log("Photo library: change failed: %@", failure->message);
    if (completion) completion(*failure);
    return;
  }
  if (created.empty() && setAside.empty()) {
    if (completion) completion(Result<void>());
    return;
  }
  probe("committed");
  // The records are there for good (or gone for good): the files follow them. A name another
  // home's library took meanwhile is not overwritten.
  for (const auto& file : created) {
    const int code = placeWithoutReplacing(pendingOf(file), file.path());
    if (code == 0) continue;
    failWith(PhotoLibraryError::WriteFailed,
             errnoMessage("The file " + file.path() + " could not be put in place", code));
    // Its record goes again, so that no record is left without its file.
    Statement undo(s->db(), "DELETE FROM assets WHERE path = ?");
    undo.bind(1, file.path());
    if (!undo || undo.step() != SQLITE_DONE)
      log("Photo library: the record of %@ stays without its file until the next opening",
          file.path());
    else
      ::unlink(pendingOf(file).c_str());
  }
  for (const auto& file : setAside) {
    if (::unlink(pendingOf(file).c_str()) != 0) {
      const int code = errno;
      log("Photo library: cannot remove %@: %@", pendingOf(file), std::strerror(code));
    }
  }
  syncFolders();
  probe("placed");
  if (failure) log("Photo library: change failed: %@", failure->message);
  if (completion) completion(failure ? Result<void>(*failure) : Result<void>());
}

std::vector<PhotoAsset> PhotoLibrary::fetchAssetsWithLocalIdentifiers(
    const std::vector<std::string>& ids) {
  std::vector<PhotoAsset> found;
  queue_.sync([&] {
    Store* s = store(keptAnswer() == PhotoAuthorizationStatus::Authorized);
    if (!s) return;
    for (const auto& id : ids)
      if (auto asset = s->asset(id)) found.push_back(*asset);
  });
  return found;
}

const char* describe(PhotoAuthorizationStatus status) {
  switch (status) {
    case PhotoAuthorizationStatus::NotDetermined:
      return "not determined";
    case PhotoAuthorizationStatus::Restricted:
      return "restricted";
    case PhotoAuthorizationStatus::Denied:
      return "denied";
    case PhotoAuthorizationStatus::Authorized:
      return "authorized";
  }
  return "not determined";
}

}  // namespace platform
