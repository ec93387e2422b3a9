#pragma once
// The temporary movies of recordings, and what happens to those a process left behind.
//
// Each recording writes its own temporary movie, "Movie-XXXXXX.m4v" in the documents folder,
// and keeps it locked (platform::LockedFile) until the movie is filed and removed, so that
// processes sharing a home never write into or file each other's recording. A recording cut
// off by a crash, a kill or a failed save leaves its movie behind, unlocked once the process is
// gone; since the writer writes self-contained fragments, it plays up to its last complete
// fragment. At launch such movies are filed like a finished recording; one that cannot be
// played is moved aside into "Documents/Recovered", never deleted.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/file_lock.h"

namespace umbrix {

namespace recording {

// A new temporary movie in the home's documents folder, locked by this process; an error (domain
// "file") when the folder cannot take one.
platform::Result<std::unique_ptr<platform::LockedFile>> createTemporaryMovie();

// Whether a file name in the documents folder is a recording's temporary movie (also the one
// name, "Movie.m4v", that earlier versions used for every recording).
bool isTemporaryMovieName(const std::string& fileName);

// Where movies that cannot be played are moved: the home's "Documents/Recovered".
std::string recoveredFolder();

// The length of a fragmented QuickTime movie's complete part: everything up to the end of its
// last box that was written whole, where a fragment's header counts only with the media that
// follows it. The whole size for a file that does not begin like a QuickTime movie or holds no
// whole fragment (cutting it back would leave nothing to play).
std::uint64_t completeFragmentsLength(int fd, std::uint64_t size);

// What is left of a movie once cut back to its complete fragments.
enum class MovieRemains {
  Playable,         // whole fragments (an unfinished last one was cut off)
  NothingRecorded,  // empty, or a header written whole and nothing after it
  Unplayable,       // cut off inside its first fragment: nothing in it decodes cleanly; left as is
  Unknown,          // no QuickTime movie (or unreadable): left as is
};
// Cuts the movie open at `fd` back to its complete fragments; `cutOff` tells how many bytes went.
MovieRemains cutBackToCompleteFragments(int fd, std::uint64_t& cutOff);

struct RecoveredRecording {
  std::string movie;  // the left-over temporary movie
  // Its file name in the media library once filed, named from the movie's last change.
  std::string fileName;
  std::string movedTo;               // where it went when it could not be played
  std::optional<std::string> error;  // why it was not filed, or not mirrored
};
using RecoveryCompletion = std::function<void(const std::vector<RecoveredRecording>&)>;

// Main thread. Files every temporary movie in the documents folder whose recording process is
// gone: cut back to its complete fragments, copied into the media library with its thumbnail
// through the saving of captures, removed, then mirrored into the photo library as a finished
// recording is. A movie without a playable frame is moved aside; an empty file (a recording
// that never wrote anything) is removed; a movie that cannot be copied stays for the next
// launch. Each outcome is logged, and so are the mirrors' alerts: no screen is there to show
// them. `done` runs on the main thread once every mirror has answered (on the main queue's next
// turn when there was nothing to mirror).
void recoverLeftOverRecordings(RecoveryCompletion done = {});

}  // namespace recording

}  // namespace umbrix
