/*
 * Keeps view geometry as center, bounds and transform, with the frame derived from them, and
 * animates those values on the clock. Each animatable setter calls willChange before it stores the
 * new model value. willChange cancels any running animation of that property and, inside a moving
 * animate block, records the value drawn at that moment as the start of a new animation tied to
 * the block's group. The presentation getters interpolate from that start to the live model value
 * by the group's eased progress. A main run-loop timer ends each group, clears its animations from
 * every view and reports whether any survived. The tree owns children by shared pointer and
 * reaches parents by plain pointer.
 */
#include "platform/ui/view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "platform/base/clock.h"
#include "platform/base/log.h"
#include "platform/base/run_loop.h"
#include "platform/ui/controller.h"
#include "platform/ui/gestures.h"
#include "platform/ui/layout_properties.h"
#include "platform/ui/window.h"

namespace platform {

// ---- animation bookkeeping ----------------------------------------------------------------

struct AnimationGroup {
  // Clock time when animate was called; progress counts from start plus delay.
  double start = 0;
  double delay = 0;
  double duration = 0;
  AnimationCurve curve = AnimationCurve::EaseInOut;
  std::set<View*> views;  // views still carrying one of this group's animations
  // total counts the animations started in this group, and superseded counts those cancelled or
  // removed before the timer fired; the completion's finished flag compares the two.
  int total = 0;
  int superseded = 0;
};

// from is the value drawn when the change was made; the end value is not stored but read from the
// view's model field each time.
struct View::PropertyAnimation {
  AnimatableProperty property;
  AnimValue from;
  std::shared_ptr<AnimationGroup> group;
};

namespace {
// The animation blocks being run (innermost last); a null entry turns animation off.
std::vector<std::shared_ptr<AnimationGroup>> gAnimationStack;
// Animation blocks that take time; each lives until its end runs (or its timer is dropped).
std::vector<std::weak_ptr<AnimationGroup>> gAnimationsInFlight;

// Finds t where the curve's x(t) equals x by 40 bisection steps on [0, 1], with the end control
// points fixed at 0 and 1, then returns y(t). Bisection works because x(t) only increases when x1
// and x2 lie in [0, 1].
double cubicBezier(double x1, double y1, double x2, double y2, double x) {
  auto at = [](double p1, double p2, double t) {
    const double u = 1 - t;
    return 3 * u * u * t * p1 + 3 * u * t * t * p2 + t * t * t;
  };
  double lo = 0, hi = 1, t = x;
  for (int i = 0; i < 40; ++i) {
    t = (lo + hi) / 2;
    if (at(x1, x2, t) < x) {
      lo = t;
    } else {
      hi = t;
    }
  }
  return at(y1, y2, t);
}

double lerp(double a, double b, double t) {
  return a + (b - a) * t;
}
}  // namespace

double applyAnimationCurve(AnimationCurve curve, double t) {
  // The ends are exact, so an animation starts and lands on its values.
  if (!(t > 0)) return 0;
  if (t >= 1) return 1;
  switch (curve) {
    case AnimationCurve::Linear:
      return t;
    case AnimationCurve::EaseIn:
      return cubicBezier(0.42, 0, 1, 1, t);
    case AnimationCurve::EaseOut:
      return cubicBezier(0, 0, 0.58, 1, t);
    case AnimationCurve::EaseInOut:
      // EaseInOut leaves the switch, so it shares the final return with any value outside the
      // enum.
      break;
  }
  return cubicBezier(0.42, 0, 0.58, 1, t);
}

// Negative duration or delay clamp to zero. With both zero the block pushes a null entry, so its
// assignments take effect without animating, yet the completion still runs from a zero-delay
// timer.
void View::animate(double duration, double delay, AnimationCurve curve,
                   const std::function<void()>& animations, std::function<void(bool)> completion) {
  auto group = std::make_shared<AnimationGroup>();
  group->start = clock().now();
  group->delay = std::max(0.0, delay);
  group->duration = std::max(0.0, duration);
  group->curve = curve;
  const bool moves = group->duration > 0 || group->delay > 0;
  // Nested animate calls push their own entries, so the innermost block decides how the
  // assignments made inside it behave.
  gAnimationStack.push_back(moves ? group : nullptr);
  if (animations) animations();
  gAnimationStack.pop_back();
  // Only moving groups are listed for animationsInFlight. The timer's lambda and each
  // PropertyAnimation hold shared references, so the weak entry expires once all of those are
  // gone.
  if (moves) gAnimationsInFlight.push_back(group);
  RunLoop::main().performAfter(
      group->delay + group->duration, [group, completion = std::move(completion)] {
        // The loop walks a copy of the set, so changes to group->views during it do not affect the
        // loop.
        auto views = group->views;
        for (View* v : views) v->finishAnimations(group.get());
        group->views.clear();
        // A group that animated nothing reports finished; otherwise it is finished unless every
        // animation was superseded. E.g. total 2 with 1 superseded gives true, while total 2 with
        // 2 superseded gives false.
        const bool finished = group->total == 0 || group->superseded < group->total;
        if (completion) completion(finished);
      });
}

void View::animate(double duration, const std::function<void()>& animations,
                   std::function<void(bool)> completion) {
  animate(duration, 0, AnimationCurve::EaseInOut, animations, std::move(completion));
}

bool View::animationsInFlight() {
  // Prunes groups that have expired or no longer drive any view before the visibility check.
  std::erase_if(gAnimationsInFlight, [](const auto& group) {
    auto alive = group.lock();
    return !alive || alive->views.empty();
  });
  // Only what can be seen counts: a blinking indicator that is hidden (the camera screen's
  // recording light between recordings) changes nothing on the screen.
  auto shown = [](const View* v) {
    // A view outside a window never counts.
    if (!v->window()) return false;
    for (; v; v = v->superview())
      if (v->isHidden()) return false;
    return true;
  };
  for (const auto& group : gAnimationsInFlight)
    if (auto alive = group.lock())
      for (const View* v : alive->views)
        if (shown(v)) return true;
  return false;
}

void View::performWithoutAnimation(const std::function<void()>& changes) {
  gAnimationStack.push_back(nullptr);
  if (changes) changes();
  gAnimationStack.pop_back();
}

bool View::areAnimationsEnabled() {
  // Outside any animate block the stack is empty, so animations are off. A null top entry, from
  // performWithoutAnimation or a zero-time block, also turns them off.
  return !gAnimationStack.empty() && gAnimationStack.back();
}

// An existing animation of the same property is cancelled and counted as superseded. The view
// leaves that group's set only when it has no other animation in the group. drawnNow was sampled
// while the old animation was still running, so a new animation starts where the old one appeared,
// without a jump.
void View::willChange(AnimatableProperty property, AnimValue drawnNow) {
  for (auto it = animations_.begin(); it != animations_.end(); ++it) {
    if ((*it)->property == property) {
      (*it)->group->superseded++;
      auto group = (*it)->group;
      animations_.erase(it);
      bool still = std::any_of(animations_.begin(), animations_.end(),
                               [&](const auto& a) { return a->group == group; });
      if (!still) group->views.erase(this);
      // At most one animation per property is kept, so the first match is the only one.
      break;
    }
  }
  // Outside a moving block the change only cancels, and the new model value shows at once.
  if (gAnimationStack.empty() || !gAnimationStack.back()) return;
  auto group = gAnimationStack.back();
  group->total++;
  group->views.insert(this);
  animations_.push_back(
      std::make_shared<PropertyAnimation>(PropertyAnimation{property, drawnNow, group}));
}

// Called by the group's timer; nothing is counted as superseded here, so a normal end leaves
// finished true.
void View::finishAnimations(const AnimationGroup* group) {
  std::erase_if(animations_, [&](const auto& a) { return a->group.get() == group; });
}

// Unlike finishAnimations, this counts each animation as superseded, so a group whose animations
// are all removed reports finished = false.
void View::removeAllAnimations() {
  for (auto& a : animations_) {
    a->group->superseded++;
    a->group->views.erase(this);
  }
  animations_.clear();
}

const View::PropertyAnimation* View::animationFor(AnimatableProperty property) const {
  for (auto& a : animations_)
    if (a->property == property) return a.get();
  return nullptr;
}

double View::progressOf(const PropertyAnimation& animation) const {
  const auto& g = *animation.group;
  const double elapsed = clock().now() - g.start - g.delay;
  if (elapsed <= 0) return 0;
  if (g.duration <= 0 || elapsed >= g.duration) return 1;
  return applyAnimationCurve(g.curve, elapsed / g.duration);
}

bool View::isAnimating(AnimatableProperty property) const {
  auto* a = animationFor(property);
  // An animation past its end that the group's timer has not yet cleared does not count.
  return a && progressOf(*a) < 1;
}

Point View::presentationCenter() const {
  auto* a = animationFor(AnimatableProperty::Center);
  if (!a) return center_;
  const double t = progressOf(*a);
  auto from = std::get<Point>(a->from);
  // The target is read live from center_, so the drawn value ends exactly on the model value.
  return {lerp(from.x, center_.x, t), lerp(from.y, center_.y, t)};
}

Rect View::presentationBounds() const {
  auto* a = animationFor(AnimatableProperty::Bounds);
  if (!a) return bounds_;
  const double t = progressOf(*a);
  auto from = std::get<Rect>(a->from);
  return Rect::make(lerp(from.minX(), bounds_.minX(), t), lerp(from.minY(), bounds_.minY(), t),
                    lerp(from.width(), bounds_.width(), t),
                    lerp(from.height(), bounds_.height(), t));
}

AffineTransform View::presentationTransform() const {
  auto* a = animationFor(AnimatableProperty::Transform);
  if (!a) return transform_;
  const double t = progressOf(*a);
  auto f = std::get<AffineTransform>(a->from);
  const auto& m = transform_;
  return {lerp(f.a, m.a, t), lerp(f.b, m.b, t),   lerp(f.c, m.c, t),
          lerp(f.d, m.d, t), lerp(f.tx, m.tx, t), lerp(f.ty, m.ty, t)};
}

double View::presentationAlpha() const {
  auto* a = animationFor(AnimatableProperty::Alpha);
  if (!a) return alpha_;
  return lerp(std::get<double>(a->from), alpha_, progressOf(*a));
}

std::optional<Color> View::presentationBackgroundColor() const {
  auto* a = animationFor(AnimatableProperty::BackgroundColor);
  if (!a) return backgroundColor_;
  const double t = progressOf(*a);
  auto f = std::get<Color>(a->from);
  // When the new colour is none, the start fades to its own colour at alpha 0 rather than to
  // transparent black.
  Color m = backgroundColor_.value_or(f.withAlpha(0));
  return Color{lerp(f.red, m.red, t), lerp(f.green, m.green, t), lerp(f.blue, m.blue, t),
               lerp(f.alpha, m.alpha, t)};
}

// Places the four drawn bounds corners about the origin, applies the drawn transform and offsets
// them by the drawn center; the box around them is the frame as drawn.
Rect View::presentationFrame() const {
  const Point c = presentationCenter();
  const Rect b = presentationBounds();
  const AffineTransform t = presentationTransform();
  // Start values beyond any real coordinate, so the first corner sets both extremes.
  double minX = 1e300, minY = 1e300, maxX = -1e300, maxY = -1e300;
  for (Point p : {Point{-b.width() / 2, -b.height() / 2}, Point{b.width() / 2, -b.height() / 2},
                  Point{-b.width() / 2, b.height() / 2}, Point{b.width() / 2, b.height() / 2}}) {
    Point q = t.apply(p);
    minX = std::min(minX, q.x + c.x);
    maxX = std::max(maxX, q.x + c.x);
    minY = std::min(minY, q.y + c.y);
    maxY = std::max(maxY, q.y + c.y);
  }
  return Rect::make(minX, minY, maxX - minX, maxY - minY);
}

// ---- the view -----------------------------------------------------------------------------

View::View(Rect frame) {
  // The frame's origin only fixes the center. Bounds always start at origin 0,0, and the transform
  // starts as identity.
  center_ = {frame.midX(), frame.midY()};
  bounds_ = Rect::make(0, 0, frame.width(), frame.height());
}

View::~View() {
  // Each group keeps raw View pointers, so the view removes itself and the group's timer never
  // reaches a destroyed view. Children still held elsewhere, and recognizers, get null
  // back-pointers.
  for (auto& a : animations_) a->group->views.erase(this);
  for (auto& s : subviews_) s->superview_ = nullptr;
  for (auto& g : gestures_) g->view_ = nullptr;
}

std::string View::description() const {
  const Rect f = frame();
  char text[160];
  std::snprintf(text, sizeof text, "<%s frame=(%g %g; %g %g) tag=%ld>", typeName().c_str(),
                f.minX(), f.minY(), f.width(), f.height(), tag_);
  return text;
}

// Moves the bounds centre to the origin, applies the transform about it, then moves it to center_
// in the superview. E.g. bounds (0,0,100,50) with center (200,100) and identity maps point (0,0)
// to (150,75).
AffineTransform View::transformToSuperview() const {
  return AffineTransform::makeTranslation(-(bounds_.minX() + bounds_.width() / 2),
                                          -(bounds_.minY() + bounds_.height() / 2))
      .concat(transform_)
      .concat(AffineTransform::makeTranslation(center_.x, center_.y));
}

AffineTransform View::transformToRoot() const {
  AffineTransform t;
  // The loop stops before the root, whose own transform is not applied, so results are in the root
  // view's bounds coordinates.
  for (const View* v = this; v && v->superview_; v = v->superview_)
    t = t.concat(v->transformToSuperview());
  return t;
}

Rect View::frame() const {
  const AffineTransform t = transformToSuperview();
  // The frame is the axis-aligned box around the four transformed bounds corners.
  double minX = 1e300, minY = 1e300, maxX = -1e300, maxY = -1e300;
  const Rect b = bounds_;
  for (Point p : {Point{b.minX(), b.minY()}, Point{b.maxX(), b.minY()}, Point{b.minX(), b.maxY()},
                  Point{b.maxX(), b.maxY()}}) {
    Point q = t.apply(p);
    minX = std::min(minX, q.x);
    maxX = std::max(maxX, q.x);
    minY = std::min(minY, q.y);
    maxY = std::max(maxY, q.y);
  }
  return Rect::make(minX, minY, maxX - minX, maxY - minY);
}

void View::setFrame(Rect f) {
  Size size = f.size;
  if (!transform_.isIdentity()) {
    // The bounds whose turned box is the frame: |a|w + |c|h = W, |b|w + |d|h = H.
    const double a = std::fabs(transform_.a), b = std::fabs(transform_.b);
    const double c = std::fabs(transform_.c), d = std::fabs(transform_.d);
    const double det = a * d - b * c;
    if (std::fabs(det) > 1e-9) {
      // Cramer's rule on the system above; e.g. a 90° turn (a = d = 0, |b| = |c| = 1) gives det -1
      // and swaps width and height.
      size = {(f.width() * d - c * f.height()) / det, (a * f.height() - b * f.width()) / det};
    } else {
      size = bounds_.size;  // no unique answer (a 45° turn): keep the size
    }
  }
  setCenter({f.midX(), f.midY()});
  // The bounds origin is kept and only its size changes. Both setters go through willChange, so
  // inside an animate block a frame change animates as separate center and bounds animations.
  setBounds(Rect{bounds_.origin, size});
}

void View::setBounds(Rect b) {
  if (b == bounds_) return;
  willChange(AnimatableProperty::Bounds, presentationBounds());
  const Size old = bounds_.size;
  bounds_ = b;
  // Only a size change, not an origin shift, triggers relayout and autoresizing.
  if (old != b.size) boundsSizeChanged(old);
}

void View::boundsSizeChanged(Size oldSize) {
  setNeedsLayout();
  if (autoresizesSubviews_)
    for (auto& s : subviews_) s->resizeWithOldSuperviewSize(oldSize, bounds_.size);
}

// On each axis, spreads the change in superview size over the flexible parts in proportion to
// their current lengths, or equally when they are all zero. E.g. a width grown by 30, with a
// flexible left margin of 10 and a flexible width of 20, moves x by 10 and adds 20 to the width.
void View::resizeWithOldSuperviewSize(Size oldSize, Size newSize) {
  if (autoresizingMask_ == AutoresizingNone) return;
  Rect f = frame();
  auto axis = [](double delta, bool flexLead, bool flexSize, bool flexTrail, double& lead,
                 double& size, double trail) {
    if (delta == 0 || !(flexLead || flexSize || flexTrail)) return;
    const double parts[3] = {flexLead ? lead : 0, flexSize ? size : 0, flexTrail ? trail : 0};
    double sum = parts[0] + parts[1] + parts[2];
    const int count = int(flexLead) + int(flexSize) + int(flexTrail);
    auto share = [&](int i, bool flex) {
      if (!flex) return 0.0;
      return sum > 0 ? delta * parts[i] / sum : delta / count;
    };
    // The trailing margin takes its share implicitly, as whatever remains once lead and size have
    // moved.
    lead += share(0, flexLead);
    size += share(1, flexSize);
  };
  const unsigned m = autoresizingMask_;
  double x = f.minX(), w = f.width(), y = f.minY(), h = f.height();
  axis(newSize.width - oldSize.width, m & AutoresizingFlexibleLeftMargin,
       m & AutoresizingFlexibleWidth, m & AutoresizingFlexibleRightMargin, x, w,
       oldSize.width - f.maxX());
  axis(newSize.height - oldSize.height, m & AutoresizingFlexibleTopMargin,
       m & AutoresizingFlexibleHeight, m & AutoresizingFlexibleBottomMargin, y, h,
       oldSize.height - f.maxY());
  // Negative sizes clamp to zero.
  setFrame(Rect::make(x, y, std::max(0.0, w), std::max(0.0, h)));
}

void View::setCenter(Point c) {
  if (c == center_) return;
  willChange(AnimatableProperty::Center, presentationCenter());
  center_ = c;
}

void View::setTransform(const AffineTransform& t) {
  if (t == transform_) return;
  willChange(AnimatableProperty::Transform, presentationTransform());
  transform_ = t;
}

void View::setAlpha(double alpha) {
  alpha = std::clamp(alpha, 0.0, 1.0);
  // An equal value still goes through willChange while alpha is animating, so the running
  // animation is replaced, or is stopped outside a block.
  if (alpha == alpha_ && !animationFor(AnimatableProperty::Alpha)) return;
  willChange(AnimatableProperty::Alpha, presentationAlpha());
  alpha_ = alpha;
}

void View::setBackgroundColor(std::optional<Color> color) {
  if (color == backgroundColor_) return;
  // Starting from no colour, the start value is the new colour at alpha 0, so the colour fades in.
  willChange(AnimatableProperty::BackgroundColor,
             presentationBackgroundColor().value_or(color.value_or(Color::clear()).withAlpha(0)));
  backgroundColor_ = color;
}

// ---- the tree -----------------------------------------------------------------------------

void View::addSubview(const ViewPtr& view) {
  insertSubview(view, subviews_.size());
}

void View::insertSubview(const ViewPtr& view, std::size_t index) {
  // A null view, this view itself, or any of its ancestors is refused, which keeps the tree free
  // of cycles.
  if (!view || view.get() == this || isDescendantOf(view.get())) return;
  // keep holds a reference in case detaching from the old parent drops the last one.
  ViewPtr keep = view;
  if (view->superview_) view->superview_->detachSubview(view.get());
  // The index is clamped after detaching: if the view was already a child here, removing it
  // shortened the list.
  index = std::min(index, subviews_.size());
  subviews_.insert(subviews_.begin() + static_cast<std::ptrdiff_t>(index), keep);
  keep->superview_ = this;
  setNeedsLayout();
}

void View::insertSubviewBelow(const ViewPtr& view, const View* sibling) {
  for (std::size_t i = 0; i < subviews_.size(); ++i)
    if (subviews_[i].get() == sibling) return insertSubview(view, i);
  addSubview(view);
}

void View::insertSubviewAbove(const ViewPtr& view, const View* sibling) {
  for (std::size_t i = 0; i < subviews_.size(); ++i)
    if (subviews_[i].get() == sibling) return insertSubview(view, i + 1);
  addSubview(view);
}

void View::detachSubview(const View* view) {
  for (auto it = subviews_.begin(); it != subviews_.end(); ++it) {
    if (it->get() == view) {
      (*it)->superview_ = nullptr;
      subviews_.erase(it);
      setNeedsLayout();
      return;
    }
  }
}

void View::removeFromSuperview() {
  if (!superview_) return;
  ViewPtr keep = shared_from_this();  // the caller may hold the last other reference
  superview_->detachSubview(this);
}

// The last subview is frontmost because hitTest scans from the back. Reordering does not request
// layout.
void View::bringSubviewToFront(const View* view) {
  for (auto it = subviews_.begin(); it != subviews_.end(); ++it) {
    if (it->get() == view) {
      ViewPtr v = *it;
      subviews_.erase(it);
      subviews_.push_back(v);
      return;
    }
  }
}

void View::sendSubviewToBack(const View* view) {
  for (auto it = subviews_.begin(); it != subviews_.end(); ++it) {
    if (it->get() == view) {
      ViewPtr v = *it;
      subviews_.erase(it);
      subviews_.insert(subviews_.begin(), v);
      return;
    }
  }
}

bool View::isDescendantOf(const View* view) const {
  for (const View* v = this; v; v = v->superview_)
    if (v == view) return true;
  return false;
}

View* View::viewWithTag(long tag) {
  // The search is depth first, so with duplicate tags the first match in subview order wins; a
  // view whose tag was never set matches 0.
  if (tag_ == tag) return this;
  for (auto& s : subviews_)
    if (View* found = s->viewWithTag(tag)) return found;
  return nullptr;
}

Window* View::window() const {
  const View* v = this;
  while (v->superview_) v = v->superview_;
  // Null unless the top of the superview chain is a Window.
  return const_cast<Window*>(dynamic_cast<const Window*>(v));
}

Point View::convertPointToView(Point p, const View* view) const {
  Point inRoot = transformToRoot().apply(p);
  // Both conversions go through root coordinates.
  return view ? view->transformToRoot().inverted().apply(inRoot) : inRoot;
}

Point View::convertPointFromView(Point p, const View* view) const {
  Point inRoot = view ? view->transformToRoot().apply(p) : p;
  return transformToRoot().inverted().apply(inRoot);
}

Rect View::convertRectToView(Rect r, const View* view) const {
  double minX = 1e300, minY = 1e300, maxX = -1e300, maxY = -1e300;
  for (Point p : {Point{r.minX(), r.minY()}, Point{r.maxX(), r.minY()}, Point{r.minX(), r.maxY()},
                  Point{r.maxX(), r.maxY()}}) {
    Point q = convertPointToView(p, view);
    minX = std::min(minX, q.x);
    maxX = std::max(maxX, q.x);
    minY = std::min(minY, q.y);
    maxY = std::max(maxY, q.y);
  }
  return Rect::make(minX, minY, maxX - minX, maxY - minY);
}

bool View::pointInside(Point p) const {
  return bounds_.contains(p);
}

View* View::hitTest(Point p) {
  // Hidden, non-interactive or nearly transparent views (alpha below 0.01) are skipped along with
  // their whole subtree. pointInside is tested first, so a subview sticking out of its parent's
  // bounds cannot be hit there.
  if (hidden_ || !userInteractionEnabled_ || alpha_ < 0.01) return nullptr;
  if (!pointInside(p)) return nullptr;
  for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it) {
    View* child = it->get();
    // The point is mapped into the child's bounds coordinates through the inverse of its superview
    // transform; the topmost children are tried first.
    Point local = child->transformToSuperview().inverted().apply(p);
    if (View* hit = child->hitTest(local)) return hit;
  }
  return this;
}

void View::layoutIfNeeded() {
  if (needsLayout_) {
    // The flag is cleared before layoutSubviews, so a layout that calls setNeedsLayout leaves a
    // pass pending for the next call instead of being lost.
    needsLayout_ = false;
    if (controller_) controller_->viewWillLayoutSubviews();
    layoutSubviews();
    if (controller_) controller_->viewDidLayoutSubviews();
  }
  // The list may change while children lay out (a controller re-adding views).
  auto children = subviews_;
  for (auto& s : children) s->layoutIfNeeded();
}

void View::sizeToFit() {
  // sizeThatFits receives the current bounds size, and the frame origin is kept.
  Size s = sizeThatFits(bounds_.size);
  Rect f = frame();
  setFrame(Rect{f.origin, s});
}

void View::touchesBegan(const std::vector<const Touch*>& touches) {
  // Unhandled touches pass up the superview chain; a subclass that overrides these and does not
  // call the base stops them.
  if (superview_) superview_->touchesBegan(touches);
}
void View::touchesMoved(const std::vector<const Touch*>& touches) {
  if (superview_) superview_->touchesMoved(touches);
}
void View::touchesEnded(const std::vector<const Touch*>& touches) {
  if (superview_) superview_->touchesEnded(touches);
}
void View::touchesCancelled(const std::vector<const Touch*>& touches) {
  if (superview_) superview_->touchesCancelled(touches);
}

void View::addGestureRecognizer(const std::shared_ptr<GestureRecognizer>& recognizer) {
  if (!recognizer) return;
  // A recognizer moves from its old view instead of being shared between views.
  if (recognizer->view_ && recognizer->view_ != this)
    recognizer->view_->removeGestureRecognizer(recognizer.get());
  recognizer->view_ = this;
  gestures_.push_back(recognizer);
}

void View::removeGestureRecognizer(const GestureRecognizer* recognizer) {
  std::erase_if(gestures_, [&](const auto& g) {
    if (g.get() != recognizer) return false;
    g->view_ = nullptr;
    return true;
  });
}

Point Touch::locationInView(const View* v) const {
  // Window coordinates are treated as root coordinates.
  return v ? v->convertPointFromView(windowLocation, nullptr) : windowLocation;
}

Point Touch::previousLocationInView(const View* v) const {
  return v ? v->convertPointFromView(previousWindowLocation, nullptr) : previousWindowLocation;
}

// The properties every view has (frame, colours, autoresizing, ...) are read by the layout
// loader itself; a class adds its own on top.
const LayoutProperties& View::layoutProperties() const {
  // The table is fetched once, on the first call, and reused afterwards.
  static const auto& table = LayoutPropertiesOf<View>::root();
  return table;
}

}  // namespace platform
