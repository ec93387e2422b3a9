#pragma once
// Screen controllers: the view's life cycle, appearance callbacks, size transitions, modal
// presentation, and the navigation controller's stack.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/view.h"

namespace platform {

class NavigationController;
class BindingTableBase;

// Work to run alongside a size transition's animation, and after it.
class TransitionCoordinator {
 public:
  explicit TransitionCoordinator(double duration) : duration_(duration) {}
  void animateAlongsideTransition(std::function<void()> alongside,
                                  std::function<void()> completion = {});
  double transitionDuration() const { return duration_; }
  // Used by the window: runs the collected work.
  void runAlongside();
  void runCompletions();

 private:
  double duration_;
  std::vector<std::function<void()>> alongside_;
  std::vector<std::function<void()>> completions_;
};

enum class ModalPresentationStyle { FullScreen, OverFullScreen };

// What the desktop's keys ask of the screen on top (the window maps the keys).
enum class KeyCommand {
  Shutter,       // Space, Enter: take a photo, start or stop a recording
  Back,          // Escape: go back, close a panel, cancel an alert
  PreviousPage,  // Left
  NextPage,      // Right
  Delete,        // Delete: delete the item shown
};

class ViewController : public std::enable_shared_from_this<ViewController> {
 public:
  ViewController();
  virtual ~ViewController();
  ViewController(const ViewController&) = delete;
  ViewController& operator=(const ViewController&) = delete;

  virtual std::string typeName() const { return "ViewController"; }
  std::string description() const {
    std::string text = "<";
    text += typeName();
    text += '>';
    return text;
  }

  // The root view; the first call loads it and then calls viewDidLoad.
  View* view();
  ViewPtr viewPtr();
  bool isViewLoaded() const { return didLoad_; }
  void loadViewIfNeeded() { view(); }
  // Installs a view built elsewhere (the layout loader does this before the first access).
  void setView(ViewPtr view);

  // Life cycle, for subclasses.
  virtual void loadView();
  virtual void viewDidLoad() {}
  virtual void viewWillAppear(bool /*animated*/) {}
  virtual void viewDidAppear(bool /*animated*/) {}
  virtual void viewWillDisappear(bool /*animated*/) {}
  virtual void viewDidDisappear(bool /*animated*/) {}
  virtual void viewWillLayoutSubviews() {}
  virtual void viewDidLayoutSubviews() {}
  // The base passes it on to the children and the presented screen.
  virtual void viewWillTransitionToSize(Size size, TransitionCoordinator& coordinator);
  virtual InterfaceOrientationMask supportedInterfaceOrientations() const;
  virtual bool shouldAutorotate() const { return true; }
  // A key command for this screen; false when it has no use for it (the screen it was
  // presented over is asked next).
  virtual bool handleKeyCommand(KeyCommand) { return false; }
  virtual void didReceiveMemoryWarning() {}

  const std::string& title() const { return title_; }
  void setTitle(std::string t) { title_ = std::move(t); }

  // Modal presentation over the whole window.
  void presentViewController(const std::shared_ptr<ViewController>& controller, bool animated,
                             std::function<void()> completion = {});
  void dismissViewController(bool animated, std::function<void()> completion = {});
  ViewController* presentedViewController() const { return presented_.get(); }
  ViewController* presentingViewController() const { return presenting_; }
  ModalPresentationStyle modalPresentationStyle() const { return modalStyle_; }
  void setModalPresentationStyle(ModalPresentationStyle s) { modalStyle_ = s; }

  ViewController* parentViewController() const { return parent_; }
  NavigationController* navigationController() const;

  // Where the view came from (the layout resource and scene), for screens that build their
  // siblings from the same resource.
  const std::string& layoutResource() const { return layoutResource_; }
  const std::string& layoutIdentifier() const { return layoutIdentifier_; }
  void setLayoutSource(std::string resource, std::string identifier);

  // Appearance bookkeeping, driven by windows, navigation and presentation.
  enum class Appearance { Disappeared, Appearing, Appeared, Disappearing };
  Appearance appearance() const { return appearance_; }
  void beginAppearanceTransition(bool appearing, bool animated);
  void endAppearanceTransition();

 protected:
  // The controllers whose appearance follows this one's (the navigation's top screen).
  virtual std::vector<ViewController*> appearanceChildren() const { return {}; }
  virtual std::vector<ViewController*> childControllers() const { return {}; }
  void setParent(ViewController* parent) { parent_ = parent; }
  friend class NavigationController;

 private:
  ViewController* presentationHost();
  ViewPtr view_;
  bool didLoad_ = false;
  bool loading_ = false;
  std::string title_;
  std::string layoutResource_;
  std::string layoutIdentifier_;
  std::shared_ptr<ViewController> presented_;
  ViewController* presenting_ = nullptr;
  ViewController* parent_ = nullptr;
  ModalPresentationStyle modalStyle_ = ModalPresentationStyle::FullScreen;
  Appearance appearance_ = Appearance::Disappeared;
  bool lastAnimated_ = false;
};

// A stack of screens: the top one is shown; push and pop slide (when animated) on the main
// run loop's clock.
class NavigationController : public ViewController {
 public:
  NavigationController() = default;
  explicit NavigationController(std::shared_ptr<ViewController> root);
  std::string typeName() const override { return "NavigationController"; }

  const std::vector<std::shared_ptr<ViewController>>& viewControllers() const { return stack_; }
  ViewController* topViewController() const {
    return stack_.empty() ? nullptr : stack_.back().get();
  }
  ViewController* visibleViewController() const;
  void pushViewController(const std::shared_ptr<ViewController>& controller, bool animated);
  std::shared_ptr<ViewController> popViewController(bool animated);
  void popToRootViewController(bool animated);
  // Replaces the whole stack; the appearance callbacks run only when the top screen changes.
  void setViewControllers(std::vector<std::shared_ptr<ViewController>> controllers, bool animated);
  bool isNavigationBarHidden() const { return barHidden_; }
  void setNavigationBarHidden(bool h) { barHidden_ = h; }
  bool isTransitioning() const { return transition_ != nullptr; }
  static constexpr double kTransitionDuration = 0.35;

  void loadView() override;
  void viewDidLayoutSubviews() override;
  InterfaceOrientationMask supportedInterfaceOrientations() const override;
  bool shouldAutorotate() const override;
  // The top screen's, and none while the stack slides.
  bool handleKeyCommand(KeyCommand command) override;

 protected:
  std::vector<ViewController*> appearanceChildren() const override;
  std::vector<ViewController*> childControllers() const override;

 private:
  struct Transition;
  void transitionTo(std::vector<std::shared_ptr<ViewController>> stack, bool animated,
                    int direction);
  void finishTransition();
  std::vector<std::shared_ptr<ViewController>> stack_;
  std::shared_ptr<Transition> transition_;
  bool barHidden_ = true;
};

}  // namespace platform
