#pragma once
// Reading movies: open a movie file, read its duration and take the frame shown at a given time,
// turned upright by the video track's display matrix (a movie recorded on a turned device
// carries the turn in that matrix, not in its pixels). Built on FFmpeg.
//
// A MovieAsset is used by one thread at a time; open one per task to read from several.

#include <memory>
#include <optional>
#include <string>

#include "platform/base/geometry.h"
#include "platform/base/result.h"
#include "platform/image/image.h"
#include "platform/media/media_time.h"

namespace platform {

class MovieAsset {
 public:
  // An error (domain "movie", with a log line) for a missing file, a file that is not a movie,
  // or a movie without a decodable video track.
  static Result<std::unique_ptr<MovieAsset>> open(const std::string& path);
  ~MovieAsset();
  MovieAsset(const MovieAsset&) = delete;
  MovieAsset& operator=(const MovieAsset&) = delete;

  const std::string& path() const { return path_; }
  // The movie's length; invalid when the file does not say.
  MediaTime duration() const;
  // The video track's stored frame size in pixels, before the display matrix.
  Size naturalSize() const;
  // The display matrix's turn or flip (identity when there is none): maps stored pixel
  // positions to displayed ones, as a movie player applies it.
  AffineTransform preferredTransform() const;

  // The frame shown at `time` (the last frame starting at or before it; the first frame for
  // earlier times, the last one for times past the end), upright, at full size, scale 1.
  // An error (with a log line) when no frame can be decoded; never a null image.
  Result<ImagePtr> copyImageAtTime(MediaTime time);

 private:
  struct State;
  explicit MovieAsset(std::unique_ptr<State> state, std::string path);
  std::unique_ptr<State> state_;
  std::string path_;
};

// Refuses (domain "movie", no log line) a QuickTime movie, open at `fd`, whose sample tables
// claim more samples than its bytes can hold, before FFmpeg reads it: FFmpeg makes room for every
// sample a table claims before it reads one, so a file of a few kilobytes could take gigabytes.
// Anything else passes, to be judged by FFmpeg. Every reader of movies calls it first; it also
// caps, once for the process, what FFmpeg may allocate at a time.
Result<void> checkMovieTables(int fd);

// Opens the movie and takes one frame: the frame grabber of the video save, gallery and preview.
Result<ImagePtr> copyMovieFrame(const std::string& path, MediaTime time);

}  // namespace platform
