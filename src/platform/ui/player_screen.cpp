#include "platform/ui/player_screen.h"

#include "platform/base/device.h"
#include "platform/base/notification_center.h"
#include "platform/ui/gestures.h"

namespace platform {

void PlaybackSource::didPlayToEnd() {
  NotificationCenter::defaultCenter().post(
      Notification{kPlayerItemDidPlayToEndTimeNotification, this, {}});
}

// Shows the source's current frame, fitted into its bounds.
class PlayerScreenController::FrameView : public View {
 public:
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
  setView(root);
}

void PlayerScreenController::viewDidLayoutSubviews() {
  if (done_) done_->setFrame(Rect::make(12, 28, 72, 36));
}

void PlayerScreenController::viewDidDisappear(bool) {
  if (source_) source_->pause();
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
