#pragma once
// The movie player screen: shows the frames of a playback source full screen (fitted), with a
// "Done" button that closes it, a tap that pauses and resumes, and a scrubber with the elapsed
// and remaining times that moves through the movie. The source is whatever
// decodes the movie (the media layer supplies one); the screen only shows and drives it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/base/run_loop.h"
#include "platform/media/playback_source.h"
#include "platform/ui/controller.h"
#include "platform/ui/controls.h"

namespace platform {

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
  void viewWillAppear(bool animated) override;
  void viewDidDisappear(bool animated) override;
  // Escape closes the player as "Done" does; the shutter key pauses and resumes.
  bool handleKeyCommand(KeyCommand command) override;

  Button* doneButton() const { return done_; }
  // The scrubber along the bottom (0 to the movie's length) and the times beside it; hidden
  // for a source that does not know its length.
  Slider* scrubber() const { return scrubber_; }
  Label* elapsedLabel() const { return elapsed_; }
  Label* remainingLabel() const { return remaining_; }
  // Play or pause, as a tap on the picture does.
  void togglePlayback();
  // Brings the scrubber and the times up to the source's position (a timer does this while
  // the screen is shown; not while the scrubber is being dragged).
  void updateProgress();
  // "0:07", "1:02:03": the way the times beside the scrubber read.
  static std::string formatTime(double seconds);
  // The elapsed and remaining times shown at `at` of a movie `length` seconds long: whole
  // seconds that always add up to the length shown, the elapsed one counted down to its last
  // full second (a 5.25 s movie at its middle: "0:02" and "-0:03").
  static std::pair<std::string, std::string> progressTexts(double at, double length);

 private:
  class FrameView;
  std::shared_ptr<PlaybackSource> source_;
  FrameView* frames_ = nullptr;
  Button* done_ = nullptr;
  Slider* scrubber_ = nullptr;
  Label* elapsed_ = nullptr;
  Label* remaining_ = nullptr;
  std::shared_ptr<Timer> progressTimer_;
};

}  // namespace platform
