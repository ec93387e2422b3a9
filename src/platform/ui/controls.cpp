/*
 * Implements a set of cairo-drawn views: a text label, a pressable control base with target-action
 * dispatch, a button whose title and images vary by state bits, an image view, a horizontal slider
 * and a spinning busy indicator. Touch handling lives in Control. touchesBegan asks the subclass's
 * beginTracking whether to track, later moves update the highlight and call continueTracking, and
 * the end or cancel clears tracking and sends the matching event to the registered actions. Slider
 * plugs into those hooks to turn finger positions into values. Each class also builds a static
 * table, extending its parent's, of readers that apply properties from a layout element.
 */
#include "platform/ui/controls.h"

#include <algorithm>
#include <cmath>

#include "platform/base/clock.h"
#include "platform/ui/layout_properties.h"
#include "platform/ui/render.h"

namespace platform {

// ---- Label --------------------------------------------------------------------------------

Label::Label(Rect frame) : View(frame) {
  // Labels only display, so touches are not delivered to them.
  setUserInteractionEnabled(false);
}

void Label::drawContent(cairo_t* cr, Rect bounds) {
  drawText(cr, text_, font_, textColor_, bounds, alignment_, lines_, true, outline_);
}

// The proposed size is ignored; the result depends only on the text, font and line limit.
Size Label::sizeThatFits(Size) const {
  return measureText(text_, font_, -1, lines_);
}

// ---- Control ------------------------------------------------------------------------------

unsigned Control::state() const {
  // Each flag adds its own bit, so several states can be in force together, for example
  // highlighted and selected while pressed.
  unsigned s = ControlStateNormal;
  if (highlighted_) s |= ControlStateHighlighted;
  if (!enabled_) s |= ControlStateDisabled;
  if (selected_) s |= ControlStateSelected;
  return s;
}

void Control::addTarget(ControlEvent event, Action action) {
  // Empty actions are dropped. The same event may be registered more than once, and every entry
  // runs in registration order.
  if (action) targets_.emplace_back(event, std::move(action));
}

bool Control::hasTargets(ControlEvent event) const {
  return std::any_of(targets_.begin(), targets_.end(),
                     [&](const auto& t) { return t.first == event; });
}

void Control::sendActions(ControlEvent event) {
  // An action may drop this control from the tree; keep it alive until all have run.
  std::shared_ptr<View> keep = weak_from_this().lock();
  // Iterates a copy, so an action that adds or removes targets cannot invalidate the loop; a
  // removeAllTargets inside an action still lets the rest of this dispatch run.
  auto targets = targets_;
  for (auto& [e, action] : targets)
    if (e == event) action(this);
}

View* Control::hitTest(Point p) {
  return View::hitTest(p);
}

bool Control::touchInside(Point p) const {
  // A negative inset grows the rect by 30 on each side. For a 100x40 control, a finger at x = -20
  // still counts as inside.
  return rectInset(bounds(), -30, -30).contains(p);
}

void Control::touchesBegan(const std::vector<const Touch*>& touches) {
  // Only the first touch is followed, and a disabled control ignores the touch entirely.
  if (!enabled_ || touches.empty()) return;
  const Point p = touches.front()->locationInView(this);
  // The subclass may refuse, as Slider does for touches off its thumb; no highlight or TouchDown
  // is sent then.
  tracking_ = beginTracking(p);
  if (!tracking_) return;
  setHighlighted(true);
  sendActions(ControlEvent::TouchDown);
}

void Control::touchesMoved(const std::vector<const Touch*>& touches) {
  if (!tracking_ || touches.empty()) return;
  const Point p = touches.front()->locationInView(this);
  // The highlight follows the finger in and out of the enlarged touch area while tracking
  // continues either way.
  setHighlighted(touchInside(p));
  continueTracking(p);
}

void Control::touchesEnded(const std::vector<const Touch*>& touches) {
  if (!tracking_ || touches.empty()) return;
  const Point p = touches.front()->locationInView(this);
  // Tracking is cleared before the hooks and actions run, so an action sees the control as no
  // longer tracking.
  tracking_ = false;
  endTracking(p);
  setHighlighted(false);
  sendActions(touchInside(p) ? ControlEvent::TouchUpInside : ControlEvent::TouchUpOutside);
}

void Control::touchesCancelled(const std::vector<const Touch*>&) {
  // No endTracking call is made here, so a slider keeps the value reached while dragging, and a
  // non-continuous one sends no ValueChanged.
  if (!tracking_) return;
  tracking_ = false;
  setHighlighted(false);
  sendActions(ControlEvent::TouchCancel);
}

// ---- Button -------------------------------------------------------------------------------

Button::Button(Rect frame) : Control(frame), titleLabel_(std::make_shared<Label>()) {
  // The label is used only as a holder for the title's font and alignment; drawContent draws the
  // title itself.
  titleLabel_->setFont(Font::systemFont(15));
  titleLabel_->setTextAlignment(TextAlignment::Center);
}

template <typename T>
const T* Button::lookup(const std::map<unsigned, T>& table, unsigned state) {
  // Entries are keyed by the full state mask, so an exact match for a combination such as
  // highlighted plus selected wins first.
  if (auto it = table.find(state); it != table.end()) return &it->second;
  // Prefer the selected or highlighted entry alone, then normal.
  for (unsigned bit : {unsigned(ControlStateHighlighted), unsigned(ControlStateSelected),
                       unsigned(ControlStateDisabled)}) {
    // Single-bit entries are tried in the order highlighted, selected, disabled. For state
    // highlighted|selected with entries only for selected and normal, the selected entry is
    // returned.
    if (state & bit)
      if (auto it = table.find(bit); it != table.end()) return &it->second;
  }
  if (auto it = table.find(ControlStateNormal); it != table.end()) return &it->second;
  return nullptr;
}

void Button::setTitle(const std::string& title, unsigned state) {
  // An empty string is stored too, so it overrides the fallback to the normal title for that
  // state.
  titles_[state] = title;
}
void Button::setTitleColor(Color color, unsigned state) {
  titleColors_[state] = color;
}
void Button::setImage(ImagePtr image, unsigned state) {
  if (image) {
    images_[state] = std::move(image);
  } else {
    // A null image removes the entry, so lookup falls back to another state instead of returning
    // null.
    images_.erase(state);
  }
}
void Button::setBackgroundImage(ImagePtr image, unsigned state) {
  if (image) {
    backgroundImages_[state] = std::move(image);
  } else {
    backgroundImages_.erase(state);
  }
}

std::string Button::titleForState(unsigned state) const {
  auto* t = lookup(titles_, state);
  return t ? *t : std::string();
}
Color Button::titleColorForState(unsigned state) const {
  auto* c = lookup(titleColors_, state);
  // White is used when no title color has been set for any state lookup reaches.
  return c ? *c : Color::white();
}
ImagePtr Button::imageForState(unsigned state) const {
  auto* i = lookup(images_, state);
  return i ? *i : nullptr;
}
ImagePtr Button::backgroundImageForState(unsigned state) const {
  auto* i = lookup(backgroundImages_, state);
  return i ? *i : nullptr;
}

void Button::drawContent(cairo_t* cr, Rect bounds) {
  const unsigned s = state();
  // Dimming only happens when no highlighted image or background image was supplied to show the
  // press instead.
  const bool dim = isHighlighted() && adjustsWhenHighlighted_ &&
                   !images_.count(ControlStateHighlighted) &&
                   !backgroundImages_.count(ControlStateHighlighted);
  // Dimmed images draw at 0.55 alpha, disabled ones at 0.5, otherwise fully opaque.
  const double imageAlpha = dim ? 0.55 : (isEnabled() ? 1.0 : 0.5);
  // The background is stretched over the whole bounds.
  if (auto bg = backgroundImageForState(s)) drawImageInRect(cr, bg, bounds, imageAlpha);
  const std::string title = titleForState(s);
  const Font& font = titleLabel_->font();
  Size textSize = measureText(title, font);
  // The title width is capped to the bounds so the image gets what room is left.
  textSize.width = std::min(textSize.width, bounds.width());
  Size imageSize;
  ImagePtr image = imageForState(s);
  if (image) {
    imageSize = imagePointSize(*image);
    const double room = std::max(0.0, bounds.width() - textSize.width);
    // The image is only ever shrunk to fit the space beside the title and the height. Bounds
    // 100x40, title 60 wide and a 50x50 image give room 40 and fit min(1, 0.8, 0.8) = 0.8, so the
    // image draws at 40x40. The 1e-9 floors avoid dividing by a zero-sized image.
    const double fit = std::min({1.0, room / std::max(1e-9, imageSize.width),
                                 bounds.height() / std::max(1e-9, imageSize.height)});
    imageSize = {imageSize.width * fit, imageSize.height * fit};
  }
  const double total = imageSize.width + textSize.width;
  // Image and title are centered together as one group; in the example above the total is 100, so
  // drawing starts at the left edge.
  double x = bounds.midX() - total / 2;
  if (image) {
    drawImageInRect(
        cr, image,
        Rect::make(x, bounds.midY() - imageSize.height / 2, imageSize.width, imageSize.height),
        imageAlpha);
    x += imageSize.width;
  }
  if (!title.empty()) {
    Color color = titleColorForState(s);
    // The title color dims by the same 0.55 factor as the images.
    if (dim) color = color.withAlpha(color.alpha * 0.55);
    drawText(cr, title, font, color, Rect::make(x, bounds.minY(), textSize.width, bounds.height()),
             TextAlignment::Center, 1, true);
  }
}

// ---- ImageView ----------------------------------------------------------------------------

ImageView::ImageView(Rect frame) : View(frame) {
  setUserInteractionEnabled(false);
}

ImageView::ImageView(ImagePtr image) : View(), image_(std::move(image)) {
  setUserInteractionEnabled(false);
  // Without an image the frame stays as View() left it.
  if (image_) {
    const Size s = imagePointSize(*image_);
    setFrame(Rect::make(0, 0, s.width, s.height));
  }
}

void ImageView::drawContent(cairo_t* cr, Rect bounds) {
  // The highlighted image is shown only while highlighted and only if one is set; otherwise the
  // normal image is drawn.
  const ImagePtr& img = highlighted_ && highlightedImage_ ? highlightedImage_ : image_;
  if (!img) return;
  const Rect r = contentRect(contentMode(), imagePointSize(*img), bounds);
  drawImageInRect(cr, img, r);
}

Size ImageView::sizeThatFits(Size) const {
  // Only the normal image decides the fitting size, not the highlighted one.
  return image_ ? imagePointSize(*image_) : Size{};
}

// ---- Slider -------------------------------------------------------------------------------

Slider::Slider(Rect frame) : Control(frame) {}

void Slider::setValue(float value, bool) {
  // NaN is ignored, keeping the previous value.
  if (std::isnan(value)) return;
  // The upper bound is max(min_, max_) so std::clamp always gets lo <= hi. No ValueChanged is sent
  // from here.
  value_ = std::clamp(value, min_, std::max(min_, max_));
}

void Slider::setMinimumValue(float v) {
  // Raising the minimum above the maximum drags the maximum along, and the value is clamped again.
  // With 0..1 and value 0.5, setMinimumValue(2) gives 2..2 and value 2.
  min_ = v;
  if (max_ < min_) max_ = min_;
  setValue(value_);
}

void Slider::setMaximumValue(float v) {
  max_ = v;
  if (min_ > max_) min_ = max_;
  setValue(value_);
}

void Slider::setThumbImage(ImagePtr image, unsigned state) {
  thumbs_[state] = std::move(image);
}
ImagePtr Slider::thumbImageForState(unsigned state) const {
  // A state entry holding null is skipped, because setThumbImage stores null images instead of
  // erasing them. Unlike Button, only the exact state and the normal state are tried.
  if (auto it = thumbs_.find(state); it != thumbs_.end() && it->second) return it->second;
  if (auto it = thumbs_.find(ControlStateNormal); it != thumbs_.end()) return it->second;
  return nullptr;
}
void Slider::setMinimumTrackImage(ImagePtr image, unsigned state) {
  minTracks_[state] = std::move(image);
}
void Slider::setMaximumTrackImage(ImagePtr image, unsigned state) {
  maxTracks_[state] = std::move(image);
}
ImagePtr Slider::minimumTrackImageForState(unsigned state) const {
  if (auto it = minTracks_.find(state); it != minTracks_.end() && it->second) return it->second;
  if (auto it = minTracks_.find(ControlStateNormal); it != minTracks_.end()) return it->second;
  return nullptr;
}
ImagePtr Slider::maximumTrackImageForState(unsigned state) const {
  if (auto it = maxTracks_.find(state); it != maxTracks_.end() && it->second) return it->second;
  if (auto it = maxTracks_.find(ControlStateNormal); it != maxTracks_.end()) return it->second;
  return nullptr;
}

Size Slider::thumbSize() const {
  if (auto img = currentThumbImage()) return imagePointSize(*img);
  // Without a thumb image the drawn circle is 28 by 28.
  return {28, 28};
}

Rect Slider::trackRect() const {
  const Rect b = bounds();
  double h = 2;
  // The track's height comes from the minimum-track image only, 2 when there is none.
  if (auto img = minimumTrackImageForState(state())) h = imagePointSize(*img).height;
  return Rect::make(b.minX(), b.midY() - h / 2, b.width(), h);
}

Rect Slider::thumbRect() const {
  const Rect b = bounds();
  const Size t = thumbSize();
  // A zero-width range puts the thumb at the start and avoids dividing by zero.
  const double span = max_ > min_ ? (value_ - min_) / double(max_ - min_) : 0;
  // The thumb travels over the width less its own width so it stays inside the bounds. Bounds 200
  // wide, thumb 28, range 0..10 and value 5 give x = 0.5 * 172 = 86.
  const double x = b.minX() + span * std::max(0.0, b.width() - t.width);
  return Rect::make(x, b.midY() - t.height / 2, t.width, t.height);
}

float Slider::valueForX(double thumbMidX) const {
  const Rect b = bounds();
  const double w = thumbSize().width;
  const double usable = std::max(1e-9, b.width() - w);
  // Inverts thumbRect. With the same numbers, a thumb center at 100 gives (100 - 14) / 172 = 0.5,
  // so the value is 5. Positions past the ends clamp to the range limits.
  const double f = std::clamp((thumbMidX - b.minX() - w / 2) / usable, 0.0, 1.0);
  return static_cast<float>(min_ + f * (max_ - min_));
}

bool Slider::beginTracking(Point p) {
  // Only touches within 12 of the thumb start a drag; a tap elsewhere on the track does not move
  // the value.
  const Rect t = rectInset(thumbRect(), -12, -12);
  if (!t.contains(p)) return false;
  // Remembers where on the thumb the finger landed so the thumb does not jump to center under it.
  grabOffset_ = p.x - thumbRect().midX();
  trackingStartValue_ = value_;
  return true;
}

bool Slider::continueTracking(Point p) {
  // The result is already within the range, so value_ is assigned directly without setValue.
  const float v = valueForX(p.x - grabOffset_);
  if (v != value_) {
    value_ = v;
    if (continuous_) sendActions(ControlEvent::ValueChanged);
  }
  return true;
}

void Slider::endTracking(Point p) {
  // The final position is applied before deciding whether a non-continuous slider reports one
  // change for the whole drag.
  continueTracking(p);
  if (!continuous_ && value_ != trackingStartValue_) sendActions(ControlEvent::ValueChanged);
}

void Slider::drawOverlay(cairo_t* cr, Rect) {
  const unsigned s = state();
  const Rect track = trackRect();
  const Rect thumb = thumbRect();
  // The track is split at the thumb's center: the minimum side on the left, the maximum side on
  // the right.
  const double split = thumb.midX();
  const ImagePtr minImage = minimumTrackImageForState(s);
  const ImagePtr maxImage = maximumTrackImageForState(s);
  if (minImage) {
    drawImageInRect(cr, minImage,
                    Rect::make(track.minX(), track.minY(), split - track.minX(), track.height()));
  } else if (minTint_ && minTint_->alpha > 0) {
    roundedRectPath(cr,
                    Rect::make(track.minX(), track.minY(), split - track.minX(), track.height()),
                    track.height() / 2);
    setSourceColor(cr, *minTint_);
    cairo_fill(cr);
  }
  if (maxImage) {
    drawImageInRect(cr, maxImage,
                    Rect::make(split, track.minY(), track.maxX() - split, track.height()));
  } else if (maxTint_ && maxTint_->alpha > 0) {
    roundedRectPath(cr, Rect::make(split, track.minY(), track.maxX() - split, track.height()),
                    track.height() / 2);
    setSourceColor(cr, *maxTint_);
    cairo_fill(cr);
  }
  if (auto img = currentThumbImage()) {
    drawImageInRect(cr, img, thumb);
  } else {
    // The radius is shrunk by 0.5 so the 0.5-wide outline stroke stays within the thumb rect.
    cairo_arc(cr, thumb.midX(), thumb.midY(), thumb.width() / 2 - 0.5, 0, 2 * M_PI);
    // The fill path is kept so the same circle is then outlined.
    setSourceColor(cr, thumbTint_.value_or(Color::white()));
    cairo_fill_preserve(cr);
    setSourceColor(cr, Color::black(0.25));
    cairo_set_line_width(cr, 0.5);
    cairo_stroke(cr);
  }
}

// ---- BusyIndicator ------------------------------------------------------------------------

BusyIndicator::BusyIndicator(Rect frame) : View(frame) {
  setUserInteractionEnabled(false);
  // Starts hidden because it starts stopped and hidesWhenStopped defaults to true.
  setHidden(true);
}

void BusyIndicator::startAnimating() {
  // Calling it again while running keeps the original start time, so the spin phase does not
  // reset.
  if (!animating_) startedAt_ = clock().now();
  animating_ = true;
  setHidden(false);
}

void BusyIndicator::stopAnimating() {
  animating_ = false;
  if (hidesWhenStopped_) setHidden(true);
}

void BusyIndicator::setHidesWhenStopped(bool h) {
  hidesWhenStopped_ = h;
  // While running the indicator stays visible; the new setting takes effect at the next stop.
  if (!animating_) setHidden(h);
}

void BusyIndicator::drawContent(cairo_t* cr, Rect b) {
  const int spokes = 12;
  // The lead spoke advances by 12 steps for each unit of clock().now() elapsed; a stopped
  // indicator always draws step 0.
  const int step = animating_ ? static_cast<int>(std::floor((clock().now() - startedAt_) * 12)) : 0;
  const double r = std::min(b.width(), b.height()) / 2;
  cairo_save(cr);
  cairo_translate(cr, b.midX(), b.midY());
  cairo_set_line_width(cr, std::max(1.0, r * 0.18));
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  for (int i = 0; i < spokes; ++i) {
    const double angle = 2 * M_PI * i / spokes;
    // Counts how many steps ago spoke i led, kept non-negative since step - i can be negative. At
    // step 0, spoke 3 has age (-3 % 12 + 12) % 12 = 9 and alpha 1 - 0.63 = 0.37; the lead spoke
    // draws at full alpha and the oldest at 0.23.
    const int age = ((step - i) % spokes + spokes) % spokes;
    setSourceColor(cr, color_, 1.0 - 0.07 * age);
    // Spokes run from half the radius to 95% of it, so the ends and their round caps stay inside
    // the bounds.
    cairo_move_to(cr, std::cos(angle) * r * 0.5, std::sin(angle) * r * 0.5);
    cairo_line_to(cr, std::cos(angle) * r * 0.95, std::sin(angle) * r * 0.95);
    cairo_stroke(cr);
  }
  cairo_restore(cr);
}

// ---- Layout properties --------------------------------------------------------------------

const LayoutProperties& Label::layoutProperties() const {
  // Built on first use and shared by all labels; readers run after the View table's.
  static const auto& table =
      LayoutPropertiesOf<Label>::extending(View::layoutProperties())
          .read([](Label& label, LayoutElement& e) {
            std::string t, align;
            std::optional<Color> textColor, outline;
            // The line count starts from the current value, while the text starts empty and is set
            // unconditionally.
            double lines = label.numberOfLines();
            if (!e.text("text", t) || !e.text("textAlignment", align) ||
                !e.color("textColor", textColor) || !e.color("textOutline", outline) ||
                !e.number("lines", lines))
              return false;
            label.setText(t);
            if (textColor) label.setTextColor(*textColor);
            if (outline) label.setTextOutline(outline);
            // The number is truncated to int, and setNumberOfLines turns negatives into 0.
            label.setNumberOfLines(static_cast<int>(lines));
            // An empty alignment keeps the current one; an unrecognized name fails the whole read.
            if (align.empty()) return true;
            if (align == "left") {
              label.setTextAlignment(TextAlignment::Left);
            } else if (align == "center") {
              label.setTextAlignment(TextAlignment::Center);
            } else if (align == "right") {
              label.setTextAlignment(TextAlignment::Right);
            } else {
              return e.fail("unknown text alignment \"" + align + "\"");
            }
            return true;
          })
          .read([](Label& label, LayoutElement& e) {
            std::optional<Font> f;
            // The current font is passed as the base the element's font is read against.
            if (!e.font("font", label.font(), f)) return false;
            if (f) label.setFont(*f);
            return true;
          });
  return table;
}

const LayoutProperties& Control::layoutProperties() const {
  static const auto& table =
      LayoutPropertiesOf<Control>::extending(View::layoutProperties())
          .read([](Control& control, LayoutElement& e) {
            // These flags are applied unconditionally, so starting values of false, true and false
            // are what a layout without these keys leaves.
            bool selected = false, enabled = true, highlighted = false;
            if (!e.boolean("selected", selected) || !e.boolean("enabled", enabled) ||
                !e.boolean("highlighted", highlighted))
              return false;
            control.setSelected(selected);
            control.setEnabled(enabled);
            control.setHighlighted(highlighted);
            return true;
          })
          // Actions are bound once the control is otherwise complete.
          .readLast([](Control& control, LayoutElement& e) { return e.bindActions(control); });
  return table;
}

const LayoutProperties& Button::layoutProperties() const {
  static const auto& table =
      LayoutPropertiesOf<Button>::extending(Control::layoutProperties())
          .read([](Button& button, LayoutElement& e) {
            // The chain stops at the first key that fails, leaving later keys unread.
            return e.perStateText(
                       "title", "a title is not a text",
                       [&](const std::string& t, unsigned s) { button.setTitle(t, s); }) &&
                   e.perStateColor("titleColor", [&](const Color& c,
                                                     unsigned s) { button.setTitleColor(c, s); }) &&
                   e.perStateImage(
                       "image",
                       [&](ImagePtr i, unsigned s) { button.setImage(std::move(i), s); }) &&
                   e.perStateImage("backgroundImage", [&](ImagePtr i, unsigned s) {
                     button.setBackgroundImage(std::move(i), s);
                   });
          })
          .read([](Button& button, LayoutElement& e) {
            std::optional<Font> f;
            if (!e.font("font", button.titleLabel()->font(), f)) return false;
            if (f) button.titleLabel()->setFont(*f);
            return true;
          });
  return table;
}

const LayoutProperties& Slider::layoutProperties() const {
  static const auto& table =
      LayoutPropertiesOf<Slider>::extending(Control::layoutProperties())
          .read([](Slider& slider, LayoutElement& e) {
            // Range and value start from the slider's current values.
            double min = slider.minimumValue(), max = slider.maximumValue(), value = slider.value();
            bool continuous = true;
            std::optional<Color> minColor = slider.minimumTrackTintColor(),
                                 maxColor = slider.maximumTrackTintColor(), thumbColor;
            if (!e.number("min", min) || !e.number("max", max) || !e.number("value", value) ||
                !e.boolean("continuous", continuous) || !e.color("minimumTrackColor", minColor) ||
                !e.color("maximumTrackColor", maxColor) || !e.color("thumbColor", thumbColor))
              return false;
            if (min > max) return e.fail("the slider's \"min\" is above its \"max\"");
            // The value is set after both limits so it is clamped against the final range, not an
            // intermediate one left by setMinimumValue raising the maximum.
            slider.setMinimumValue(static_cast<float>(min));
            slider.setMaximumValue(static_cast<float>(max));
            slider.setValue(static_cast<float>(value));
            slider.setContinuous(continuous);
            // Track tints are set even when unchanged; thumbColor starts empty and is applied only
            // when read.
            slider.setMinimumTrackTintColor(minColor);
            slider.setMaximumTrackTintColor(maxColor);
            if (thumbColor) slider.setThumbTintColor(thumbColor);
            return true;
          })
          .read([](Slider& slider, LayoutElement& e) {
            // Takes a pointer to one of the per-state image setters so the three image keys share
            // one reader.
            auto images = [&](const char* key, auto setter) {
              return e.perStateImage(
                  key, [&](ImagePtr i, unsigned s) { (slider.*setter)(std::move(i), s); });
            };
            return images("thumbImage", &Slider::setThumbImage) &&
                   images("minimumTrackImage", &Slider::setMinimumTrackImage) &&
                   images("maximumTrackImage", &Slider::setMaximumTrackImage);
          });
  return table;
}

const LayoutProperties& ImageView::layoutProperties() const {
  static const auto& table =
      LayoutPropertiesOf<ImageView>::extending(View::layoutProperties())
          .read([](ImageView& imageView, LayoutElement& e) {
            std::string name, highlighted;
            if (!e.text("image", name) || !e.text("highlightedImage", highlighted)) return false;
            // Empty names leave the current images in place.
            if (!name.empty()) imageView.setImage(e.image(name));
            if (!highlighted.empty()) imageView.setHighlightedImage(e.image(highlighted));
            return true;
          });
  return table;
}

const LayoutProperties& BusyIndicator::layoutProperties() const {
  static const auto& table =
      LayoutPropertiesOf<BusyIndicator>::extending(View::layoutProperties())
          .read([](BusyIndicator& busy, LayoutElement& e) {
            bool animating = false, hides = true;
            std::optional<Color> c;
            if (!e.boolean("animating", animating) || !e.boolean("hidesWhenStopped", hides) ||
                !e.color("color", c))
              return false;
            // Set before starting so that a stopped indicator with hidesWhenStopped false becomes
            // visible, and startAnimating unhides in any case.
            busy.setHidesWhenStopped(hides);
            if (c) busy.setColor(*c);
            if (animating) busy.startAnimating();
            return true;
          });
  return table;
}

}  // namespace platform
