// Screen controllers: the appearance callbacks and their order through the window, the
// navigation stack (push, pop, replacing the whole stack) and modal presentation.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ui/controller.h"
#include "platform/ui/window.h"
#include "test_support.h"

namespace {

using namespace platform;
using Log = std::vector<std::string>;

// Records each appearance callback under the screen's name, so a test can compare the exact order
// across several screens.
class Screen : public ViewController {
 public:
  Screen(std::string name, Log* log) : name_(std::move(name)), log_(log) {}
  void viewDidLoad() override { log_->push_back(name_ + ".didLoad"); }
  void viewWillAppear(bool) override { log_->push_back(name_ + ".willAppear"); }
  void viewDidAppear(bool) override { log_->push_back(name_ + ".didAppear"); }
  void viewWillDisappear(bool) override { log_->push_back(name_ + ".willDisappear"); }
  void viewDidDisappear(bool) override { log_->push_back(name_ + ".didDisappear"); }

 private:
  std::string name_;
  Log* log_;
};

class UiNavigationTest : public testsupport::MainLoopTest {
 protected:
  std::shared_ptr<Screen> screen(const std::string& name) {
    // Every screen writes to the fixture's one log, so callbacks from different screens interleave
    // in the order they happened.
    return std::make_shared<Screen>(name, &log);
  }
  // Returns the log so far and clears it.
  Log take() {
    Log out;
    // Swapping hands back the entries and leaves the log empty for the next step.
    out.swap(log);
    return out;
  }
  Log log;
  // Each test gets its own 320×480 window rather than the application's key window.
  std::shared_ptr<Window> window = std::make_shared<Window>(Rect::make(0, 0, 320, 480));
};

TEST_F(UiNavigationTest, WindowShowsTheRootScreen) {
  auto a = screen("A");
  window->setRootViewController(a);
  // Installing a root only loads its view; the appearance callbacks wait for makeKeyAndVisible.
  EXPECT_EQ(take(), Log{"A.didLoad"});  // installed, not yet shown
  window->makeKeyAndVisible();
  EXPECT_EQ(take(), (Log{"A.willAppear", "A.didAppear"}));
  EXPECT_EQ(a->view()->frame(), window->bounds());

  // Replacing the root of a visible window finishes the old screen's disappearance before the new
  // one loads.
  window->setRootViewController(screen("B"));
  EXPECT_EQ(take(),
            (Log{"A.willDisappear", "A.didDisappear", "B.didLoad", "B.willAppear", "B.didAppear"}));
  EXPECT_EQ(a->view()->superview(), nullptr);
}

TEST_F(UiNavigationTest, PushAndPopRunTheCallbacksInOrderAcrossTheSlide) {
  auto a = screen("A");
  auto nav = std::make_shared<NavigationController>(a);
  window->setRootViewController(nav);
  window->makeKeyAndVisible();
  EXPECT_EQ(take(), (Log{"A.didLoad", "A.willAppear", "A.didAppear"}));

  auto b = screen("B");
  nav->pushViewController(b, true);
  // An animated push runs the will-callbacks at once and keeps the did-callbacks for the end of
  // the slide.
  EXPECT_EQ(take(), (Log{"B.didLoad", "A.willDisappear", "B.willAppear"}));
  EXPECT_EQ(nav->topViewController(), b.get());
  EXPECT_EQ(b->navigationController(), nav.get());
  EXPECT_TRUE(nav->isTransitioning());
  advance(NavigationController::kTransitionDuration / 2);
  EXPECT_TRUE(take().empty());
  // Half a duration plus a whole one passes the slide's end, so the did-callbacks fire here.
  advance(NavigationController::kTransitionDuration);
  EXPECT_EQ(take(), (Log{"A.didDisappear", "B.didAppear"}));
  EXPECT_EQ(a->view()->superview(), nullptr);
  EXPECT_EQ(b->view()->frame(), nav->view()->bounds());

  // The pop returns the controller it removed from the stack.
  auto popped = nav->popViewController(true);
  EXPECT_EQ(popped, b);
  EXPECT_EQ(take(), (Log{"B.willDisappear", "A.willAppear"}));
  advance(1.0);
  EXPECT_EQ(take(), (Log{"B.didDisappear", "A.didAppear"}));
  // The popped screen no longer points back at the navigation controller.
  EXPECT_EQ(b->navigationController(), nullptr);
  EXPECT_EQ(a->view()->superview(), nav->view());

  // The root cannot be popped.
  EXPECT_EQ(nav->popViewController(true), nullptr);
  // A refused pop runs no callbacks.
  EXPECT_TRUE(take().empty());
}

TEST_F(UiNavigationTest, ReplacingTheStack) {
  auto a = screen("A");
  auto nav = std::make_shared<NavigationController>(a);
  window->setRootViewController(nav);
  window->makeKeyAndVisible();
  take();

  // A new top: the old one goes, the new one comes, without animation all at once.
  auto b = screen("B"), c = screen("C");
  // Without animation the will- and did-callbacks all run inside this call; B, below the top, is
  // never loaded.
  nav->setViewControllers({b, c}, false);
  EXPECT_EQ(take(),
            (Log{"C.didLoad", "A.willDisappear", "C.willAppear", "A.didDisappear", "C.didAppear"}));
  EXPECT_EQ(nav->viewControllers().size(), 2u);
  EXPECT_FALSE(b->isViewLoaded());  // below the top: not loaded until shown
  // A, no longer on the stack, loses its link to the navigation controller.
  EXPECT_EQ(a->navigationController(), nullptr);

  // The same top with another stack below: no callbacks.
  nav->setViewControllers({a, c}, true);
  EXPECT_TRUE(take().empty());
  // Although animation was asked for, no slide starts when the top stays the same.
  EXPECT_FALSE(nav->isTransitioning());

  // Pushing during a slide finishes the slide first.
  auto d = screen("D");
  nav->pushViewController(d, true);
  nav->popToRootViewController(true);
  // The push's slide is finished at once (C.didDisappear, D.didAppear) before the pop to the root
  // starts its own slide.
  EXPECT_EQ(take(), (Log{"D.didLoad", "C.willDisappear", "D.willAppear", "C.didDisappear",
                         "D.didAppear", "D.willDisappear", "A.willAppear"}));
  advance(1.0);
  EXPECT_EQ(take(), (Log{"D.didDisappear", "A.didAppear"}));
  EXPECT_EQ(nav->viewControllers().size(), 1u);
  // After the pop only the root's view remains inside the navigation controller's view.
  EXPECT_EQ(nav->view()->subviews().size(), 1u);
}

TEST_F(UiNavigationTest, ModalPresentationCoversAndUncoversThePresenter) {
  auto a = screen("A");
  window->setRootViewController(a);
  window->makeKeyAndVisible();
  take();

  auto m = screen("M");
  bool presented = false;
  // The completion runs only when the presentation animation ends, checked after the advance
  // below.
  a->presentViewController(m, true, [&] { presented = true; });
  EXPECT_EQ(take(), (Log{"M.didLoad", "A.willDisappear", "M.willAppear"}));
  EXPECT_EQ(window->topViewController(), m.get());
  EXPECT_EQ(m->presentingViewController(), a.get());
  advance(1.0);
  EXPECT_TRUE(presented);
  EXPECT_EQ(take(), (Log{"A.didDisappear", "M.didAppear"}));
  EXPECT_EQ(m->view()->frame(), window->bounds());

  // Dismissing from the presented screen dismisses it.
  bool dismissed = false;
  m->dismissViewController(true, [&] { dismissed = true; });
  // On dismissal the presenter's willAppear comes before the presented screen's willDisappear.
  EXPECT_EQ(take(), (Log{"A.willAppear", "M.willDisappear"}));
  advance(1.0);
  EXPECT_TRUE(dismissed);
  EXPECT_EQ(take(), (Log{"M.didDisappear", "A.didAppear"}));
  EXPECT_EQ(a->presentedViewController(), nullptr);
  EXPECT_EQ(m->view()->superview(), nullptr);
  EXPECT_EQ(window->topViewController(), a.get());
}

// A screen over the full screen leaves the one below in place (an alert's panel).
TEST_F(UiNavigationTest, OverFullScreenPresentationLeavesThePresenterShown) {
  auto a = screen("A");
  window->setRootViewController(a);
  window->makeKeyAndVisible();
  take();
  auto m = screen("M");
  // Over the full screen, the presenter gets no callbacks at all.
  m->setModalPresentationStyle(ModalPresentationStyle::OverFullScreen);
  a->presentViewController(m, false);
  EXPECT_EQ(take(), (Log{"M.didLoad", "M.willAppear", "M.didAppear"}));
  // Called on the presenter, dismissal removes the screen it presented.
  a->dismissViewController(false);
  EXPECT_EQ(take(), (Log{"M.willDisappear", "M.didDisappear"}));
}

}  // namespace
