#pragma once
// What plays a movie for the player screen: the screen shows and drives any source, and the
// movie decoder is one. Kept below the user interface so that a decoder needs none of it.

#include <optional>
#include <string>

#include "platform/media/pixel_buffer.h"

namespace platform {

// Posted on the default centre when a source has played to its end.
inline constexpr const char* kPlayerItemDidPlayToEndTimeNotification = "PlayerItemDidPlayToEndTime";

class PlaybackSource {
 public:
  virtual ~PlaybackSource() = default;
  virtual void play() = 0;
  virtual void pause() = 0;
  virtual bool isPlaying() const = 0;
  // The frame to show now; nothing before the first frame.
  virtual std::optional<PixelBuffer> currentFrame() = 0;
  // The movie's file URL or path, for the screen's observers.
  virtual std::string url() const { return {}; }
  // Seconds played and the movie's length (0: unknown, and no seeking).
  virtual double position() const { return 0; }
  virtual double duration() const { return 0; }
  virtual void seek(double /*seconds*/) {}

  // A source calls this (on the main thread) when it reaches the end: posts the notification
  // with the source as its object.
  void didPlayToEnd();
};

}  // namespace platform
