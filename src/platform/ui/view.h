#pragma once
// The view tree: geometry (frame, bounds, center, transform), look (alpha, hidden, background,
// layer corner radius and border, clipping), subviews, hit testing, layout with autoresizing,
// and the animation of view properties on the main run loop's clock.
//
// Views are owned by their superview (shared pointers); controllers and layouts keep plain
// pointers to the views they do not own.

#include <cairo.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <variant>
#include <vector>

#include "platform/media/pixel_buffer.h"
#include "platform/ui/ui_types.h"

namespace platform {

class View;
class ViewController;
class GestureRecognizer;
class Window;
struct AnimationGroup;
class LayoutProperties;
using ViewPtr = std::shared_ptr<View>;

enum class TouchPhase { Began, Moved, Ended, Cancelled };

struct Touch {
  long id = 0;
  TouchPhase phase = TouchPhase::Began;
  Point windowLocation;
  Point previousWindowLocation;
  double timestamp = 0;
  Window* window = nullptr;
  View* view = nullptr;  // the view hit when the touch began
  Point locationInView(const View* view) const;
  Point previousLocationInView(const View* view) const;
};

// The layer properties of a view.
class Layer {
 public:
  double cornerRadius() const { return cornerRadius_; }
  void setCornerRadius(double r) { cornerRadius_ = r < 0 ? 0 : r; }
  Color borderColor() const { return borderColor_; }
  void setBorderColor(Color c) { borderColor_ = c; }
  double borderWidth() const { return borderWidth_; }
  void setBorderWidth(double w) { borderWidth_ = w < 0 ? 0 : w; }
  bool masksToBounds() const { return masksToBounds_; }
  void setMasksToBounds(bool m) { masksToBounds_ = m; }

 private:
  double cornerRadius_ = 0;
  Color borderColor_ = Color::black();
  double borderWidth_ = 0;
  bool masksToBounds_ = false;
};

// A layout constraint as the layouts hand it out: only its constant is used.
class LayoutConstraint {
 public:
  explicit LayoutConstraint(std::string identifier = {}, double constant = 0)
      : identifier_(std::move(identifier)), constant_(constant) {}
  const std::string& identifier() const { return identifier_; }
  double constant() const { return constant_; }
  void setConstant(double c) { constant_ = c; }

 private:
  std::string identifier_;
  double constant_;
};

enum class AnimatableProperty { Center, Bounds, Transform, Alpha, BackgroundColor };

class View : public std::enable_shared_from_this<View> {
 public:
  explicit View(Rect frame = {});
  virtual ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  template <typename T = View, typename... Args>
  static std::shared_ptr<T> create(Args&&... args) {
    return std::make_shared<T>(std::forward<Args>(args)...);
  }

  // The class name as the layouts write it ("View", "Label", ...).
  virtual std::string typeName() const { return "View"; }
  // What the class reads from a layout element (layout_properties.h).
  virtual const LayoutProperties& layoutProperties() const;
  // True when the view's own class is exactly T (not a class derived from it).
  template <typename T>
  bool isMemberOfClass() const {
    return typeid(*this) == typeid(T);
  }
  template <typename T>
  bool isKindOfClass() const {
    if constexpr (std::is_base_of_v<T, View>) {
      return true;
    } else {
      return dynamic_cast<const T*>(this) != nullptr;
    }
  }
  std::string description() const;

  // Geometry, in the superview's coordinates (frame, center) or the view's own (bounds).
  Rect frame() const;
  void setFrame(Rect frame);
  Rect bounds() const { return bounds_; }
  void setBounds(Rect bounds);
  Point center() const { return center_; }
  void setCenter(Point center);
  AffineTransform transform() const { return transform_; }
  void setTransform(const AffineTransform& t);

  double alpha() const { return alpha_; }
  void setAlpha(double alpha);
  bool isHidden() const { return hidden_; }
  void setHidden(bool hidden) { hidden_ = hidden; }
  long tag() const { return tag_; }
  void setTag(long tag) { tag_ = tag; }
  std::optional<Color> backgroundColor() const { return backgroundColor_; }
  void setBackgroundColor(std::optional<Color> color);
  bool isUserInteractionEnabled() const { return userInteractionEnabled_; }
  void setUserInteractionEnabled(bool e) { userInteractionEnabled_ = e; }
  bool clipsToBounds() const { return layer_.masksToBounds(); }
  void setClipsToBounds(bool c) { layer_.setMasksToBounds(c); }
  ContentMode contentMode() const { return contentMode_; }
  void setContentMode(ContentMode m) { contentMode_ = m; }
  Layer& layer() { return layer_; }
  const Layer& layer() const { return layer_; }

  unsigned autoresizingMask() const { return autoresizingMask_; }
  void setAutoresizingMask(unsigned mask) { autoresizingMask_ = mask; }
  bool autoresizesSubviews() const { return autoresizesSubviews_; }
  void setAutoresizesSubviews(bool a) { autoresizesSubviews_ = a; }
  // Kept for layouts that lay out by frame; frames are always used here.
  bool translatesAutoresizingMaskIntoConstraints() const { return true; }
  void setTranslatesAutoresizingMaskIntoConstraints(bool) {}

  // The tree.
  View* superview() const { return superview_; }
  const std::vector<ViewPtr>& subviews() const { return subviews_; }
  void addSubview(const ViewPtr& view);
  // An index past the end appends.
  void insertSubview(const ViewPtr& view, std::size_t index);
  void insertSubviewBelow(const ViewPtr& view, const View* sibling);
  void insertSubviewAbove(const ViewPtr& view, const View* sibling);
  void removeFromSuperview();
  void bringSubviewToFront(const View* view);
  void sendSubviewToBack(const View* view);
  bool isDescendantOf(const View* view) const;
  // Depth first, the view itself included.
  View* viewWithTag(long tag);
  Window* window() const;
  ViewPtr sharedFromThis() { return shared_from_this(); }

  // Coordinates.
  AffineTransform transformToSuperview() const;
  // Maps from this view's coordinates to the window's (or the root's, when not in a window).
  AffineTransform transformToRoot() const;
  Point convertPointToView(Point p, const View* view) const;    // nullptr: the root
  Point convertPointFromView(Point p, const View* view) const;  // nullptr: the root
  Rect convertRectToView(Rect r, const View* view) const;

  // Hit testing in the view's own coordinates: the deepest visible, interactive view under
  // the point, looking through transforms.
  virtual View* hitTest(Point p);
  virtual bool pointInside(Point p) const;

  // Layout.
  void setNeedsLayout() { needsLayout_ = true; }
  bool needsLayout() const { return needsLayout_; }
  void layoutIfNeeded();
  virtual void layoutSubviews() {}
  virtual Size sizeThatFits(Size /*size*/) const { return bounds_.size; }
  void sizeToFit();

  // Drawing hooks, in the view's own coordinates, with the drawn (animated) bounds: content
  // is drawn over the background and under the subviews; the overlay over the subviews.
  virtual void drawContent(cairo_t* /*cr*/, Rect /*bounds*/) {}
  virtual void drawOverlay(cairo_t* /*cr*/, Rect /*bounds*/) {}
  // Pixels the view supplies for its content, fitted into its bounds by its content mode.
  virtual std::optional<PixelBuffer> contentPixels() { return std::nullopt; }

  // Touches delivered by the window.
  virtual void touchesBegan(const std::vector<const Touch*>& touches);
  virtual void touchesMoved(const std::vector<const Touch*>& touches);
  virtual void touchesEnded(const std::vector<const Touch*>& touches);
  virtual void touchesCancelled(const std::vector<const Touch*>& touches);

  void addGestureRecognizer(const std::shared_ptr<GestureRecognizer>& recognizer);
  void removeGestureRecognizer(const GestureRecognizer* recognizer);
  const std::vector<std::shared_ptr<GestureRecognizer>>& gestureRecognizers() const {
    return gestures_;
  }

  // Layout constraints that came with the view (only their constants are used).
  void addConstraint(std::shared_ptr<LayoutConstraint> c) { constraints_.push_back(std::move(c)); }
  const std::vector<std::shared_ptr<LayoutConstraint>>& constraints() const { return constraints_; }

  // The controller whose root view this is (told of layout passes).
  ViewController* owningController() const { return controller_; }
  void setOwningController(ViewController* c) { controller_ = c; }

  // Animation. Inside `animations`, assignments change the model values at once; the drawn
  // values move from what is drawn now to the new values over `duration` after `delay`.
  // `completion(finished)` runs on the main run loop when the time is up; `finished` is false
  // when every property it moved was taken over before the end.
  static void animate(double duration, double delay, AnimationCurve curve,
                      const std::function<void()>& animations,
                      std::function<void(bool)> completion = {});
  static void animate(double duration, const std::function<void()>& animations,
                      std::function<void(bool)> completion = {});
  // Runs `changes` without animating, even inside an animation block.
  static void performWithoutAnimation(const std::function<void()>& changes);
  static bool areAnimationsEnabled();

  // What is drawn now (the model value when nothing animates).
  Point presentationCenter() const;
  Rect presentationBounds() const;
  AffineTransform presentationTransform() const;
  double presentationAlpha() const;
  std::optional<Color> presentationBackgroundColor() const;
  Rect presentationFrame() const;
  bool isAnimating(AnimatableProperty property) const;
  bool hasAnimations() const { return !animations_.empty(); }
  // Whether an animation block is still running on a view shown in a window: its drawn values
  // change with time alone.
  static bool animationsInFlight();
  // Drops the running animations (their completions get finished = false).
  void removeAllAnimations();

 protected:
  // Called when the bounds size changed; resizes the subviews by their masks.
  virtual void boundsSizeChanged(Size oldSize);

 private:
  friend class Window;
  friend struct AnimationGroup;
  using AnimValue = std::variant<Point, Rect, AffineTransform, double, Color>;
  struct PropertyAnimation;
  void willChange(AnimatableProperty property, AnimValue drawnNow);
  void finishAnimations(const AnimationGroup* group);
  const PropertyAnimation* animationFor(AnimatableProperty property) const;
  double progressOf(const PropertyAnimation& animation) const;
  void resizeWithOldSuperviewSize(Size oldSize, Size newSize);
  void detachSubview(const View* view);

  Point center_;
  Rect bounds_;
  AffineTransform transform_;
  double alpha_ = 1.0;
  bool hidden_ = false;
  long tag_ = 0;
  std::optional<Color> backgroundColor_;
  bool userInteractionEnabled_ = true;
  ContentMode contentMode_ = ContentMode::ScaleToFill;
  Layer layer_;
  unsigned autoresizingMask_ = AutoresizingNone;
  bool autoresizesSubviews_ = true;
  bool needsLayout_ = true;
  View* superview_ = nullptr;
  std::vector<ViewPtr> subviews_;
  std::vector<std::shared_ptr<GestureRecognizer>> gestures_;
  ViewController* controller_ = nullptr;
  std::vector<std::shared_ptr<LayoutConstraint>> constraints_;
  std::vector<std::shared_ptr<PropertyAnimation>> animations_;
};

// The curve's eased progress for a linear progress t in [0, 1].
double applyAnimationCurve(AnimationCurve curve, double t);

}  // namespace platform
