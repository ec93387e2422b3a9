#include "platform/ui/text_field.h"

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
    if (byte < 0x20 || byte == 0x7f) continue;
    out += c;
  }
  return out;
}

}  // namespace

TextField::TextField(Rect frame) : Control(frame) {
  setBackgroundColor(Color::white());
}

void TextField::setText(const std::string& text) {
  text_ = printable(text);
}

bool TextField::isEditing() const {
  Window* w = window();
  return w && w->firstResponder() == this;
}

bool TextField::becomeFirstResponder() {
  Window* w = window();
  if (!w || !isEnabled()) return false;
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
  if (kept.empty()) return;
  text_ += kept;
  sendActions(ControlEvent::EditingChanged);
}

void TextField::deleteBackward() {
  if (text_.empty()) return;
  // Back over continuation bytes (10xxxxxx) to the start of the last character.
  size_t start = text_.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(text_[start]) & 0xC0) == 0x80) --start;
  text_.erase(start);
  sendActions(ControlEvent::EditingChanged);
}

void TextField::returnKey() {
  if (!isEditing()) return;
  sendActions(ControlEvent::EditingDidEndOnExit);
  resignFirstResponder();
}

void TextField::endTracking(Point p) {
  if (touchInside(p)) becomeFirstResponder();
}

void TextField::drawContent(cairo_t* cr, Rect bounds) {
  const bool editing = isEditing();
  const Rect inner = rectInset(bounds, kPadding, 0);
  cairo_save(cr);
  cairo_rectangle(cr, inner.minX(), inner.minY(), inner.width(), inner.height());
  cairo_clip(cr);
  if (text_.empty()) {
    drawText(cr, placeholder_, font_, Color::gray(0.6), inner, TextAlignment::Left);
  }
  // While editing, the end of a long text stays in sight.
  const double width = text_.empty() ? 0 : measureText(text_, font_).width;
  const double shift = editing ? std::max(0.0, width + 4 - inner.width()) : 0;
  if (!text_.empty()) {
    drawText(cr, text_, font_, textColor_,
             Rect::make(inner.minX() - shift, inner.minY(), std::max(width, inner.width()) + 1,
                        inner.height()),
             TextAlignment::Left);
  }
  if (editing) {
    const double x = inner.minX() + width - shift + 1;
    const double h = font_.pointSize * 1.2;
    setSourceColor(cr, Color::rgba(0, 0.48, 1));
    cairo_rectangle(cr, x, bounds.midY() - h / 2, 2, h);
    cairo_fill(cr);
  }
  cairo_restore(cr);
}

}  // namespace platform
