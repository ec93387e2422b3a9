/*
 * Tap and long-press recognition on top of a shared base. The base records each touch's window
 * location. Its setState first calls the window's onStateChange hook, then runs the target
 * actions, but only for Began, Changed, Ended and Cancelled. The tap recogniser counts touches
 * that go up within kTapSlop of the sequence's first touch-down, and ends when the required count
 * is reached. The long-press recogniser starts a run-loop timer at touch-down that moves Possible
 * to Began; the timer's closure checks a weakly held flag, so it does nothing once the recogniser
 * is destroyed.
 */
#include "platform/ui/gestures.h"

#include <cmath>

#include "platform/base/clock.h"

namespace platform {

namespace {
double distance(Point a, Point b) {
  return std::hypot(a.x - b.x, a.y - b.y);
}
// Measured in window coordinates, the same space as windowLocation.
constexpr double kTapSlop = 10.0;
// In seconds, measured between one touch-up and the next touch-down.
constexpr double kMultiTapInterval = 0.35;
}  // namespace

GestureRecognizer::GestureRecognizer(Action action) {
  // An empty action is not stored, so a default-constructed recogniser has no targets.
  if (action) actions_.push_back(std::move(action));
}

Point GestureRecognizer::locationInView(const View* view) const {
  return view ? view->convertPointFromView(location_, nullptr) : location_;
}

void GestureRecognizer::touchBegan(const Touch& touch) {
  location_ = touch.windowLocation;
}
void GestureRecognizer::touchMoved(const Touch& touch) {
  location_ = touch.windowLocation;
}
void GestureRecognizer::touchEnded(const Touch& touch) {
  location_ = touch.windowLocation;
}
void GestureRecognizer::touchCancelled(const Touch& touch) {
  location_ = touch.windowLocation;
  // Only a recogniser that had begun reports Cancelled to its actions; one still Possible fails,
  // and Failed runs no actions.
  if (state_ == GestureState::Began || state_ == GestureState::Changed) {
    setState(GestureState::Cancelled);
  } else if (state_ == GestureState::Possible) {
    setState(GestureState::Failed);
  }
}

void GestureRecognizer::reset() {
  state_ = GestureState::Possible;
}

void GestureRecognizer::setState(GestureState state) {
  state_ = state;
  if (onStateChange) onStateChange(*this);
  if (state == GestureState::Began || state == GestureState::Changed ||
      state == GestureState::Ended || state == GestureState::Cancelled) {
    // Iterates a copy, so targets added inside a callback first run on the next change.
    auto actions = actions_;  // an action may add targets
    for (auto& a : actions)
      if (a) a(*this);
  }
}

void TapGestureRecognizer::touchBegan(const Touch& touch) {
  GestureRecognizer::touchBegan(touch);
  // If the last touch-up was at t=1.0 and this touch-down is at t=1.5, the gap of 0.5 exceeds
  // 0.35, so the count restarts.
  if (taps_ > 0 && clock().now() - lastUp_ > kMultiTapInterval) taps_ = 0;
  // start_ stays at the first tap's point, so each later tap must land within 10 of it.
  if (taps_ == 0) start_ = touch.windowLocation;
}

void TapGestureRecognizer::touchMoved(const Touch& touch) {
  GestureRecognizer::touchMoved(touch);
  if (state() == GestureState::Possible && distance(start_, touch.windowLocation) > kTapSlop)
    setState(GestureState::Failed);
}

void TapGestureRecognizer::touchEnded(const Touch& touch) {
  GestureRecognizer::touchEnded(touch);
  if (state() != GestureState::Possible) return;
  if (distance(start_, touch.windowLocation) > kTapSlop) return setState(GestureState::Failed);
  ++taps_;
  lastUp_ = clock().now();
  // With two taps required, the first up leaves taps_ at 1 and the state Possible; the second
  // reaches 2, clears the count and ends.
  if (taps_ >= tapsRequired_) {
    taps_ = 0;
    setState(GestureState::Ended);
  }
}

void TapGestureRecognizer::reset() {
  GestureRecognizer::reset();
  // Keeps a partial count across resets between touches, and drops it once the interval has
  // passed.
  if (clock().now() - lastUp_ > kMultiTapInterval) taps_ = 0;
}

LongPressGestureRecognizer::~LongPressGestureRecognizer() {
  *alive_ = false;
  cancelTimer();
}

void LongPressGestureRecognizer::cancelTimer() {
  if (timer_) RunLoop::main().cancel(timer_);
  timer_ = 0;
}

void LongPressGestureRecognizer::touchBegan(const Touch& touch) {
  GestureRecognizer::touchBegan(touch);
  start_ = touch.windowLocation;
  cancelTimer();
  std::weak_ptr<bool> alive = alive_;
  // The closure captures this raw; the weak flag is what tells it the object is gone.
  timer_ = RunLoop::main().performAfter(minimumDuration_, [this, alive] {
    if (alive.expired()) return;
    // Cleared before setState, so a cancelTimer reached from a callback does not cancel the timer
    // that has already fired.
    timer_ = 0;
    if (state() == GestureState::Possible) setState(GestureState::Began);
  });
}

void LongPressGestureRecognizer::touchMoved(const Touch& touch) {
  GestureRecognizer::touchMoved(touch);
  if (state() == GestureState::Possible) {
    // With the default of 10, moving 12 before the timer fires stops the timer and fails the
    // press.
    if (distance(start_, touch.windowLocation) > allowableMovement_) {
      cancelTimer();
      setState(GestureState::Failed);
    }
  } else if (state() == GestureState::Began || state() == GestureState::Changed) {
    setState(GestureState::Changed);
  }
}

void LongPressGestureRecognizer::touchEnded(const Touch& touch) {
  GestureRecognizer::touchEnded(touch);
  cancelTimer();
  if (state() == GestureState::Began || state() == GestureState::Changed) {
    setState(GestureState::Ended);
  } else if (state() == GestureState::Possible) {
    setState(GestureState::Failed);
  }
}

void LongPressGestureRecognizer::touchCancelled(const Touch& touch) {
  // The timer is stopped before the state changes, so no Began can follow Cancelled or Failed.
  cancelTimer();
  GestureRecognizer::touchCancelled(touch);
}

void LongPressGestureRecognizer::reset() {
  cancelTimer();
  GestureRecognizer::reset();
}

}  // namespace platform
