#pragma once
// The movie player screen: shows the frames of a playback source full screen (fitted), with a
// "Done" button that closes it and a tap that pauses and resumes. The source is whatever
// decodes the movie (the media layer supplies one); the screen only shows and drives it.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/controller.h"
#include "platform/ui/controls.h"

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

  // A source calls this (on the main thread) when it reaches the end: posts the notification
  // with the source as its object.
  void didPlayToEnd();
};

class PlayerScreenController : public ViewController {
 public:
  PlayerScreenController() = default;
  explicit PlayerScreenController(std::shared_ptr<PlaybackSource> source)
      : source_(std::move(source)) {}
  std::string typeName() const override { return "PlayerScreenController"; }

  PlaybackSource* source() const { return source_.get(); }
  void setSource(std::shared_ptr<PlaybackSource> source);

  void loadView() override;
  void viewDidLayoutSubviews() override;
  void viewDidDisappear(bool animated) override;

  Button* doneButton() const { return done_; }
  // Play or pause, as a tap on the picture does.
  void togglePlayback();

 private:
  class FrameView;
  std::shared_ptr<PlaybackSource> source_;
  FrameView* frames_ = nullptr;
  Button* done_ = nullptr;
};

}  // namespace platform
