// The text field: focus by tapping, keyboard input through the window, the editing events,
// UTF-8-safe deletion, and what is drawn while editing.

#include "platform/ui/text_field.h"

#include <gtest/gtest.h>

#include "platform/ui/render.h"
#include "platform/ui/window.h"
#include "test_support.h"
#include "ui_test_support.h"

namespace {

using namespace platform;

class UiTextFieldTest : public testsupport::MainLoopTest {
 protected:
  UiTextFieldTest() {
    window->addSubview(first);
    window->addSubview(second);
    for (TextField* field : {first.get(), second.get()}) {
      for (ControlEvent event : {ControlEvent::EditingDidBegin, ControlEvent::EditingChanged,
                                 ControlEvent::EditingDidEnd, ControlEvent::EditingDidEndOnExit})
        field->addTarget(event, [this, field, event](View*) {
          events.push_back((field == first.get() ? "first " : "second ") + name(event));
        });
    }
  }
  static std::string name(ControlEvent e) {
    switch (e) {
      case ControlEvent::EditingDidBegin:
        return "begin";
      case ControlEvent::EditingChanged:
        return "changed";
      case ControlEvent::EditingDidEnd:
        return "end";
      case ControlEvent::EditingDidEndOnExit:
        return "return";
      default:
        return "?";
    }
  }
  void tap(const View& v) {
    const Rect f = v.frame();
    window->tapAt({f.midX(), f.midY()});
  }

  std::shared_ptr<Window> window = std::make_shared<Window>(Rect::make(0, 0, 300, 200));
  std::shared_ptr<TextField> first = View::create<TextField>(Rect::make(10, 10, 200, 30));
  std::shared_ptr<TextField> second = View::create<TextField>(Rect::make(10, 60, 200, 30));
  std::vector<std::string> events;
};

TEST_F(UiTextFieldTest, TypingGoesToTheTappedFieldUntilReturn) {
  EXPECT_FALSE(window->insertText("x")) << "nothing has the keyboard yet";
  tap(*first);
  EXPECT_TRUE(first->isEditing());
  EXPECT_TRUE(window->insertText("caf\xC3\xA9"));
  EXPECT_TRUE(window->insertText("\n\t"));  // a one-line field keeps no control characters
  EXPECT_EQ(first->text(), "caf\xC3\xA9");
  EXPECT_TRUE(window->deleteBackward());  // the whole "é", both bytes
  EXPECT_EQ(first->text(), "caf");

  tap(*second);  // the keyboard moves on; the first field hears that its editing ended
  window->insertText("@");
  EXPECT_EQ(first->text(), "caf");
  EXPECT_EQ(second->text(), "@");
  EXPECT_TRUE(window->returnKey());
  EXPECT_FALSE(second->isEditing());
  EXPECT_FALSE(window->insertText("y"));

  const std::vector<std::string> expected = {"first begin",   "first changed", "first changed",
                                             "first end",     "second begin",  "second changed",
                                             "second return", "second end"};
  EXPECT_EQ(events, expected);
}

// Editing at the caret: the arrows, Home and End move it by whole characters; typing and both
// deletions work there; a tap into the edited text places it.
TEST_F(UiTextFieldTest, TheCaretMovesByCharactersAndATapPlacesIt) {
  first->setText("caf\xC3\xA9");
  tap(*first);
  EXPECT_EQ(first->caret(), 5u) << "the first tap puts the caret at the end";
  window->moveCaret(CaretMove::Left);  // before the two-byte "é"
  EXPECT_EQ(first->caret(), 3u);
  window->insertText("X");
  EXPECT_EQ(first->text(), "cafX\xC3\xA9");
  window->deleteForward();  // the whole "é"
  EXPECT_EQ(first->text(), "cafX");
  window->moveCaret(CaretMove::Home);
  window->deleteBackward();  // nothing before the start
  window->insertText("<");
  window->moveCaret(CaretMove::End);
  window->deleteForward();  // nothing after the end
  window->insertText(">");
  EXPECT_EQ(first->text(), "<cafX>");
  window->moveCaret(CaretMove::Right);
  EXPECT_EQ(first->caret(), 6u);

  // A tap at the far left of the edited text puts the caret before its first character.
  const Rect f = first->frame();
  window->tapAt({f.minX() + 2, f.midY()});
  EXPECT_EQ(first->caret(), 0u);
  EXPECT_EQ(first->caretIndexAt(f.width()), first->text().size());
}

TEST_F(UiTextFieldTest, AFieldThatLeftTheWindowOrIsDisabledTakesNoKeys) {
  tap(*first);
  first->removeFromSuperview();
  EXPECT_EQ(window->firstResponder(), nullptr);
  EXPECT_FALSE(window->insertText("x"));
  EXPECT_EQ(first->text(), "");

  second->setEnabled(false);
  tap(*second);
  EXPECT_FALSE(second->becomeFirstResponder());
  EXPECT_FALSE(window->deleteBackward());

  second->setEnabled(true);
  tap(*second);
  EXPECT_TRUE(window->escapeKey());  // Escape ends editing without the Return action
  EXPECT_EQ(events.back(), "second end");
  EXPECT_FALSE(second->isEditing());
}

TEST_F(UiTextFieldTest, WhileEditingTheCaretFollowsTheEndOfALongText) {
  second->removeFromSuperview();
  first->setText(std::string(60, 'm'));  // far wider than the field
  auto caretPixels = [&] {
    auto surface = renderViewTree(*window, {300, 200}, 1.0);
    int blue = 0;
    for (int y = 10; y < 40; ++y)
      for (int x = 10; x < 210; ++x) {
        const auto p = uitest::pixelAt(surface.get(), x, y);
        if (p.b > 200 && p.r < 60) ++blue;
      }
    return blue;
  };
  EXPECT_EQ(caretPixels(), 0);
  tap(*first);
  EXPECT_GE(caretPixels(), 30) << "the caret stays inside the field, after the text's end";
}

}  // namespace
