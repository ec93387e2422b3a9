#include "platform/photos/photo_library.h"

#include <fcntl.h>
#include <glib.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <random>

#include "platform/base/files.h"
#include "platform/base/log.h"
#include "platform/image/image_codec.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDatabaseName = "Photo Library.sqlite";
constexpr const char* kAuthorizationKey = "authorization";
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

std::string timeStamp(const char* format) {
  const std::time_t now = std::time(nullptr);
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
// for each record, once the next opening has swept up.
constexpr std::string_view kPendingSuffix = ".pending";
std::string pendingName(const std::string& name) {
  return "." + name + std::string(kPendingSuffix);
}
// The asset file name a pending file stands for; empty for any other name.
std::string nameOfPending(const std::string& fileName) {
  if (fileName.size() <= 1 + kPendingSuffix.size() || fileName[0] != '.' ||
      !fileName.ends_with(kPendingSuffix))
    return "";
  return fileName.substr(1, fileName.size() - 1 - kPendingSuffix.size());
}
// Left by earlier versions, which copied videos under this name.
bool isPartialCopy(std::string_view name) {
  return name.starts_with(".") && name.ends_with(".partial");
}
// Temporaries of a live writer are locked; these are only taken once old enough besides.
constexpr double kStaleTemporaryAge = 60;

bool isLocked(int rc) {
  return (rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED;
}

PhotoLibraryError lockedError(const std::string& path) {
  return PhotoLibraryError{PhotoLibraryError::DatabaseLocked,
                           "The photo library is in use by another program: its database " + path +
                               " is locked. Try again once it is free."};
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
    while (size > 0) {
      const ssize_t written = ::write(fd, data, size);
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) return false;
      data += written;
      size -= static_cast<std::size_t>(written);
    }
    return true;
  };
  if (source < 0) {
    if (!put(bytes.data(), bytes.size())) return fail("cannot write ");
  } else {
    std::vector<char> buffer(1 << 20);
    for (;;) {
      const ssize_t got = ::read(source, buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return fail("cannot read the video to copy into ");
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

void syncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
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
  ~Store() { sqlite3_close(db_); }

  // nullptr when the folder or a database in it cannot be used now, with the reason in
  // `unavailable`; `problem` tells of a database found missing or damaged (and replaced).
  static std::unique_ptr<Store> open(const std::string& root,
                                     std::optional<PhotoLibraryError>& problem,
                                     PhotoLibraryError& unavailable) {
    const auto cannotUse = [&](const std::string& why) -> std::unique_ptr<Store> {
      // Reported as the platform reports a restricted library: no access.
      unavailable = {PhotoLibraryError::AccessDenied, "The photo library cannot be used: " + why};
      return nullptr;
    };
    if (!makeDirectories(root)) {
      log("Photo library: cannot create the folder %@", root);
      return cannotUse("its folder " + root + " cannot be created");
    }
    const std::string path = root + "/" + kDatabaseName;
    std::error_code ec;
    if (!fs::exists(path, ec)) {
      int files = 0;
      for (const auto& entry : fs::directory_iterator(root, ec))
        if (entry.is_regular_file() && !isOurFile(entry.path().filename().string())) ++files;
      if (files > 0) {
        log("Photo library: the database %@ is missing; starting a new one, the %@ files in the "
            "folder stay where they are",
            path, files);
        problem = PhotoLibraryError{PhotoLibraryError::MissingDatabase,
                                    "The photo library's database was missing; a new one was "
                                    "started. The files already in " +
                                        root + " were kept."};
      }
    }
    std::unique_ptr<Store> store(new Store(root, path));
    std::string why;
    if (store->connect(why)) {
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
    problem = PhotoLibraryError{PhotoLibraryError::CorruptDatabase,
                                "The photo library's database was damaged and was moved aside as " +
                                    aside + "; a new one was started. No photo was removed."};
    store.reset(new Store(root, path));
    if (!store->connect(why)) {
      log("Photo library: cannot open %@: %@", path, why);
      if (store->locked_) {
        unavailable = lockedError(path);
        return nullptr;
      }
      return cannotUse(path + ": " + why);
    }
    store->sweep();
    return store;
  }

  const std::string& path() const { return path_; }

  sqlite3* db() const { return db_; }
  const std::string& root() const { return root_; }

  bool exec(const char* sql, std::string* error = nullptr) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK && error) *error = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return rc == SQLITE_OK;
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
  bool hasRecordForFile(const std::string& name) {
    Statement query(db_, "SELECT 1 FROM assets WHERE file_name = ?");
    if (!query) return false;
    query.bind(1, name);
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
                    "SELECT media_type, file_name, creation_date FROM assets "
                    "WHERE local_identifier = ?");
    if (!query) return std::nullopt;
    query.bind(1, identifier);
    if (query.step() != SQLITE_ROW) return std::nullopt;
    PhotoAsset found;
    found.localIdentifier = identifier;
    found.mediaType = static_cast<PhotoAssetMediaType>(sqlite3_column_int(query.stmt, 0));
    found.path = root_ + "/" + query.text(1);
    found.creationDate = sqlite3_column_double(query.stmt, 2);
    return found;
  }

 private:
  Store(std::string root, std::string path) : root_(std::move(root)), path_(std::move(path)) {}

  bool connect(std::string& why) {
    int rc =
        sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
      why = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      return false;
    }
    sqlite3_busy_timeout(db_, 2000);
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
    const char* schema =
        "CREATE TABLE IF NOT EXISTS assets ("
        "  local_identifier TEXT PRIMARY KEY,"
        "  media_type INTEGER NOT NULL,"
        "  file_name TEXT NOT NULL,"
        "  creation_date REAL NOT NULL);"
        "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT);";
    if (!exec(schema, &why)) {
      rc = sqlite3_errcode(db_);
      damaged_ = rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT;
      locked_ = isLocked(rc);
      return false;
    }
    return true;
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
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root_, ec)) {
      const std::string file = entry.path().filename().string();
      const std::string name = nameOfPending(file);
      std::error_code kindError;
      if (name.empty() || (!entry.is_regular_file(kindError) && !entry.is_symlink(kindError)))
        continue;
      const std::string pending = root_ + "/" + file;
      const std::string final = root_ + "/" + name;
      std::error_code fileError;
      if (hasRecordForFile(name) && !fs::exists(fs::symlink_status(final, fileError))) {
        fs::rename(pending, final, fileError);
        log("Photo library: %@ of an interrupted change put in place%@", final,
            fileError ? ": " + fileError.message() : std::string());
      } else {
        fs::remove(pending, fileError);
        log("Photo library: %@ of an interrupted change removed%@", pending,
            fileError ? ": " + fileError.message() : std::string());
      }
    }
    exec("COMMIT");
    syncFolder(root_);
    removeStaleTemporaries(
        root_,
        [](std::string_view file) { return isAtomicWriteTemporary(file) || isPartialCopy(file); },
        kStaleTemporaryAge);
  }

  std::string root_;
  std::string path_;
  sqlite3* db_ = nullptr;
  bool damaged_ = false;
  bool locked_ = false;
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
  if (!gShared)
    gShared = std::make_unique<PhotoLibrary>(gSharedRoot.empty() ? defaultRoot() : gSharedRoot);
  return *gShared;
}

void PhotoLibrary::setSharedRoot(const std::string& root) {
  std::lock_guard lock(gSharedMutex);
  gSharedRoot = root;
  if (gShared && gShared->root() != root)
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

std::string PhotoLibrary::defaultRoot() {
  const char* homeEnv = std::getenv("HOME");
  const std::string home = homeEnv && *homeEnv ? homeEnv : "/tmp";
  // The user's Pictures folder as the desktop names it (user-dirs.dirs, read again each time so
  // that a folder the user moved is followed).
  g_reload_user_special_dirs_cache();
  const char* special = g_get_user_special_dir(G_USER_DIRECTORY_PICTURES);
  std::string pictures = special ? special : "";
  while (pictures.size() > 1 && pictures.back() == '/') pictures.pop_back();
  // A Pictures folder set to the home folder itself means none was chosen.
  if (pictures.empty() || pictures == home) pictures = home + "/Pictures";
  return pictures + "/Umbrix Camera";
}

PhotoLibrary::AccessPrompt PhotoLibrary::fixedAccessAnswer(bool allow) {
  return [allow](Answer answer) { answer(allow); };
}

PhotoLibrary::PhotoLibrary(std::string root) : root_(std::move(root)), queue_("umbrix.photos") {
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
  return root_ + "/" + kDatabaseName;
}

void PhotoLibrary::setAccessPrompt(AccessPrompt prompt) {
  queue_.sync([&] { accessPrompt_ = std::move(prompt); });
}

void PhotoLibrary::setDeletePrompt(DeletePrompt prompt) {
  queue_.sync([&] { deletePrompt_ = std::move(prompt); });
}

PhotoLibrary::Store* PhotoLibrary::store() {
  if (!store_) {
    PhotoLibraryError unavailable;
    store_ = Store::open(root_, problem_, unavailable);
    // Tried again on the next use: a lock held by another program does not last.
    unavailable_ = store_ ? std::nullopt : std::optional<PhotoLibraryError>(unavailable);
  }
  return store_.get();
}

void PhotoLibrary::setCommitProbe(std::function<void(std::string_view step)> probe) {
  queue_.sync([&] { commitProbe_ = std::move(probe); });
}

std::optional<PhotoLibraryError> PhotoLibrary::unavailableReason() {
  std::optional<PhotoLibraryError> reason;
  queue_.sync([&] {
    if (authorizationStatus() == PhotoAuthorizationStatus::Restricted) reason = unavailable_;
  });
  return reason;
}

std::optional<PhotoLibraryError> PhotoLibrary::storageProblem() {
  std::optional<PhotoLibraryError> problem;
  queue_.sync([&] {
    store();
    problem = problem_;
  });
  return problem;
}

PhotoAuthorizationStatus PhotoLibrary::authorizationStatus() {
  PhotoAuthorizationStatus status = PhotoAuthorizationStatus::Restricted;
  queue_.sync([&] {
    Store* s = store();
    if (!s) return;
    int rc = SQLITE_OK;
    const auto value = s->setting(kAuthorizationKey, rc);
    if (!value && rc != SQLITE_DONE) {
      // Unreadable is not undecided: asking again would not make it readable.
      log("Photo library: cannot read the access answer: %@", sqlite3_errmsg(s->db()));
      unavailable_ = isLocked(rc) ? lockedError(s->path())
                                  : PhotoLibraryError{PhotoLibraryError::StorageUnavailable,
                                                      "The photo library cannot be used: " +
                                                          std::string(sqlite3_errmsg(s->db()))};
      return;
    }
    unavailable_.reset();
    const int number = value ? std::atoi(value->c_str()) : 0;
    status = number >= 0 && number <= 3 ? static_cast<PhotoAuthorizationStatus>(number)
                                        : PhotoAuthorizationStatus::NotDetermined;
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
    accessPrompt_([lifetime, answered](bool allowed) {
      if (answered->exchange(true)) return;  // a prompt answers once
      onQueueIfAlive(lifetime, [allowed](PhotoLibrary& library) {
        const auto status =
            allowed ? PhotoAuthorizationStatus::Authorized : PhotoAuthorizationStatus::Denied;
        Store* s = library.store();
        if (!s || !s->setSetting(kAuthorizationKey, std::to_string(int(status))))
          log("Photo library: cannot keep the access answer");
        library.finishRequest(status);
      });
    });
  });
}

bool PhotoLibrary::setAuthorizationStatus(PhotoAuthorizationStatus status) {
  if (status != PhotoAuthorizationStatus::Authorized && status != PhotoAuthorizationStatus::Denied)
    return false;
  bool kept = false;
  queue_.sync([&] {
    Store* s = store();
    kept = s && s->setSetting(kAuthorizationKey, std::to_string(int(status)));
  });
  if (!kept) log("Photo library: cannot keep the access answer");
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
    if (completion) completion(false, PhotoLibraryError{code, message});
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
            completion(false, PhotoLibraryError{PhotoLibraryError::AccessDenied,
                                                "The photo library may not be changed."});
          }
        });
    return;
  }
  if (status == PhotoAuthorizationStatus::Restricted && unavailable_) {
    if (completion) completion(false, unavailable_);
    return;
  }
  if (status != PhotoAuthorizationStatus::Authorized) {
    fail(PhotoLibraryError::AccessDenied, status == PhotoAuthorizationStatus::Restricted
                                              ? "The photo library cannot be used: " + root_
                                              : "The photo library may not be changed.");
    return;
  }
  auto change = std::make_shared<ChangeSet>();
  PhotoLibraryChange scope{change.get()};
  tCurrentChange = &scope;
  if (changeBlock) changeBlock();
  tCurrentChange = nullptr;

  std::vector<PhotoAsset> doomed;
  if (Store* s = store()) {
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
            completion(false, PhotoLibraryError{PhotoLibraryError::UserDeclined,
                                                "The deletion was not allowed."});
          }
        });
    if (!delivered && completion)
      completion(false, PhotoLibraryError{PhotoLibraryError::StorageUnavailable,
                                          "The photo library was closed."});
  });
}

void PhotoLibrary::commit(std::shared_ptr<ChangeSet> change, ChangeCompletion completion) {
  Store* s = store();
  if (!s) {
    if (completion)
      completion(false, unavailable_.value_or(
                            PhotoLibraryError{PhotoLibraryError::StorageUnavailable,
                                              "The photo library cannot be used: " + root_}));
    return;
  }
  // File names of this change's assets, under their pending names until the commit is over.
  std::vector<std::string> created;
  std::vector<std::string> setAside;
  std::optional<PhotoLibraryError> failure;
  const auto failWith = [&](PhotoLibraryError::Code code, std::string message) {
    if (!failure) failure = PhotoLibraryError{code, std::move(message)};
  };
  const auto failInDatabase = [&](const std::string& why) {
    if (isLocked(sqlite3_errcode(s->db())))
      failWith(PhotoLibraryError::DatabaseLocked, lockedError(s->path()).message);
    else
      failWith(PhotoLibraryError::WriteFailed, why);
  };
  const auto at = [&](const std::string& name) { return root_ + "/" + name; };
  std::string why;
  if (!s->exec("BEGIN IMMEDIATE", &why)) failInDatabase(why);

  const double now = double(std::time(nullptr));
  const std::string stamp = timeStamp("%Y-%m-%d at %H.%M.%S");
  const auto freeName = [&](const std::string& stem, const std::string& extension) {
    const auto taken = [&](const std::string& name) {
      std::error_code ec;
      return fs::exists(fs::symlink_status(at(name), ec)) ||
             fs::exists(fs::symlink_status(at(pendingName(name)), ec)) ||
             std::find(created.begin(), created.end(), name) != created.end();
    };
    std::string name = stem + extension;
    for (int n = 2; taken(name); ++n) name = stem + " " + std::to_string(n) + extension;
    return name;
  };

  for (const auto& request : change->creations) {
    if (failure) break;
    std::string name;
    std::string error;
    if (request->type_ == PhotoAssetMediaType::Image) {
      std::string bytes =
          request->image_ ? encodeJPEG(*request->image_, kJPEGQuality) : request->bytes_;
      if (!looksLikeJPEG(bytes)) {
        failWith(PhotoLibraryError::InvalidImage, "The image could not be saved as a JPEG.");
        break;
      }
      name = freeName("Photo " + stamp, ".jpeg");
      if (!writeDurably(at(pendingName(name)), bytes, -1, error)) {
        failWith(PhotoLibraryError::WriteFailed, "The photo could not be written: " + error);
        break;
      }
    } else {
      const int source = openRegularFile(request->videoPath_, &error);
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
      name = freeName("Video " + stamp, extension);
      const bool copied = writeDurably(at(pendingName(name)), {}, source, error);
      ::close(source);
      if (!copied) {
        failWith(PhotoLibraryError::WriteFailed, "The video could not be copied: " + error);
        break;
      }
    }
    created.push_back(name);
    Statement insert(s->db(),
                     "INSERT INTO assets (local_identifier, media_type, file_name, creation_date) "
                     "VALUES (?, ?, ?, ?)");
    insert.bind(1, request->placeholder_.localIdentifier());
    insert.bind(2, int(request->type_));
    insert.bind(3, name);
    insert.bind(4, now);
    if (!insert || insert.step() != SQLITE_DONE) failInDatabase(sqlite3_errmsg(s->db()));
  }
  for (const auto& id : change->deletions) {
    if (failure) break;
    if (auto asset = s->asset(id)) {
      Statement remove(s->db(), "DELETE FROM assets WHERE local_identifier = ?");
      remove.bind(1, id);
      if (!remove || remove.step() != SQLITE_DONE) {
        failInDatabase(sqlite3_errmsg(s->db()));
        break;
      }
      const std::string name = fs::path(asset->path).filename().string();
      std::error_code kindError;
      const fs::file_type kind = fs::symlink_status(asset->path, kindError).type();
      if (kind != fs::file_type::regular && kind != fs::file_type::symlink &&
          kind != fs::file_type::not_found) {
        // Whatever took the file's name is not the file: it stays, only the record goes.
        log("Photo library: not removing %@: it is no file", asset->path);
      } else if (::rename(asset->path.c_str(), at(pendingName(name)).c_str()) == 0) {
        setAside.push_back(name);
      } else if (errno != ENOENT) {
        const int code = errno;
        failWith(PhotoLibraryError::WriteFailed,
                 errnoMessage("The file " + asset->path + " could not be removed", code));
        break;
      }
    }
  }
  if (!failure && (!created.empty() || !setAside.empty())) probe("written");
  if (!failure && !s->exec("COMMIT", &why)) failInDatabase(why);

  if (failure) {
    s->exec("ROLLBACK");
    for (const auto& name : created) ::unlink(at(pendingName(name)).c_str());
    for (const auto& name : setAside) ::rename(at(pendingName(name)).c_str(), at(name).c_str());
    syncFolder(root_);
    log("Photo library: change failed: %@", failure->message);
    if (completion) completion(false, failure);
    return;
  }
  if (created.empty() && setAside.empty()) {
    if (completion) completion(true, std::nullopt);
    return;
  }
  probe("committed");
  // The records are there for good (or gone for good): the files follow them.
  for (const auto& name : created) {
    if (::rename(at(pendingName(name)).c_str(), at(name).c_str()) == 0) continue;
    const int code = errno;
    failWith(PhotoLibraryError::WriteFailed,
             errnoMessage("The file " + at(name) + " could not be put in place", code));
    // Its record goes again, so that no record is left without its file.
    Statement undo(s->db(), "DELETE FROM assets WHERE file_name = ?");
    undo.bind(1, name);
    if (!undo || undo.step() != SQLITE_DONE)
      log("Photo library: the record of %@ stays without its file until the next opening", name);
    else
      ::unlink(at(pendingName(name)).c_str());
  }
  for (const auto& name : setAside) {
    if (::unlink(at(pendingName(name)).c_str()) != 0) {
      const int code = errno;
      log("Photo library: cannot remove %@: %@", at(pendingName(name)), std::strerror(code));
    }
  }
  syncFolder(root_);
  probe("placed");
  if (failure) log("Photo library: change failed: %@", failure->message);
  if (completion) completion(!failure, failure);
}

std::vector<PhotoAsset> PhotoLibrary::fetchAssetsWithLocalIdentifiers(
    const std::vector<std::string>& ids) {
  std::vector<PhotoAsset> found;
  queue_.sync([&] {
    Store* s = store();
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
