#pragma once
// The window: the top of a view tree, holding the root controller and the screens presented
// over it, turning touches into view and gesture events, and drawing itself.

#include <map>
#include <memory>

#include "platform/ui/controller.h"
#include "platform/ui/gestures.h"
#include "platform/ui/render.h"
#include "platform/ui/view.h"

namespace platform {

class TextField;
enum class CaretMove;

class ScrollView;

class Window : public View {
 public:
  explicit Window(Rect frame = {});
  ~Window() override;
  std::string typeName() const override { return "Window"; }

  ViewController* rootViewController() const { return root_.get(); }
  std::shared_ptr<ViewController> rootViewControllerPtr() const { return root_; }
  void setRootViewController(std::shared_ptr<ViewController> controller);
  // Shows the window: the root screen appears.
  void makeKeyAndVisible();
  bool isVisible() const { return visible_; }
  // The topmost screen: the root, or what is presented over it.
  ViewController* topViewController() const;

  // Input, in the window's coordinates (points).
  void sendTouch(long id, TouchPhase phase, Point location);
  // A quick tap: down and up at one point.
  void tapAt(Point location);
  bool hasActiveTouches() const { return !sessions_.empty(); }
  void cancelAllTouches();

  // Keyboard focus: the text field that typed text goes to, or none. A field that has left
  // this window no longer counts.
  TextField* firstResponder() const;
  void setFirstResponder(TextField* field);
  // Keyboard input for the first responder; false when there is none to take it.
  bool insertText(const std::string& utf8);
  bool deleteBackward();
  bool deleteForward();
  bool moveCaret(CaretMove move);
  bool returnKey();
  // Escape: editing ends without the Return action.
  bool escapeKey();
  // A key command for the top screen, then the screens it was presented over; false when none
  // of them took it.
  bool handleKeyCommand(KeyCommand command);
  // The mouse wheel over `location` (window points): the innermost scroll view under it that can
  // move takes it. False when none moved.
  bool scrollWheel(Point location, double dx, double dy);

  void layoutSubviews() override;
  // Lays out, then draws the tree at `scale` pixels per point (into `reuse` when it fits).
  SurfacePtr snapshot(double scale, SurfacePtr reuse = {});

  // Turns the window to a new size (a device rotation): the screens hear
  // viewWillTransitionToSize with a coordinator; the change animates over `duration`.
  void transitionToSize(Size size, double duration);

 private:
  struct Session;
  void onRecognizerState(long id, GestureRecognizer& recognizer);
  void deliver(Session& s, TouchPhase phase);
  void flushHeld(Session& s);
  std::shared_ptr<ViewController> root_;
  bool visible_ = false;
  std::map<long, std::shared_ptr<Session>> sessions_;
  std::weak_ptr<View> firstResponder_;
};

}  // namespace platform
