/*
 * Implements screen controllers and the navigation stack. A controller's view is created on first
 * access, and its appearance moves through Disappeared, Appearing, Appeared and Disappearing, with
 * begin and end calls passed on to the controllers that follow it. Modal presentation adds the
 * presented view to the window and links host and presented screen both ways until dismissal's
 * completion breaks the link. The navigation controller swaps its stack at once, then slides the
 * old and new top views, recording the move in a Transition whose end finishes the appearance
 * callbacks; a new change first finishes any transition still running.
 */
#include "platform/ui/controller.h"

#include <algorithm>

#include "platform/base/device.h"
#include "platform/base/log.h"
#include "platform/ui/window.h"

namespace platform {

// ---- TransitionCoordinator ----------------------------------------------------------------

void TransitionCoordinator::animateAlongsideTransition(std::function<void()> alongside,
                                                       std::function<void()> completion) {
  // Empty functions are dropped, so the runs below never call an empty std::function.
  if (alongside) alongside_.push_back(std::move(alongside));
  if (completion) completions_.push_back(std::move(completion));
}

void TransitionCoordinator::runAlongside() {
  // The list is moved out before running, so work queued by a running callback waits for the next
  // run instead of changing the vector being walked; clear() gives the moved-from member a known
  // empty state.
  auto work = std::move(alongside_);
  alongside_.clear();
  for (auto& w : work) w();
}

void TransitionCoordinator::runCompletions() {
  // Same move-out as runAlongside, for the completions.
  auto work = std::move(completions_);
  completions_.clear();
  for (auto& w : work) w();
}

// ---- ViewController -----------------------------------------------------------------------

ViewController::ViewController() = default;

ViewController::~ViewController() {
  // Clears the back-pointer only if the view still names this controller, since another controller
  // may have taken the view over with setView.
  if (view_ && view_->owningController() == this) view_->setOwningController(nullptr);
}

View* ViewController::view() {
  return viewPtr().get();
}

ViewPtr ViewController::viewPtr() {
  // loading_ stops recursion: a loadView that reads view() gets the current view_ instead of
  // loading again.
  if (!didLoad_ && !loading_) {
    loading_ = true;
    // A view installed by setView before the first access skips loadView.
    if (!view_) loadView();
    // A loadView that leaves no view still ends with a blank screen-sized one.
    if (!view_) view_ = std::make_shared<View>(Rect{{0, 0}, Device::mainScreenSize()});
    view_->setOwningController(this);
    // didLoad_ is set before viewDidLoad, so view() inside viewDidLoad returns the view without
    // reloading.
    didLoad_ = true;
    loading_ = false;
    viewDidLoad();
  }
  return view_;
}

void ViewController::setView(ViewPtr view) {
  // The outgoing view keeps its owner when that owner is some other controller.
  if (view_ && view_->owningController() == this) view_->setOwningController(nullptr);
  view_ = std::move(view);
  if (view_) view_->setOwningController(this);
}

void ViewController::loadView() {
  view_ = std::make_shared<View>(Rect{{0, 0}, Device::mainScreenSize()});
  // The default view is white and the size of the main screen.
  view_->setBackgroundColor(Color::white());
}

void ViewController::setLayoutSource(std::string resource, std::string identifier) {
  layoutResource_ = std::move(resource);
  layoutIdentifier_ = std::move(identifier);
}

void ViewController::viewWillTransitionToSize(Size size, TransitionCoordinator& coordinator) {
  // Every child, not only the visible one, hears the new size with the same coordinator, and then
  // the presented screen does.
  for (ViewController* c : childControllers()) c->viewWillTransitionToSize(size, coordinator);
  if (presented_) presented_->viewWillTransitionToSize(size, coordinator);
}

InterfaceOrientationMask ViewController::supportedInterfaceOrientations() const {
  // Pads allow all orientations; every other device excludes upside-down portrait.
  return Device::isPad() ? kOrientationMaskAll
                         : kOrientationMaskAll & ~kOrientationMaskPortraitUpsideDown;
}

NavigationController* ViewController::navigationController() const {
  // Walks up the parents and returns the nearest navigation controller, passing over other
  // containers.
  for (ViewController* p = parent_; p; p = p->parent_)
    if (auto* nav = dynamic_cast<NavigationController*>(p)) return nav;
  return nullptr;
}

void ViewController::beginAppearanceTransition(bool appearing, bool animated) {
  if (appearing) {
    // Starting to appear while already appearing or appeared does nothing, so the callbacks fire
    // once per change.
    if (appearance_ == Appearance::Appeared || appearance_ == Appearance::Appearing) return;
    // The view is loaded before viewWillAppear so the callback can use it.
    loadViewIfNeeded();
    appearance_ = Appearance::Appearing;
    // Kept so that the matching end call reports the same animated flag.
    lastAnimated_ = animated;
    viewWillAppear(animated);
  } else {
    if (appearance_ == Appearance::Disappeared || appearance_ == Appearance::Disappearing) return;
    appearance_ = Appearance::Disappearing;
    lastAnimated_ = animated;
    viewWillDisappear(animated);
  }
  // Children start after this screen's own callback, so a parent hears of a change before its
  // children.
  for (ViewController* c : appearanceChildren()) c->beginAppearanceTransition(appearing, animated);
}

void ViewController::endAppearanceTransition() {
  if (appearance_ == Appearance::Appearing) {
    appearance_ = Appearance::Appeared;
    viewDidAppear(lastAnimated_);
  } else if (appearance_ == Appearance::Disappearing) {
    appearance_ = Appearance::Disappeared;
    viewDidDisappear(lastAnimated_);
  } else {
    // No transition began, so neither this screen nor its children are told anything.
    return;
  }
  for (ViewController* c : appearanceChildren()) c->endAppearanceTransition();
}

ViewController* ViewController::presentationHost() {
  // Climbs to the outermost parent first, so a screen inside a navigation stack presents from the
  // stack's container.
  ViewController* host = this;
  while (host->parent_) host = host->parent_;
  // A screen shown inside another screen's view without being its child (a panel) presents
  // from the window's root, as the screen around it would; otherwise what it presents would
  // never hear that it appears, and would not be found on top of the window's screens.
  if (!host->presenting_ && host->isViewLoaded()) {
    Window* window = host->view()->window();
    ViewController* root = window ? window->rootViewController() : nullptr;
    if (root && root != host) host = root;
  }
  while (host->presented_) host = host->presented_.get();
  // Then follows the presented chain to its end: presenting from A while A shows B puts the new
  // screen over B.
  return host;
}

void ViewController::presentViewController(const std::shared_ptr<ViewController>& controller,
                                           bool animated, std::function<void()> completion) {
  // A null controller, one already presented somewhere, or this screen itself is refused.
  if (!controller || controller->presenting_ || controller.get() == this) return;
  ViewController* host = presentationHost();
  host->presented_ = controller;
  controller->presenting_ = host;
  Window* window = host->isViewLoaded() ? host->view()->window() : nullptr;
  // Loads the presented screen's view, running its viewDidLoad, before any appearance call.
  ViewPtr view = controller->viewPtr();
  const bool full = controller->modalStyle_ == ModalPresentationStyle::FullScreen;
  const bool hostVisible =
      host->appearance_ == Appearance::Appeared || host->appearance_ == Appearance::Appearing;
  if (window) {
    // The view fills the window and follows its size.
    view->setFrame(window->bounds());
    view->setAutoresizingMask(AutoresizingFlexibleWidth | AutoresizingFlexibleHeight);
    window->addSubview(view);
  }
  // Only a full-screen presentation hides the host; OverFullScreen leaves it appeared under the
  // new screen.
  if (full && hostVisible) host->beginAppearanceTransition(false, animated);
  // With no window the new screen is marked appearing even when the host is not visible.
  if (hostVisible || !window) controller->beginAppearanceTransition(true, animated);
  std::weak_ptr<ViewController> weakHost =
      host->weak_from_this();  // the host may be gone when the animation ends
  // Runs when the slide or fade ends, or at once when not animated; it holds the presented
  // controller strongly.
  auto finish = [controller, full, hostVisible, host, weakHost,
                 completion = std::move(completion)](bool) {
    // The host's disappearance is ended only while the host still exists.
    if (full && hostVisible && !weakHost.expired()) host->endAppearanceTransition();
    controller->endAppearanceTransition();
    if (completion) completion();
  };
  if (animated && window) {
    const Point center = view->center();
    // The start position is set without animation: a full-screen view sits one window height
    // below, other views are transparent.
    View::performWithoutAnimation([&] {
      if (full) {
        view->setCenter({center.x, center.y + window->bounds().height()});
      } else {
        view->setAlpha(0);
      }
    });
    // Full screen slides up over 0.3 seconds; other styles fade in over 0.2 seconds.
    View::animate(
        full ? 0.3 : 0.2, 0, AnimationCurve::EaseOut,
        [&] {
          if (full) {
            view->setCenter(center);
          } else {
            view->setAlpha(1);
          }
        },
        finish);
  } else {
    finish(true);
  }
}

void ViewController::dismissViewController(bool animated, std::function<void()> completion) {
  if (!presented_) {
    // Called on the presented screen itself, the request goes on to its presenter.
    if (presenting_) presenting_->dismissViewController(animated, std::move(completion));
    return;
  }
  std::shared_ptr<ViewController> controller = presented_;
  // A screen presented over the one leaving goes first, without animation.
  if (controller->presented_) controller->dismissViewController(false);
  const bool full = controller->modalStyle_ == ModalPresentationStyle::FullScreen;
  // The host reappears only if the leaving screen is still on view and had hidden it.
  const bool visible = controller->appearance_ != Appearance::Disappeared;
  ViewController* host = this;
  if (full && visible) host->beginAppearanceTransition(true, animated);
  controller->beginAppearanceTransition(false, animated);
  // An unloaded view is not loaded just to be removed.
  ViewPtr view = controller->isViewLoaded() ? controller->viewPtr() : nullptr;
  auto self = weak_from_this();
  auto finish = [controller, view, full, visible, host, self,
                 completion = std::move(completion)](bool) {
    if (view) view->removeFromSuperview();
    controller->endAppearanceTransition();
    if (self.expired() && host != nullptr) {
      // the presenter went away meanwhile; nothing more to tell it
    } else {
      if (full && visible) host->endAppearanceTransition();
      // The link is cleared only if it still names this controller and not a screen presented
      // meanwhile.
      if (host->presented_ == controller) host->presented_.reset();
    }
    // Broken last, so the same controller can be presented again only after dismissal has
    // finished.
    controller->presenting_ = nullptr;
    if (completion) completion();
  };
  // Animates only when the view is in a window; the slide distance is that window's height.
  if (animated && view && view->window()) {
    const double h = view->window()->bounds().height();
    View::animate(
        full ? 0.3 : 0.2, 0, AnimationCurve::EaseIn,
        [&] {
          if (full) {
            view->setCenter({view->center().x, view->center().y + h});
          } else {
            view->setAlpha(0);
          }
        },
        finish);
  } else {
    finish(true);
  }
}

// ---- NavigationController -----------------------------------------------------------------

struct NavigationController::Transition {
  // Strong references keep both screens alive until finishTransition, even after they leave the
  // stack.
  std::shared_ptr<ViewController> from;
  std::shared_ptr<ViewController> to;
  // Whether appearance transitions were begun and so must be ended.
  bool visible = false;
};

NavigationController::NavigationController(std::shared_ptr<ViewController> root) {
  if (root) {
    // The root becomes a child at once; its view is added only when this controller's view loads.
    root->setParent(this);
    stack_.push_back(std::move(root));
  }
}

void NavigationController::loadView() {
  auto container = std::make_shared<View>(Rect{{0, 0}, Device::mainScreenSize()});
  // Clipping hides the part of a sliding view that lies outside the container.
  container->setBackgroundColor(Color::black());
  container->setClipsToBounds(true);
  setView(container);
  // Only the top screen's view is added; the others join when they become the top.
  if (auto* top = topViewController()) {
    ViewPtr v = top->viewPtr();
    v->setFrame(container->bounds());
    v->setAutoresizingMask(AutoresizingFlexibleWidth | AutoresizingFlexibleHeight);
    container->addSubview(v);
  }
}

void NavigationController::viewDidLayoutSubviews() {
  // Mid-transition the slide positions the views, so they are left alone.
  if (transition_) return;
  if (auto* top = topViewController(); top && top->isViewLoaded() && view())
    top->view()->setFrame(view()->bounds());
}

ViewController* NavigationController::visibleViewController() const {
  ViewController* top = topViewController();
  // One level only: the top screen's presented screen, not whatever that one presents.
  if (top && top->presentedViewController()) return top->presentedViewController();
  return top;
}

std::vector<ViewController*> NavigationController::appearanceChildren() const {
  // Only the top screen appears and disappears with the container; the screens below it stay
  // disappeared.
  if (auto* top = topViewController()) return {top};
  return {};
}

std::vector<ViewController*> NavigationController::childControllers() const {
  std::vector<ViewController*> out;
  // All stacked screens, so each hears size transitions even while covered.
  for (auto& c : stack_) out.push_back(c.get());
  return out;
}

InterfaceOrientationMask NavigationController::supportedInterfaceOrientations() const {
  // The top screen decides; an empty stack falls back to the base rule.
  if (auto* top = topViewController()) return top->supportedInterfaceOrientations();
  return ViewController::supportedInterfaceOrientations();
}

bool NavigationController::shouldAutorotate() const {
  if (auto* top = topViewController()) return top->shouldAutorotate();
  return true;
}

bool NavigationController::handleKeyCommand(KeyCommand command) {
  // Mid-slide the key would act on a screen that is leaving.
  if (isTransitioning()) return true;
  // While sliding the key is consumed, so it is not passed on; otherwise an empty stack, or a top
  // screen with no use for it, gives false.
  auto* top = topViewController();
  return top && top->handleKeyCommand(command);
}

void NavigationController::pushViewController(const std::shared_ptr<ViewController>& controller,
                                              bool animated) {
  if (!controller) return;
  // A screen may be in the stack only once; a duplicate push is logged and ignored.
  if (std::find(stack_.begin(), stack_.end(), controller) != stack_.end()) {
    log("Pushing a screen that is already in the navigation stack is not supported (%@)",
        controller->description());
    return;
  }
  // transitionTo takes the whole new stack, so push builds it from a copy.
  auto stack = stack_;
  stack.push_back(controller);
  transitionTo(std::move(stack), animated, +1);
}

std::shared_ptr<ViewController> NavigationController::popViewController(bool animated) {
  // The root is never popped: with fewer than two screens nothing happens and null is returned.
  if (stack_.size() < 2) return nullptr;
  auto stack = stack_;
  auto popped = stack.back();
  stack.pop_back();
  transitionTo(std::move(stack), animated, -1);
  // Returned while the slide may still run; the transition holds it until it ends.
  return popped;
}

void NavigationController::popToRootViewController(bool animated) {
  if (stack_.size() < 2) return;
  // Keeps only the bottom screen; the ones in between leave without appearance callbacks, since
  // only the old top was showing.
  transitionTo({stack_.front()}, animated, -1);
}

void NavigationController::setViewControllers(std::vector<std::shared_ptr<ViewController>> list,
                                              bool animated) {
  // Null entries are dropped before the stack is built.
  std::erase(list, nullptr);
  int direction = +1;
  if (!list.empty() && !stack_.empty() &&
      std::find(list.begin(), list.end(), stack_.back()) != list.end())
    direction = -1;  // the old top stays below: it is uncovered like a pop
  transitionTo(std::move(list), animated, direction);
}

void NavigationController::transitionTo(std::vector<std::shared_ptr<ViewController>> stack,
                                        bool animated, int direction) {
  // Ends an unfinished slide first, so at most one transition exists and all of its callbacks
  // arrive.
  if (transition_) finishTransition();
  std::shared_ptr<ViewController> from = stack_.empty() ? nullptr : stack_.back();
  // Screens leaving the stack lose their parent, unless another controller has become their parent
  // since.
  for (auto& c : stack_)
    if (std::find(stack.begin(), stack.end(), c) == stack.end() && c->parent_ == this)
      c->setParent(nullptr);
  stack_ = std::move(stack);
  for (auto& c : stack_) c->setParent(this);
  std::shared_ptr<ViewController> to = stack_.empty() ? nullptr : stack_.back();
  // Same top screen: the stack changed only below it, so no view or appearance work is needed.
  if (from == to) return;
  if (!isViewLoaded()) return;  // the top screen's view is added when ours loads

  View* container = view();
  const bool visible =
      appearance() == Appearance::Appeared || appearance() == Appearance::Appearing;
  ViewPtr toView = to ? to->viewPtr() : nullptr;  // loads it (viewDidLoad) first
  if (toView) {
    // Leftover animations from an earlier slide are dropped and the frame reset, so the view
    // starts from its home position.
    toView->removeAllAnimations();
    View::performWithoutAnimation([&] { toView->setFrame(container->bounds()); });
    toView->setAutoresizingMask(AutoresizingFlexibleWidth | AutoresizingFlexibleHeight);
    // A pop puts the new top under the leaving view, which then slides off over it; otherwise the
    // new view goes on top.
    if (direction < 0 && from && from->isViewLoaded() && from->view()->superview() == container) {
      container->insertSubviewBelow(toView, from->view());
    } else {
      container->addSubview(toView);
    }
  }
  // Appearance changes are reported only while the container itself is on screen.
  if (visible) {
    if (from) from->beginAppearanceTransition(false, animated);
    if (to) to->beginAppearanceTransition(true, animated);
  }
  transition_ = std::make_shared<Transition>(Transition{from, to, visible});
  // Without a slide the transition is finished at once, so the appearance calls end before
  // transitionTo returns.
  const bool slide = animated && visible && from && to && from->isViewLoaded();
  if (!slide) {
    finishTransition();
    return;
  }
  const double width = container->bounds().width();
  View* fromView = from->view();
  const Point home = toView->center();
  // A push starts the new view one width to the right: with width 320 it slides from home.x + 320
  // to home while the old one moves 96 points left.
  if (direction > 0)
    View::performWithoutAnimation([&] { toView->setCenter({home.x + width, home.y}); });
  std::weak_ptr<Transition> weak = transition_;
  auto self = std::static_pointer_cast<NavigationController>(shared_from_this());
  View::animate(
      kTransitionDuration, 0, AnimationCurve::EaseInOut,
      [&] {
        if (direction > 0) {
          toView->setCenter(home);
          fromView->setCenter({fromView->center().x - width * 0.3, fromView->center().y});
        } else {
          // A pop slides the old view one width to the right, uncovering the new one already in
          // place.
          fromView->setCenter({fromView->center().x + width, fromView->center().y});
        }
      },
      [self, weak](bool) {
        // Only the transition this animation belongs to is finished, so a stale completion
        // arriving after a newer transition started does nothing; self keeps the controller alive
        // until then.
        if (auto t = weak.lock(); t && self->transition_ == t) self->finishTransition();
      });
}

void NavigationController::finishTransition() {
  // transition_ is emptied before any callback runs, so a callback that pushes or pops starts a
  // new transition instead of finishing this one again.
  auto t = std::move(transition_);
  transition_.reset();
  if (!t) return;
  if (t->from && t->from != t->to && t->from->isViewLoaded()) {
    View* v = t->from->view();
    // The old view is removed only if it is still in the container, and its slide offset is undone
    // before it is shown again.
    if (v->superview() == view()) v->removeFromSuperview();
    v->removeAllAnimations();
    View::performWithoutAnimation([&] { v->setFrame(view()->bounds()); });
  }
  if (t->to && t->to->isViewLoaded()) {
    t->to->view()->removeAllAnimations();
    // The new top ends exactly at the container's bounds, whatever the animation left.
    View::performWithoutAnimation([&] { t->to->view()->setFrame(view()->bounds()); });
  }
  // The appearance calls are ended only if they were begun.
  if (t->visible) {
    if (t->from) t->from->endAppearanceTransition();
    if (t->to) t->to->endAppearanceTransition();
  }
}

}  // namespace platform
