#pragma once
// A one-line text field. A tap makes it the window's first responder; from then on the
// keyboard's text goes into it (the window hands typed text, Backspace, Return and Escape to
// the first responder). Typing goes in at the caret, which a tap places and the arrow keys,
// Home and End move.

#include <cstddef>
#include <string>

#include "platform/ui/controls.h"

namespace platform {

enum class CaretMove { Left, Right, Home, End };

class TextField : public Control {
 public:
  explicit TextField(Rect frame = {});
  std::string typeName() const override { return "TextField"; }
  const LayoutProperties& layoutProperties() const override;

  const std::string& text() const { return text_; }
  // Set from code: no editing-changed event. Line breaks and other control characters are
  // dropped, as a one-line field cannot hold them.
  void setText(const std::string& text);
  const std::string& placeholder() const { return placeholder_; }
  void setPlaceholder(std::string placeholder) { placeholder_ = std::move(placeholder); }
  const Font& font() const { return font_; }
  void setFont(Font font) { font_ = std::move(font); }
  Color textColor() const { return textColor_; }
  void setTextColor(Color c) { textColor_ = c; }

  // Editing: true while this field is its window's first responder.
  bool isEditing() const;
  // Fails (false) when the field is not in a window or is disabled.
  bool becomeFirstResponder();
  void resignFirstResponder();

  // Keyboard input, as the window delivers it to the first responder.
  void insertText(const std::string& utf8);
  // Removes the character before / after the caret (a whole UTF-8 sequence, not a byte).
  void deleteBackward();
  void deleteForward();
  void moveCaret(CaretMove move);
  // The caret as a byte offset into text(), always at a character's start.
  std::size_t caret() const { return caret_; }
  // The character boundary nearest to `x` in the field's coordinates.
  std::size_t caretIndexAt(double x) const;
  // Return ends editing and sends EditingDidEndOnExit.
  void returnKey();

  void drawContent(cairo_t* cr, Rect bounds) override;

 protected:
  void endTracking(Point p) override;

 private:
  double textOrigin() const;  // where the text starts, scrolled to keep the caret in sight
  std::string text_;
  std::size_t caret_ = 0;
  std::string placeholder_;
  Font font_ = Font::systemFont(15);
  Color textColor_ = Color::black();
};

}  // namespace platform
