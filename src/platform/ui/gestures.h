#pragma once
// Tap and long-press recognisers. The window feeds them the touches that begin on their view
// (or inside it) and tells the other recognisers of a touch to give up once one recognises.

#include <functional>
#include <memory>
#include <vector>

#include "platform/base/run_loop.h"
#include "platform/ui/view.h"

namespace platform {

enum class GestureState { Possible, Began, Changed, Ended, Cancelled, Failed };

class GestureRecognizer {
 public:
  using Action = std::function<void(GestureRecognizer&)>;
  explicit GestureRecognizer(Action action = {});
  virtual ~GestureRecognizer() = default;

  void addTarget(Action action) { actions_.push_back(std::move(action)); }
  GestureState state() const { return state_; }
  View* view() const { return view_; }
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool e) { enabled_ = e; }
  // Hold the touches back from the view until this recogniser has failed.
  bool delaysTouchesBegan() const { return delaysTouchesBegan_; }
  void setDelaysTouchesBegan(bool d) { delaysTouchesBegan_ = d; }
  bool cancelsTouchesInView() const { return cancelsTouchesInView_; }
  void setCancelsTouchesInView(bool c) { cancelsTouchesInView_ = c; }
  // Where the touch is now, in `view`'s coordinates (nullptr: the window's).
  Point locationInView(const View* view) const;

  // Driven by the window.
  virtual void touchBegan(const Touch& touch);
  virtual void touchMoved(const Touch& touch);
  virtual void touchEnded(const Touch& touch);
  virtual void touchCancelled(const Touch& touch);
  // Back to Possible, dropping any pending timer.
  virtual void reset();
  // The window's hook for state changes (to make the others give up).
  std::function<void(GestureRecognizer&)> onStateChange;

  // True once the recogniser has begun or recognised for the current touch.
  bool hasRecognized() const {
    return state_ == GestureState::Began || state_ == GestureState::Changed ||
           state_ == GestureState::Ended;
  }
  bool isFinished() const {
    return state_ == GestureState::Ended || state_ == GestureState::Failed ||
           state_ == GestureState::Cancelled;
  }

 protected:
  void setState(GestureState state);
  Point location_;

 private:
  friend class View;
  View* view_ = nullptr;
  std::vector<Action> actions_;
  GestureState state_ = GestureState::Possible;
  bool enabled_ = true;
  bool delaysTouchesBegan_ = false;
  bool cancelsTouchesInView_ = true;
};

// Recognises a touch that goes up near where it went down (a discrete gesture: Ended only).
class TapGestureRecognizer : public GestureRecognizer {
 public:
  using GestureRecognizer::GestureRecognizer;
  int numberOfTapsRequired() const { return tapsRequired_; }
  void setNumberOfTapsRequired(int n) { tapsRequired_ = n < 1 ? 1 : n; }
  void touchBegan(const Touch& touch) override;
  void touchMoved(const Touch& touch) override;
  void touchEnded(const Touch& touch) override;
  void reset() override;

 private:
  int tapsRequired_ = 1;
  int taps_ = 0;
  double lastUp_ = -1;
  Point start_;
};

// Begins once a touch has been held still for the minimum duration; then reports Changed on
// every movement and Ended when the touch goes up.
class LongPressGestureRecognizer : public GestureRecognizer {
 public:
  using GestureRecognizer::GestureRecognizer;
  ~LongPressGestureRecognizer() override;
  double minimumPressDuration() const { return minimumDuration_; }
  void setMinimumPressDuration(double d) { minimumDuration_ = d < 0 ? 0 : d; }
  double allowableMovement() const { return allowableMovement_; }
  void setAllowableMovement(double m) { allowableMovement_ = m; }
  void touchBegan(const Touch& touch) override;
  void touchMoved(const Touch& touch) override;
  void touchEnded(const Touch& touch) override;
  void touchCancelled(const Touch& touch) override;
  void reset() override;

 private:
  void cancelTimer();
  double minimumDuration_ = 0.5;
  double allowableMovement_ = 10;
  Point start_;
  RunLoop::TimerId timer_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace platform
