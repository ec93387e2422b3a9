/*
 * Declares the label, control, button, image view, slider and busy indicator views. Control
 * carries the highlighted, selected and enabled flags combined into a state mask, a list of
 * event-keyed actions and protected tracking hooks that touch handling calls. Button and Slider
 * keep per-state maps keyed by that mask and resolve them with fallbacks in their accessors.
 * Drawing happens through drawContent or drawOverlay, and each class exposes a layout-properties
 * table.
 */
#pragma once
// Label, button, image view, slider and busy indicator.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/image/image.h"
#include "platform/ui/view.h"

namespace platform {

class Label : public View {
 public:
  explicit Label(Rect frame = {});
  std::string typeName() const override { return "Label"; }
  const LayoutProperties& layoutProperties() const override;
  const std::string& text() const { return text_; }
  void setText(std::string text) { text_ = std::move(text); }
  const Font& font() const { return font_; }
  void setFont(Font font) { font_ = std::move(font); }
  Color textColor() const { return textColor_; }
  void setTextColor(Color c) { textColor_ = c; }
  // A thin outline around the letters, so text over a picture reads on bright and dark alike.
  const std::optional<Color>& textOutline() const { return outline_; }
  void setTextOutline(std::optional<Color> c) { outline_ = c; }
  TextAlignment textAlignment() const { return alignment_; }
  void setTextAlignment(TextAlignment a) { alignment_ = a; }
  // 0: as many lines as fit.
  int numberOfLines() const { return lines_; }
  // Negative counts are stored as 0.
  void setNumberOfLines(int n) { lines_ = n < 0 ? 0 : n; }
  void drawContent(cairo_t* cr, Rect bounds) override;
  Size sizeThatFits(Size size) const override;

 private:
  std::string text_;
  Font font_ = Font::systemFont(17);
  Color textColor_ = Color::black();
  std::optional<Color> outline_;
  TextAlignment alignment_ = TextAlignment::Left;
  // One line unless set otherwise.
  int lines_ = 1;
};

// A control: highlighted/selected/enabled states and target-action by event.
class Control : public View {
 public:
  using Action = std::function<void(View* sender)>;
  explicit Control(Rect frame = {}) : View(frame) {}
  std::string typeName() const override { return "Control"; }
  const LayoutProperties& layoutProperties() const override;

  bool isSelected() const { return selected_; }
  virtual void setSelected(bool s) { selected_ = s; }
  bool isHighlighted() const { return highlighted_; }
  // Virtual so subclasses can react; Control's touch handling changes highlight through it.
  virtual void setHighlighted(bool h) { highlighted_ = h; }
  bool isEnabled() const { return enabled_; }
  // Disabling does not stop a touch already being tracked; it only blocks new ones from starting.
  void setEnabled(bool e) { enabled_ = e; }
  bool isTracking() const { return tracking_; }
  // The combination of state bits in force now.
  unsigned state() const;

  void addTarget(ControlEvent event, Action action);
  // Clearing from inside an action does not stop the actions already copied for that dispatch.
  void removeAllTargets() { targets_.clear(); }
  // Calls the actions registered for `event` with this control as the sender.
  void sendActions(ControlEvent event);
  bool hasTargets(ControlEvent event) const;

  View* hitTest(Point p) override;
  void touchesBegan(const std::vector<const Touch*>& touches) override;
  void touchesMoved(const std::vector<const Touch*>& touches) override;
  void touchesEnded(const std::vector<const Touch*>& touches) override;
  void touchesCancelled(const std::vector<const Touch*>& touches) override;

 protected:
  // Tracking hooks for subclasses (points in the control's coordinates).
  virtual bool beginTracking(Point) { return true; }
  virtual bool continueTracking(Point) { return true; }
  virtual void endTracking(Point) {}
  bool touchInside(Point p) const;

 private:
  // Kept in registration order; duplicates are allowed and each runs.
  std::vector<std::pair<ControlEvent, Action>> targets_;
  bool selected_ = false;
  bool highlighted_ = false;
  bool enabled_ = true;
  // True only between an accepted beginTracking and the end or cancel of that touch.
  bool tracking_ = false;
};

class Button : public Control {
 public:
  explicit Button(Rect frame = {});
  std::string typeName() const override { return "Button"; }
  const LayoutProperties& layoutProperties() const override;

  void setTitle(const std::string& title, unsigned state = ControlStateNormal);
  void setTitleColor(Color color, unsigned state = ControlStateNormal);
  void setImage(ImagePtr image, unsigned state = ControlStateNormal);
  void setBackgroundImage(ImagePtr image, unsigned state = ControlStateNormal);
  // The value for a state, falling back to the normal state's as buttons do.
  std::string titleForState(unsigned state) const;
  Color titleColorForState(unsigned state) const;
  ImagePtr imageForState(unsigned state) const;
  ImagePtr backgroundImageForState(unsigned state) const;
  std::string currentTitle() const { return titleForState(state()); }
  ImagePtr currentImage() const { return imageForState(state()); }
  ImagePtr currentBackgroundImage() const { return backgroundImageForState(state()); }
  // The title's label: its font is the button's title font (not a subview).
  Label* titleLabel() { return titleLabel_.get(); }
  const Label* titleLabel() const { return titleLabel_.get(); }
  // Highlighted look: draw darker while pressed when no highlighted image is set.
  bool adjustsImageWhenHighlighted() const { return adjustsWhenHighlighted_; }
  void setAdjustsImageWhenHighlighted(bool a) { adjustsWhenHighlighted_ = a; }

  void drawContent(cairo_t* cr, Rect bounds) override;

 private:
  template <typename T>
  static const T* lookup(const std::map<unsigned, T>& table, unsigned state);
  // Each map is keyed by a full state mask, not a single bit.
  std::map<unsigned, std::string> titles_;
  std::map<unsigned, Color> titleColors_;
  std::map<unsigned, ImagePtr> images_;
  std::map<unsigned, ImagePtr> backgroundImages_;
  std::shared_ptr<Label> titleLabel_;
  // When true, a pressed button without a highlighted image dims its images and title.
  bool adjustsWhenHighlighted_ = true;
};

class ImageView : public View {
 public:
  explicit ImageView(Rect frame = {});
  // The frame is set to the image's point size at the origin when the image is non-null.
  explicit ImageView(ImagePtr image);  // sized to the image
  std::string typeName() const override { return "ImageView"; }
  const LayoutProperties& layoutProperties() const override;
  const ImagePtr& image() const { return image_; }
  // The frame is not resized here, unlike the image constructor.
  void setImage(ImagePtr image) { image_ = std::move(image); }
  const ImagePtr& highlightedImage() const { return highlightedImage_; }
  void setHighlightedImage(ImagePtr image) { highlightedImage_ = std::move(image); }
  bool isHighlighted() const { return highlighted_; }
  void setHighlighted(bool h) { highlighted_ = h; }
  void drawContent(cairo_t* cr, Rect bounds) override;
  Size sizeThatFits(Size size) const override;

 private:
  ImagePtr image_;
  ImagePtr highlightedImage_;
  bool highlighted_ = false;
};

// A horizontal slider; a vertical one is a horizontal one turned by its transform.
class Slider : public Control {
 public:
  explicit Slider(Rect frame = {});
  std::string typeName() const override { return "Slider"; }
  const LayoutProperties& layoutProperties() const override;
  float value() const { return value_; }
  // Clamped to the range; no value-changed event (as for a set from code).
  void setValue(float value, bool animated = false);
  float minimumValue() const { return min_; }
  void setMinimumValue(float v);
  float maximumValue() const { return max_; }
  void setMaximumValue(float v);
  bool isContinuous() const { return continuous_; }
  // When false, a drag reports at most one value change, at its end.
  void setContinuous(bool c) { continuous_ = c; }

  void setThumbImage(ImagePtr image, unsigned state = ControlStateNormal);
  ImagePtr thumbImageForState(unsigned state) const;
  ImagePtr currentThumbImage() const { return thumbImageForState(state()); }
  void setMinimumTrackImage(ImagePtr image, unsigned state = ControlStateNormal);
  void setMaximumTrackImage(ImagePtr image, unsigned state = ControlStateNormal);
  ImagePtr minimumTrackImageForState(unsigned state) const;
  ImagePtr maximumTrackImageForState(unsigned state) const;
  std::optional<Color> minimumTrackTintColor() const { return minTint_; }
  void setMinimumTrackTintColor(std::optional<Color> c) { minTint_ = c; }
  std::optional<Color> maximumTrackTintColor() const { return maxTint_; }
  void setMaximumTrackTintColor(std::optional<Color> c) { maxTint_ = c; }
  std::optional<Color> thumbTintColor() const { return thumbTint_; }
  void setThumbTintColor(std::optional<Color> c) { thumbTint_ = c; }

  // Geometry in the slider's own coordinates.
  Size thumbSize() const;
  Rect trackRect() const;
  Rect thumbRect() const;

  void drawOverlay(cairo_t* cr, Rect bounds) override;

 protected:
  bool beginTracking(Point p) override;
  bool continueTracking(Point p) override;
  void endTracking(Point p) override;

 private:
  float valueForX(double x) const;
  float value_ = 0;
  float min_ = 0;
  float max_ = 1;
  bool continuous_ = true;
  // Horizontal distance from the thumb's center to where the drag began, kept for the whole drag.
  double grabOffset_ = 0;
  // The value when the drag began, compared at the end to decide whether a non-continuous slider
  // reports a change.
  float trackingStartValue_ = 0;
  // Entries may hold null images; the lookup skips those.
  std::map<unsigned, ImagePtr> thumbs_;
  std::map<unsigned, ImagePtr> minTracks_;
  std::map<unsigned, ImagePtr> maxTracks_;
  // A tint left empty draws nothing for that part of the track when no image is set.
  std::optional<Color> minTint_ = Color::rgba(0, 0.478, 1);
  std::optional<Color> maxTint_ = Color::gray(0.72);
  std::optional<Color> thumbTint_;
};

// A spinning busy indicator, hidden while stopped when asked to.
class BusyIndicator : public View {
 public:
  explicit BusyIndicator(Rect frame = {});
  std::string typeName() const override { return "BusyIndicator"; }
  const LayoutProperties& layoutProperties() const override;
  void startAnimating();
  void stopAnimating();
  bool isAnimating() const { return animating_; }
  bool hidesWhenStopped() const { return hidesWhenStopped_; }
  void setHidesWhenStopped(bool h);
  Color color() const { return color_; }
  void setColor(Color c) { color_ = c; }
  void drawContent(cairo_t* cr, Rect bounds) override;

 private:
  bool animating_ = false;
  bool hidesWhenStopped_ = true;
  Color color_ = Color::white();
  // The clock() reading when animation last started from stopped.
  double startedAt_ = 0;
};

}  // namespace platform
