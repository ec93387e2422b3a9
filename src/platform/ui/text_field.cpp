/*
 * Implements a one-line field that keeps UTF-8 text as bytes, with a byte-offset caret kept on
 * character starts. All input passes through printable(), so control bytes never enter the text,
 * and deletions and caret moves step over continuation bytes to handle whole characters. Editing
 * means being the window's first responder: becoming or resigning it sends the begin and end
 * events, and each edit sends EditingChanged. textOrigin shifts the text left to keep the caret in
 * sight; drawing and the tap-to-caret mapping both use it.
 */
#include "platform/ui/text_field.h"

#include <algorithm>
#include <cmath>

#include "platform/ui/layout_properties.h"
#include "platform/ui/render.h"
#include "platform/ui/window.h"

namespace platform {

namespace {

constexpr double kPadding = 6;

// Keeps printable text: control characters (line breaks, tabs, escape sequences) would break
// a one-line field and anything built from its text, such as a mail header.
std::string printable(const std::string& utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (const char c : utf8) {
    const auto byte = static_cast<unsigned char>(c);
    // Only single bytes below 0x20 and DEL are dropped; bytes of 0x80 and above, which form
    // multibyte UTF-8 characters, are kept, so "a\tb" becomes "ab".
    if (byte < 0x20 || byte == 0x7f) continue;
    out += c;
  }
  return out;
}

bool isContinuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

TextField::TextField(Rect frame) : Control(frame) {
  setBackgroundColor(Color::white());
}

void TextField::setText(const std::string& text) {
  text_ = printable(text);
  // The caret goes to the end, since its old offset may not fall on a character start in the new
  // text.
  caret_ = text_.size();
}

bool TextField::isEditing() const {
  Window* w = window();
  return w && w->firstResponder() == this;
}

bool TextField::becomeFirstResponder() {
  Window* w = window();
  if (!w || !isEnabled()) return false;
  // Already first responder: succeeds without sending EditingDidBegin again.
  if (w->firstResponder() == this) return true;
  w->setFirstResponder(this);
  sendActions(ControlEvent::EditingDidBegin);
  return true;
}

void TextField::resignFirstResponder() {
  if (!isEditing()) return;
  window()->setFirstResponder(nullptr);
  sendActions(ControlEvent::EditingDidEnd);
}

void TextField::insertText(const std::string& utf8) {
  const std::string kept = printable(utf8);
  // Input made only of control characters changes nothing and sends no event.
  if (kept.empty()) return;
  text_.insert(caret_, kept);
  caret_ += kept.size();
  sendActions(ControlEvent::EditingChanged);
}

void TextField::deleteBackward() {
  if (caret_ == 0) return;
  // Back over continuation bytes (10xxxxxx) to the start of the character before the caret.
  std::size_t start = caret_ - 1;
  while (start > 0 && isContinuation(text_[start])) --start;
  // For "aé" (bytes 61 C3 A9) with the caret at 3, start steps from 2 to 1 because A9 is a
  // continuation byte; two bytes are erased and the caret lands on 1.
  text_.erase(start, caret_ - start);
  caret_ = start;
  sendActions(ControlEvent::EditingChanged);
}

void TextField::deleteForward() {
  if (caret_ >= text_.size()) return;
  // end runs past the continuation bytes of the character at the caret; the caret itself stays
  // where it is.
  std::size_t end = caret_ + 1;
  while (end < text_.size() && isContinuation(text_[end])) ++end;
  text_.erase(caret_, end - caret_);
  sendActions(ControlEvent::EditingChanged);
}

void TextField::moveCaret(CaretMove move) {
  switch (move) {
    case CaretMove::Left:
      if (caret_ == 0) return;
      --caret_;
      while (caret_ > 0 && isContinuation(text_[caret_])) --caret_;
      break;
    case CaretMove::Right:
      if (caret_ >= text_.size()) return;
      ++caret_;
      while (caret_ < text_.size() && isContinuation(text_[caret_])) ++caret_;
      break;
    case CaretMove::Home:
      caret_ = 0;
      break;
    case CaretMove::End:
      caret_ = text_.size();
      break;
  }
}

double TextField::textOrigin() const {
  const Rect inner = rectInset(bounds(), kPadding, 0);
  if (!isEditing() || caret_ == 0) return inner.minX();
  const double caretX = measureText(text_.substr(0, caret_), font_).width;
  // Scrolls only once the caret plus a 4-point margin passes the inner width: with width 100 and
  // caretX 130, the text starts 34 points left of inner.minX().
  return inner.minX() - std::max(0.0, caretX + 4 - inner.width());
}

std::size_t TextField::caretIndexAt(double x) const {
  const double origin = textOrigin();
  std::size_t best = 0;
  double bestDistance = std::abs(x - origin);
  // Measures the prefix up to every character boundary and keeps the nearest; on a tie the earlier
  // index stays, because the comparison is strict.
  for (std::size_t i = 1; i <= text_.size(); ++i) {
    if (i < text_.size() && isContinuation(text_[i])) continue;
    const double distance = std::abs(x - (origin + measureText(text_.substr(0, i), font_).width));
    if (distance < bestDistance) {
      best = i;
      bestDistance = distance;
    }
  }
  return best;
}

void TextField::returnKey() {
  if (!isEditing()) return;
  // EditingDidEndOnExit goes out while the field is still editing; EditingDidEnd follows from
  // resignFirstResponder.
  sendActions(ControlEvent::EditingDidEndOnExit);
  resignFirstResponder();
}

void TextField::endTracking(Point p) {
  if (!touchInside(p)) return;
  // Read before becomeFirstResponder, which changes what isEditing returns.
  const bool wasEditing = isEditing();
  if (!becomeFirstResponder()) return;
  // A tap into the text being edited places the caret there; the first tap puts it at the end,
  // ready to add to what is there.
  caret_ = wasEditing ? caretIndexAt(p.x) : text_.size();
}

void TextField::drawContent(cairo_t* cr, Rect bounds) {
  const bool editing = isEditing();
  const Rect inner = rectInset(bounds, kPadding, 0);
  cairo_save(cr);
  cairo_rectangle(cr, inner.minX(), inner.minY(), inner.width(), inner.height());
  cairo_clip(cr);
  // An empty field shows the placeholder in gray; the caret below is still drawn while editing.
  if (text_.empty()) {
    drawText(cr, placeholder_, font_, Color::gray(0.6), inner, TextAlignment::Left);
  } else {
    // While editing, the text scrolls so that the caret stays in sight.
    const double origin = textOrigin();
    const double width = measureText(text_, font_).width;
    drawText(cr, text_, font_, textColor_,
             Rect::make(origin, inner.minY(), std::max(width, inner.width()) + 1, inner.height()),
             TextAlignment::Left);
  }
  if (editing) {
    const double caretX = caret_ == 0 ? 0 : measureText(text_.substr(0, caret_), font_).width;
    const double x = textOrigin() + caretX + 1;
    // The caret is a 2-point bar, 1.2 times the font size tall, centred vertically in the field.
    const double h = font_.pointSize * 1.2;
    setSourceColor(cr, Color::rgba(0, 0.48, 1));
    cairo_rectangle(cr, x, bounds.midY() - h / 2, 2, h);
    cairo_fill(cr);
  }
  cairo_restore(cr);
}

const LayoutProperties& TextField::layoutProperties() const {
  static const auto& table = LayoutPropertiesOf<TextField>::extending(Control::layoutProperties())
                                 .read([](TextField& field, LayoutElement& e) {
                                   // If reading text, placeholder or textColor fails, the reader
                                   // returns false before the field is changed; the text color is
                                   // set only when one is given.
                                   std::string t, placeholder;
                                   std::optional<Color> textColor;
                                   if (!e.text("text", t) || !e.text("placeholder", placeholder) ||
                                       !e.color("textColor", textColor))
                                     return false;
                                   field.setText(t);
                                   field.setPlaceholder(placeholder);
                                   if (textColor) field.setTextColor(*textColor);
                                   return true;
                                 })
                                 .read([](TextField& field, LayoutElement& e) {
                                   std::optional<Font> f;
                                   // The font is replaced only when the element yields one.
                                   if (!e.font("font", field.font(), f)) return false;
                                   if (f) field.setFont(*f);
                                   return true;
                                 });
  return table;
}

}  // namespace platform
