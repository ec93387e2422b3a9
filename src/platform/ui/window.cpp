/*
 * Routes input reaching the window to the views that should take it. Key input goes to the focused
 * text field, which is held weakly. Key commands walk down from the topmost presented screen.
 * Wheel motion goes to the innermost scroll view under the point. Touches become sessions keyed by
 * id: sendTouch opens one on Began by hit-testing, collects the enabled gesture recognisers and
 * the nearest scroll-enabled scroll view along the superview chain, then feeds each later phase to
 * the recognisers before the view. onRecognizerState (called back by recognisers) or the slop
 * check can take the touch away from the view, and the session is erased when its touch ends or is
 * cancelled.
 */
#include "platform/ui/window.h"

#include <cmath>

#include "platform/base/clock.h"
#include "platform/ui/controls.h"
#include "platform/ui/scroll.h"
#include "platform/ui/text_field.h"

namespace platform {

namespace {
// How far, in window points, a touch must move from where it began before a scroll view takes it
// over; the test is strictly greater, so a move of 6 across and 8 down (exactly 10) does not yet
// count.
constexpr double kScrollSlop = 10.0;
}

// One touch id's state from Began until Ended or Cancelled, held by shared_ptr so that a caller's
// local copy keeps it alive while it is erased from sessions_.
struct Window::Session {
  Touch touch;
  ViewPtr target;
  std::vector<std::shared_ptr<GestureRecognizer>> recognizers;
  bool viewReceives = true;   // false once a recogniser or a scroll took the touch
  bool viewHasBegun = false;  // the view has seen touchesBegan
  bool held = false;          // touches held back for a delaying recogniser
  // Copies of the touch at each phase while held, replayed in order by flushHeld.
  std::vector<Touch> heldTouches;
  std::shared_ptr<View> scrollHolder;  // the scroll view that may take the touch over
  // Points into scrollHolder, which keeps it alive for the session.
  ScrollView* scroll = nullptr;
  bool scrolling = false;
  // Where and when Began happened: the slop test measures from here, and dragging starts from
  // here, so the scroll view sees the whole movement.
  Point start;
  double startTime = 0;
};

Window::Window(Rect frame) : View(frame) {
  setBackgroundColor(Color::black());
}

Window::~Window() {
  // Recogniser callbacks capture this window, so they are cleared in case a recogniser outlives
  // it.
  for (auto& [id, s] : sessions_)
    for (auto& g : s->recognizers) g->onStateChange = nullptr;
}

// The appearance calls are made only while visible; a window not yet shown sends them to its root
// in makeKeyAndVisible instead.
void Window::setRootViewController(std::shared_ptr<ViewController> controller) {
  if (root_ == controller) return;
  if (root_) {
    if (visible_) root_->beginAppearanceTransition(false, false);
    if (root_->isViewLoaded()) root_->view()->removeFromSuperview();
    if (visible_) root_->endAppearanceTransition();
  }
  root_ = std::move(controller);
  if (!root_) return;
  ViewPtr v = root_->viewPtr();
  v->setFrame(bounds());
  v->setAutoresizingMask(AutoresizingFlexibleWidth | AutoresizingFlexibleHeight);
  // Index 0 puts the root's view below any presented screens' views.
  insertSubview(v, 0);
  if (visible_) {
    root_->beginAppearanceTransition(true, false);
    root_->endAppearanceTransition();
  }
}

TextField* Window::firstResponder() const {
  // The weak pointer yields null once the field is gone, and a field now in another window or none
  // is not focus here; dynamic_cast gives null for a non-TextField.
  const std::shared_ptr<View> view = firstResponder_.lock();
  if (!view || view->window() != this) return nullptr;
  return dynamic_cast<TextField*>(view.get());
}

void Window::setFirstResponder(TextField* field) {
  // Clearing focus sends no EditingDidEnd; a new field sends it to the previous one only if they
  // differ.
  if (!field) {
    firstResponder_.reset();
    return;
  }
  TextField* previous = firstResponder();
  firstResponder_ = field->weak_from_this();
  if (previous && previous != field) previous->sendActions(ControlEvent::EditingDidEnd);
}

namespace {
// Hands a key to the field being edited; false when there is none.
template <typename Key>
bool toField(TextField* field, Key&& key) {
  if (!field) return false;
  key(*field);
  return true;
}
}  // namespace

bool Window::insertText(const std::string& utf8) {
  return toField(firstResponder(), [&](TextField& f) { f.insertText(utf8); });
}

bool Window::deleteBackward() {
  return toField(firstResponder(), [](TextField& f) { f.deleteBackward(); });
}

bool Window::deleteForward() {
  return toField(firstResponder(), [](TextField& f) { f.deleteForward(); });
}

bool Window::moveCaret(CaretMove move) {
  return toField(firstResponder(), [move](TextField& f) { f.moveCaret(move); });
}

bool Window::returnKey() {
  return toField(firstResponder(), [](TextField& f) { f.returnKey(); });
}

bool Window::escapeKey() {
  return toField(firstResponder(), [](TextField& f) { f.resignFirstResponder(); });
}

bool Window::handleKeyCommand(KeyCommand command) {
  // Goes from the topmost presented screen to the one it was presented over, and so on down to the
  // root; the first taker wins.
  for (ViewController* c = topViewController(); c; c = c->presentingViewController())
    if (c->handleKeyCommand(command)) return true;
  return false;
}

bool Window::scrollWheel(Point location, double dx, double dy) {
  layoutIfNeeded();
  View* hit = hitTest(convertPointFromView(location, nullptr));
  // Walks outward from the hit view, so when an inner scroll view cannot move an outer one gets
  // the wheel.
  for (View* v = hit; v; v = v->superview())
    if (auto* scroll = dynamic_cast<ScrollView*>(v))
      if (scroll->scrollWheel(dx, dy)) return true;
  return false;
}

void Window::makeKeyAndVisible() {
  if (visible_) return;
  visible_ = true;
  setHidden(false);
  if (root_) {
    root_->beginAppearanceTransition(true, false);
    root_->endAppearanceTransition();
  }
}

ViewController* Window::topViewController() const {
  ViewController* top = root_.get();
  while (top && top->presentedViewController()) top = top->presentedViewController();
  return top;
}

void Window::layoutSubviews() {
  for (auto& s : subviews()) {
    ViewController* c = s->owningController();
    // Only the root's view and views of presented controllers are pinned to the window's bounds;
    // other subviews keep their frames.
    if (c && (c == root_.get() || c->presentingViewController()) && s->frame() != bounds())
      s->setFrame(bounds());
  }
}

SurfacePtr Window::snapshot(double scale, SurfacePtr reuse) {
  return renderViewTree(*this, bounds().size, scale, Color::black(), std::move(reuse));
}

void Window::transitionToSize(Size size, double duration) {
  TransitionCoordinator coordinator(duration);
  // The root hears the size before the animation block runs, so what it adds to the coordinator
  // runs inside the same animation.
  if (root_) root_->viewWillTransitionToSize(size, coordinator);
  View::animate(duration, 0, AnimationCurve::EaseInOut, [&] {
    setFrame(Rect{frame().origin, size});
    layoutIfNeeded();
    coordinator.runAlongside();
  });
  // Completions run when the turn is over, on the run loop.
  auto shared = std::make_shared<TransitionCoordinator>(std::move(coordinator));
  RunLoop::main().performAfter(duration, [shared] { shared->runCompletions(); });
}

// ---- touches ------------------------------------------------------------------------------

void Window::tapAt(Point location) {
  // Both phases use this one id, so Ended closes the session Began opened; an earlier session
  // still open under it is cancelled first.
  const long id = 1L << 40;
  sendTouch(id, TouchPhase::Began, location);
  sendTouch(id, TouchPhase::Ended, location);
}

void Window::cancelAllTouches() {
  // Iterates a copy because each Cancelled erases its own session from sessions_.
  auto ids = sessions_;
  for (auto& [id, s] : ids) sendTouch(id, TouchPhase::Cancelled, s->touch.windowLocation);
}

void Window::deliver(Session& s, TouchPhase phase) {
  // Nothing reaches the view once a recogniser or the scroll took the touch.
  if (!s.target || !s.viewReceives) return;
  std::vector<const Touch*> touches{&s.touch};
  ViewPtr target = s.target;
  switch (phase) {
    case TouchPhase::Began:
      s.viewHasBegun = true;
      target->touchesBegan(touches);
      break;
    case TouchPhase::Moved:
      // Later phases go only to a view that has seen Began, so a view never hears an end without a
      // start.
      if (s.viewHasBegun) target->touchesMoved(touches);
      break;
    case TouchPhase::Ended:
      if (s.viewHasBegun) target->touchesEnded(touches);
      break;
    case TouchPhase::Cancelled:
      if (s.viewHasBegun) target->touchesCancelled(touches);
      break;
  }
}

void Window::flushHeld(Session& s) {
  if (!s.held) return;
  s.held = false;
  auto held = std::move(s.heldTouches);
  s.heldTouches.clear();
  // deliver sends s.touch, so each held copy is swapped in and the current touch restored after.
  const Touch now = s.touch;
  for (auto& t : held) {
    s.touch = t;
    deliver(s, t.phase);
  }
  s.touch = now;
}

void Window::onRecognizerState(long id, GestureRecognizer& recognizer) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  // Keeps its own reference so the session lives for the rest of this call.
  auto s = it->second;
  if (recognizer.hasRecognized()) {
    for (auto& other : s->recognizers) {
      if (other.get() == &recognizer || other->state() != GestureState::Possible) continue;
      // Detached before touchCancelled so any state change it causes does not call back here.
      other->onStateChange = nullptr;
      other->touchCancelled(s->touch);  // it gives up
    }
    if (recognizer.cancelsTouchesInView() && s->viewReceives) {
      // Held touches are dropped, not replayed: the view gets only a Cancelled, and only if it had
      // begun.
      s->held = false;
      s->heldTouches.clear();
      const Touch now = s->touch;
      s->touch.phase = TouchPhase::Cancelled;
      deliver(*s, TouchPhase::Cancelled);
      s->touch = now;
      s->viewReceives = false;
    }
  } else if (recognizer.state() == GestureState::Failed && s->held) {
    bool waiting = false;
    for (auto& g : s->recognizers)
      if (g->delaysTouchesBegan() && g->state() == GestureState::Possible) waiting = true;
    // Held touches are replayed only when no delaying recogniser is still undecided.
    if (!waiting) flushHeld(*s);
  }
}

void Window::sendTouch(long id, TouchPhase phase, Point location) {
  const double now = clock().now();
  if (phase == TouchPhase::Began) {
    // A second Began on a live id ends the old session first.
    if (sessions_.count(id)) sendTouch(id, TouchPhase::Cancelled, location);
    layoutIfNeeded();  // hit where things are, even before the next frame is drawn
    View* hit = hitTest(convertPointFromView(location, nullptr));
    // With no view hit no session opens, so later phases for this id are dropped.
    if (!hit) return;
    auto s = std::make_shared<Session>();
    s->target = hit->sharedFromThis();
    s->touch = Touch{id, phase, location, location, now, this, hit};
    s->start = location;
    s->startTime = now;
    for (View* v = hit; v; v = v->superview()) {
      for (auto& g : v->gestureRecognizers()) {
        if (!g->isEnabled()) continue;
        g->reset();
        s->recognizers.push_back(g);
      }
      // Only the innermost enabled scroll view is kept.
      if (!s->scroll)
        if (auto* sv = dynamic_cast<ScrollView*>(v); sv && sv->isScrollEnabled()) {
          s->scroll = sv;
          s->scrollHolder = sv->sharedFromThis();
        }
    }
    for (auto& g : s->recognizers) {
      // The callback captures the id, not the session, so one firing after the session ends finds
      // nothing.
      g->onStateChange = [this, id](GestureRecognizer& r) { onRecognizerState(id, r); };
      if (g->delaysTouchesBegan()) s->held = true;
    }
    // Stored before touchBegan, so a recogniser that changes state at once finds its session.
    sessions_[id] = s;
    // The copy holds each recogniser alive through its callbacks; ones a sibling's recognition
    // already cancelled are skipped.
    for (auto& g : std::vector(s->recognizers))
      if (g->state() == GestureState::Possible) g->touchBegan(s->touch);
    if (s->held) {
      s->heldTouches.push_back(s->touch);
    } else {
      deliver(*s, TouchPhase::Began);
    }
    return;
  }

  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  auto s = it->second;
  s->touch.previousWindowLocation = s->touch.windowLocation;
  s->touch.windowLocation = location;
  s->touch.timestamp = now;
  s->touch.phase = phase;

  for (auto& g : std::vector(s->recognizers)) {
    if (g->isFinished()) continue;
    switch (phase) {
      case TouchPhase::Moved:
        g->touchMoved(s->touch);
        break;
      case TouchPhase::Ended:
        g->touchEnded(s->touch);
        break;
      case TouchPhase::Cancelled:
        g->touchCancelled(s->touch);
        break;
      case TouchPhase::Began:
        break;
    }
  }

  // A scroll view takes a touch over once it moves far enough and nothing else claimed it.
  if (phase == TouchPhase::Moved && s->scroll && !s->scrolling && s->viewReceives) {
    // A Slider being tracked keeps its touch however far it moves; other controls can lose it to
    // the scroll view.
    const bool trackingControl = [&] {
      auto* c = dynamic_cast<Control*>(s->target.get());
      return c && c->isTracking() && c->isKindOfClass<Slider>();
    }();
    if (!trackingControl &&
        std::hypot(location.x - s->start.x, location.y - s->start.y) > kScrollSlop) {
      bool recognised = false;
      // A recognised gesture keeps the scroll view out.
      for (auto& g : s->recognizers) recognised = recognised || g->hasRecognized();
      if (!recognised) {
        const Touch now = s->touch;
        s->touch.phase = TouchPhase::Cancelled;
        deliver(*s, TouchPhase::Cancelled);
        s->touch = now;
        s->viewReceives = false;
        s->held = false;
        s->heldTouches.clear();
        for (auto& g : s->recognizers)
          if (g->state() == GestureState::Possible) {
            g->onStateChange = nullptr;
            g->touchCancelled(s->touch);
          }
        s->scrolling = true;
        // Dragging starts from the touch's start point and time, not from where the slop was
        // passed.
        s->scroll->beginDragging(s->start, s->startTime);
      }
    }
  }
  // Once scrolling, every later phase goes to the scroll view; Ended or Cancelled ends the drag,
  // the flag telling which.
  if (s->scrolling) {
    if (phase == TouchPhase::Moved) {
      s->scroll->continueDragging(location);
    } else {
      s->scroll->endDragging(location, phase == TouchPhase::Cancelled);
    }
  } else if (s->held) {
    s->heldTouches.push_back(s->touch);
    // At the end, held touches replay at once unless a delaying recogniser is still Possible; then
    // onRecognizerState replays them when it fails.
    if (phase == TouchPhase::Ended || phase == TouchPhase::Cancelled) {
      bool waiting = false;
      for (auto& g : s->recognizers)
        if (g->delaysTouchesBegan() && g->state() == GestureState::Possible) waiting = true;
      if (!waiting) flushHeld(*s);
    }
  } else {
    deliver(*s, phase);
  }

  if (phase == TouchPhase::Ended || phase == TouchPhase::Cancelled) {
    // Recognisers still Possible are cancelled and every callback cleared before the session is
    // erased.
    for (auto& g : s->recognizers) {
      g->onStateChange = nullptr;
      if (g->state() == GestureState::Possible) g->touchCancelled(s->touch);
    }
    sessions_.erase(id);
  }
}

}  // namespace platform
