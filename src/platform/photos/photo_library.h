#pragma once
// Our photo library: the user's own pictures and videos folders, where captures are mirrored so
// that other programs find them.
//
// Storage: photos in one folder (by default "Umbrix Camera" inside the user's Pictures folder),
// videos in another ("Umbrix Camera" inside the Videos folder; both the same folder when the
// user chose one), and their local identifiers in a SQLite database ("Photo Library.sqlite") in
// the index folder of the application's home, never among the user's pictures. The answer to
// the access question is kept in a small file beside it, so that a refused library has no
// database at all. Each change is one transaction, and a file is there exactly when its record
// is, even when the process is killed half-way: new files are written under a hidden pending
// name (which names the index, so that libraries of other homes sharing the folder leave them
// alone) before the commit and take their names after it; deleted files are set aside under
// that name before the commit and removed after it. Opening the library settles what a killed
// change left (a pending file takes its name when its record exists and goes when it does not).
// An index that earlier versions kept inside the photos folder is moved into the index folder
// on first use, and removed only once the new one holds its records. A damaged database is
// moved aside (never deleted), a missing one is started afresh; either way the asset files
// stay, a log line says what happened and storageProblem() holds it as an error value. A
// database locked by another program makes the library unavailable for the moment, and says so.
//
// Threads: all work runs on the library's own serial queue. Authorization answers, change
// blocks and change completions run there, never on the main thread. The prompts (access and
// deletion) are called on that queue and may answer later from any thread; the library must
// outlive prompts that are still open.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/dispatch.h"
#include "platform/base/result.h"
#include "platform/image/image.h"

namespace platform {

enum class PhotoAuthorizationStatus {
  NotDetermined = 0,
  Restricted = 1,
  Denied = 2,
  Authorized = 3,
};

enum class PhotoAssetMediaType { Unknown = 0, Image = 1, Video = 2 };

// The photo library's errors are platform::Error values of domain "photo library" with one of
// these codes.
struct PhotoLibraryError {
  static constexpr const char* kDomain = "photo library";
  enum Code {
    AccessDenied = 1,
    UserDeclined,
    StorageUnavailable,
    MissingDatabase,
    CorruptDatabase,
    InvalidImage,
    InvalidVideo,
    WriteFailed,
    NotInChange,
    DatabaseLocked,
  };
  static Error make(Code code, std::string message) {
    return Error{kDomain, code, std::move(message)};
  }
};

struct PhotoAsset {
  std::string localIdentifier;
  PhotoAssetMediaType mediaType = PhotoAssetMediaType::Unknown;
  std::string path;         // the asset's file
  double creationDate = 0;  // seconds since 1970
  std::string description() const { return localIdentifier + " " + path; }
};

class PhotoObjectPlaceholder {
 public:
  explicit PhotoObjectPlaceholder(std::string identifier) : id_(std::move(identifier)) {}
  const std::string& localIdentifier() const { return id_; }

 private:
  std::string id_;
};

class PhotoLibrary;

// Where a library keeps its copies and its index.
struct PhotoLibraryFolders {
  std::string photos;  // photo copies
  std::string videos;  // video copies
  std::string index;   // the database, the access answer and their bookkeeping
};

// Change requests exist only inside a change block of performChanges.
class AssetChangeRequest {
 public:
  // nullptr (and a log line) outside a change block or without an image.
  static std::shared_ptr<AssetChangeRequest> creationRequestForAssetFromImage(ImagePtr image);
  static std::shared_ptr<AssetChangeRequest> creationRequestForAssetFromImageData(
      std::string jpegBytes);
  // The photo's JPEG file is copied into the library, byte for byte, when the change is
  // committed: the copy keeps the capture's quality and metadata.
  static std::shared_ptr<AssetChangeRequest> creationRequestForAssetFromImageAtFileURL(
      const std::string& path);
  // The video file is copied into the library when the change is committed.
  static std::shared_ptr<AssetChangeRequest> creationRequestForAssetFromVideoAtFileURL(
      const std::string& path);
  static void deleteAssets(const std::vector<PhotoAsset>& assets);
  static void deleteAssetsWithLocalIdentifiers(const std::vector<std::string>& identifiers);

  const PhotoObjectPlaceholder* placeholderForCreatedAsset() const { return &placeholder_; }
  // When the asset was taken (seconds since 1970): its date in the library and the time its
  // file is named after. The time of the change when never set.
  void setCreationDate(double secondsSince1970) { creationDate_ = secondsSince1970; }

 private:
  friend class PhotoLibrary;
  AssetChangeRequest(std::string identifier) : placeholder_(std::move(identifier)) {}
  PhotoObjectPlaceholder placeholder_;
  PhotoAssetMediaType type_ = PhotoAssetMediaType::Unknown;
  ImagePtr image_;
  std::string bytes_;
  std::string imagePath_;
  std::string videoPath_;
  std::optional<double> creationDate_;
};

class PhotoLibrary {
 public:
  using Answer = std::function<void(bool yes)>;
  // The access question's answer; none when the user put the question away unanswered (it is
  // asked again next time, and nothing is kept).
  using AccessAnswer = std::function<void(std::optional<bool> yes)>;
  // Asks the user whether the application may add to the photo library.
  using AccessPrompt = std::function<void(AccessAnswer answer)>;
  // Asks the user to confirm the deletion of these assets.
  using DeletePrompt = std::function<void(const std::vector<PhotoAsset>& assets, Answer answer)>;
  // Success, or why the change was not made (nothing of it was).
  using ChangeCompletion = std::function<void(Result<void>)>;

  // The process's library in the chosen folder (see setSharedRoot).
  static PhotoLibrary& sharedPhotoLibrary();
  // Chooses the shared library's folder (the command line's --photo-library; empty: the
  // desktop's folders, see foldersFor); call it before first use.
  static void setSharedRoot(const std::string& root);
  // Tests: drops the shared library (its queue finishes first) so that the next use opens a
  // fresh one in `root`. Nothing may still hold the old one.
  static void resetSharedLibrary(const std::string& root);
  // "Umbrix Camera" in the user's Pictures folder as the desktop names it (GLib's special
  // folders, read from user-dirs.dirs), else in ~/Pictures.
  static std::string defaultRoot();
  // The same in the user's Videos folder.
  static std::string defaultVideosRoot();
  // A folder the user chose keeps photos and videos together; none chosen (empty) means the
  // Pictures and Videos folders. The index is in the application's home either way, one for
  // the desktop's folders and one for each folder chosen.
  static PhotoLibraryFolders foldersFor(const std::string& chosen);
  // A prompt with a fixed answer (the command line's --photo-access allow|deny).
  static AccessPrompt fixedAccessAnswer(bool allow);

  explicit PhotoLibrary(PhotoLibraryFolders folders);
  // foldersFor(chosen).
  explicit PhotoLibrary(const std::string& chosen) : PhotoLibrary(foldersFor(chosen)) {}
  ~PhotoLibrary();
  PhotoLibrary(const PhotoLibrary&) = delete;
  PhotoLibrary& operator=(const PhotoLibrary&) = delete;

  const std::string& root() const { return folders_.photos; }
  const PhotoLibraryFolders& folders() const { return folders_; }
  std::string databasePath() const;

  void setAccessPrompt(AccessPrompt prompt);
  void setDeletePrompt(DeletePrompt prompt);

  // The persisted status; restricted when the library cannot be used now (a folder cannot be
  // made, the database of an allowed library cannot be opened or read: see unavailableReason).
  // Only an allowed library creates its database.
  PhotoAuthorizationStatus authorizationStatus();
  // Why the library cannot be used now (DatabaseLocked while another program holds its
  // database, else AccessDenied with the cause); nothing when it can.
  std::optional<Error> unavailableReason();
  // Asks the user when the status is not determined yet (once, however many ask meanwhile) and
  // answers with the status on the library's queue. Without a prompt the answer is denied and
  // nothing is persisted.
  void requestAuthorization(std::function<void(PhotoAuthorizationStatus)> handler);
  // The user changes the answer later (there is no system settings app to do it): Authorized or
  // Denied, kept like an answer to the question. False when it cannot be kept.
  bool setAuthorizationStatus(PhotoAuthorizationStatus status);

  // Runs the change block on the library's queue (asking for access first when that was never
  // decided), then commits its requests as one transaction. Deletions are confirmed through the
  // delete prompt first; declining (or no prompt) fails the change and changes nothing. The
  // completion runs on the library's queue.
  void performChanges(std::function<void()> changeBlock, ChangeCompletion completion);

  // The assets of these identifiers that exist, in the order asked.
  std::vector<PhotoAsset> fetchAssetsWithLocalIdentifiers(const std::vector<std::string>& ids);

  // The last trouble found with the database (damaged and moved aside, or missing while asset
  // files were there), for the application to tell the user; empty when there was none.
  std::optional<Error> storageProblem();

  DispatchQueue& queue() { return queue_; }

  // Tests: called on the library's queue at each step of a commit that creates or deletes
  // assets: "written" (files in place under their pending names, records changed), "committed"
  // and "placed" (every file under its final name); and of moving an old index: "copied"
  // (records written, not committed) and "moved" (committed, the old index still there); so
  // that a test can end the process there.
  void setCommitProbe(std::function<void(std::string_view step)> probe);

  struct ChangeSet;  // the requests of one change block (internal)

 private:
  class Store;
  friend class AssetChangeRequest;
  static ChangeSet* currentChange();

  void runChange(std::function<void()> changeBlock, ChangeCompletion completion);
  void commit(std::shared_ptr<ChangeSet> change, ChangeCompletion completion);
  void finishRequest(PhotoAuthorizationStatus status);
  // On the queue; nullptr (reason in unavailable_) when it cannot be used, or when there is no
  // database yet and access was not allowed (none is created then).
  Store* store(bool mayCreate);
  // The answer kept in the index folder (or, before its first use, in an old index); nothing
  // when undecided. Restricted with unavailable_ set when it cannot be read.
  std::optional<PhotoAuthorizationStatus> keptAnswer();
  bool keepAnswer(PhotoAuthorizationStatus status);
  // Why the folders could not be made, without making them; empty when they could.
  std::string unusableFolder() const;
  void probe(std::string_view step) const {
    if (commitProbe_) commitProbe_(step);
  }

  // The user's answers may come after the library is gone (a prompt still open when it is
  // dropped); they reach it only through this, which the destructor clears first.
  struct Lifetime {
    std::mutex mutex;
    PhotoLibrary* library = nullptr;
  };
  // Runs `work` on the library's queue if the library still exists; false when it is gone.
  static bool onQueueIfAlive(const std::weak_ptr<Lifetime>& lifetime,
                             std::function<void(PhotoLibrary&)> work);

  PhotoLibraryFolders folders_;
  std::unique_ptr<Store> store_;
  std::optional<Error> problem_;
  std::optional<Error> unavailable_;
  std::function<void(std::string_view)> commitProbe_;
  AccessPrompt accessPrompt_;
  DeletePrompt deletePrompt_;
  bool asking_ = false;
  std::vector<std::function<void(PhotoAuthorizationStatus)>> waiting_;
  std::shared_ptr<Lifetime> lifetime_ = std::make_shared<Lifetime>();
  // Last, so that it goes first: the work still queued (and what that work queues) runs while
  // everything it uses is still there.
  SerialQueue queue_;
};

const char* describe(PhotoAuthorizationStatus status);

}  // namespace platform
