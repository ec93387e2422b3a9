/*
 * Builds a full-screen player for a PlaybackSource in code: a frame view, a Done button, elapsed
 * and remaining labels and a scrubber. The subviews are owned by the root view's tree and reached
 * through raw pointers set in loadView. A quarter-second timer runs only between viewWillAppear
 * and viewDidDisappear and calls updateProgress, which syncs the scrubber and labels with the
 * source.
 */
#include "platform/ui/player_screen.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/base/device.h"
#include "platform/ui/gestures.h"

namespace platform {

// Shows the source's current frame, fitted into its bounds.
class PlayerScreenController::FrameView : public View {
 public:
  // owner_ is a raw back-pointer; the frame view lives in its owner's view tree.
  explicit FrameView(PlayerScreenController* owner) : owner_(owner) {
    setContentMode(ContentMode::ScaleAspectFit);
  }
  std::optional<PixelBuffer> contentPixels() override {
    if (!owner_->source_) return std::nullopt;
    return owner_->source_->currentFrame();
  }

 private:
  PlayerScreenController* owner_;
};

// The old source is paused only when a different one replaces it, so setting the same source again
// does not stop playback.
void PlayerScreenController::setSource(std::shared_ptr<PlaybackSource> source) {
  if (source_ && source_ != source) source_->pause();
  source_ = std::move(source);
}

void PlayerScreenController::loadView() {
  auto root = std::make_shared<View>(Rect{{0, 0}, Device::mainScreenSize()});
  root->setBackgroundColor(Color::black());
  auto frames = std::make_shared<FrameView>(this);
  frames->setFrame(root->bounds());
  frames->setAutoresizingMask(AutoresizingFlexibleWidth | AutoresizingFlexibleHeight);
  frames->addGestureRecognizer(
      std::make_shared<TapGestureRecognizer>([this](GestureRecognizer&) { togglePlayback(); }));
  root->addSubview(frames);
  frames_ = frames.get();

  auto done = std::make_shared<Button>(Rect::make(0, 0, 72, 36));
  done->setTitle("Done");
  done->setTitleColor(Color::white());
  done->setBackgroundColor(Color::black(0.5));
  done->layer().setCornerRadius(8);
  done->addTarget(ControlEvent::TouchUpInside, [this](View*) { dismissViewController(true); });
  root->addSubview(done);
  done_ = done.get();

  auto makeTime = [&](TextAlignment alignment) {
    auto label = std::make_shared<Label>();
    label->setFont(Font::systemFont(12));
    label->setTextColor(Color::white());
    label->setTextAlignment(alignment);
    root->addSubview(label);
    return label.get();
  };
  elapsed_ = makeTime(TextAlignment::Right);
  remaining_ = makeTime(TextAlignment::Left);
  auto scrubber = std::make_shared<Slider>();
  scrubber->setMinimumTrackTintColor(Color::white());
  scrubber->setMaximumTrackTintColor(Color::gray(0.45));
  scrubber->setThumbTintColor(Color::white());
  scrubber->addTarget(ControlEvent::ValueChanged, [this](View*) {
    if (source_ && scrubber_) source_->seek(scrubber_->value());
    updateProgress();
  });
  root->addSubview(scrubber);
  scrubber_ = scrubber.get();
  setView(root);
  // Runs last because it returns early until scrubber_ is set.
  updateProgress();
}

void PlayerScreenController::viewDidLayoutSubviews() {
  if (done_) done_->setFrame(Rect::make(12, 28, 72, 36));
  if (!scrubber_) return;
  // The labels sit 8 points from each edge and the scrubber fills the gap between them: for a
  // width of 375 it spans 72 to 303, and the remaining label starts at 311.
  const Rect b = view()->bounds();
  const double y = b.height() - 56;
  elapsed_->setFrame(Rect::make(8, y, 56, 32));
  remaining_->setFrame(Rect::make(b.width() - 64, y, 56, 32));
  scrubber_->setFrame(Rect::make(72, y, std::max(0.0, b.width() - 144), 32));
}

bool PlayerScreenController::handleKeyCommand(KeyCommand command) {
  if (command == KeyCommand::Back) {
    dismissViewController(true);
  } else if (command == KeyCommand::Shutter) {
    togglePlayback();
  }
  // Nothing under the player hears a key while it is up.
  return true;
}

void PlayerScreenController::viewWillAppear(bool) {
  updateProgress();
  // The timer holds only a weak pointer, so it cannot keep a dismissed controller alive.
  std::weak_ptr<ViewController> weak = weak_from_this();
  progressTimer_ = Timer::scheduledTimer(0.25, true, [weak](Timer&) {
    if (auto self = weak.lock()) static_cast<PlayerScreenController*>(self.get())->updateProgress();
  });
}

void PlayerScreenController::viewDidDisappear(bool) {
  if (progressTimer_) progressTimer_->invalidate();
  progressTimer_.reset();
  if (source_) source_->pause();
}

std::string PlayerScreenController::formatTime(double seconds) {
  // Adding 0.5 rounds to the nearest second, and negative or NaN input gives 0: 3725.4 becomes
  // 3725, written "1:02:05", and 59.6 becomes "1:00".
  const long total = seconds > 0 ? static_cast<long>(seconds + 0.5) : 0;
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
  }
  return text;
}

std::pair<std::string, std::string> PlayerScreenController::progressTexts(double at,
                                                                          double length) {
  const double whole = std::round(std::max(0.0, length));
  // Elapsed is floored and remaining is the rest of the rounded length: at 12.7 of 90.4 this gives
  // "0:12" and "-1:18"; at or past the end, elapsed is the whole length and remaining is "-0:00".
  const double elapsed = at >= length ? whole : std::clamp(std::floor(at), 0.0, whole);
  // Appended rather than "-" + text: GCC 12 at -O3 warns of an overlapping copy in the latter.
  std::string remaining = "-";
  remaining += formatTime(whole - elapsed);
  return {formatTime(elapsed), remaining};
}

void PlayerScreenController::updateProgress() {
  if (!scrubber_) return;
  const double length = source_ ? source_->duration() : 0;
  // A duration of zero or less hides the scrubber and both labels.
  const bool known = length > 0;
  scrubber_->setHidden(!known);
  elapsed_->setHidden(!known);
  remaining_->setHidden(!known);
  if (!known) return;
  scrubber_->setMaximumValue(static_cast<float>(length));
  // While the user drags, the labels follow the thumb and the slider is not overwritten by the
  // source's position.
  const double at = scrubber_->isTracking() ? scrubber_->value() : source_->position();
  const double clamped = std::clamp(at, 0.0, length);
  if (!scrubber_->isTracking()) scrubber_->setValue(static_cast<float>(clamped));
  auto [elapsed, remaining] = progressTexts(clamped, length);
  elapsed_->setText(elapsed);
  remaining_->setText(remaining);
}

void PlayerScreenController::togglePlayback() {
  if (!source_) return;
  if (source_->isPlaying()) {
    source_->pause();
  } else {
    source_->play();
  }
}

}  // namespace platform
