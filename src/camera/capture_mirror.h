#pragma once
// The photo-library copies of captures, and the captures a killed process left unfinished.

#include <functional>
#include <optional>
#include <string>

namespace umbrix {

namespace captures {

// The capture time in a media file name ("1700000000.250000.jpeg" gives 1700000000.25); none
// when the name holds none.
std::optional<double> captureTimeOf(const std::string& fileName);

// Copies a photo of the media library into the photo library, byte for byte (lossless, its
// metadata kept) and named after the capture's time, and records the asset's identifier in user
// defaults under `fileName`. `done` gets the reason it was not copied, if any, on the library's
// queue.
void mirrorPhoto(const std::string& fileName,
                 std::function<void(const std::optional<std::string>& error)> done);

// A capture's copy is settled once it is made or the user refused the photo library: its
// unfinished mark goes then. Otherwise (nobody could be asked, the library could not be used)
// the mark stays for the next launch. Any thread but the library's prompts.
void settleCopy(const std::string& fileName, bool copied);

// Main thread, at launch. Makes the thumbnails that the captures marked unfinished lack, and
// drops the marks of media that are gone. Before left-over recordings are filed.
void finishUnfinishedThumbnails();
// Main thread, at launch, once left-over recordings are filed. Makes the photo-library copies
// that the captures marked unfinished lack (asking for access when that was never decided).
// `done` runs on the main thread once each has answered.
void finishUnfinishedCopies(std::function<void()> done);

}  // namespace captures

}  // namespace umbrix
