// Layout resources: a scene's view tree built and bound by name to its controller, and the
// errors for what does not fit, each naming the file and the element.

#include "platform/ui/layout.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/base/device.h"
#include "platform/ui/controls.h"
#include "platform/ui/demo.h"
#include "platform/ui/scroll.h"
#include "platform/ui/text_field.h"
#include "test_support.h"

namespace {

using namespace platform;

// Its pointer members are filled by outlet name when the view loads. typeName gives the name used
// in error messages. viewDidLoad records whether heading was already set, which shows that outlets
// are bound before viewDidLoad.
class TitleScreen : public ViewController {
 public:
  std::string typeName() const override { return "TitleScreen"; }
  void viewDidLoad() override { loadedWithTitle = heading != nullptr; }
  // "goTap:" is bound to this member, which takes the sending view; "boxTap", with no colon, is
  // bound to the member below, which takes no argument.
  void goTap(View*) { ++taps; }
  void boxTap() { ++boxTaps; }
  Label* heading = nullptr;
  Button* go = nullptr;
  Slider* level = nullptr;
  TextField* name = nullptr;
  LayoutConstraint* gap = nullptr;
  bool loadedWithTitle = false;
  int taps = 0;
  int boxTaps = 0;
};

class UiLayoutTest : public testsupport::MainLoopTest {
 protected:
  // Runs once for the suite. It maps outlet and action names to TitleScreen members, and registers
  // the class under the name that a scene's "controller" field uses.
  static void SetUpTestSuite() {
    Bindings<TitleScreen>::shared()
        .outlet("title", &TitleScreen::heading)
        .outlet("go", &TitleScreen::go)
        .outlet("level", &TitleScreen::level)
        .outlet("name", &TitleScreen::name)
        .outlet("gap", &TitleScreen::gap)
        .action("goTap:", &TitleScreen::goTap)
        .action("boxTap", &TitleScreen::boxTap);
    Layout::registerControllerClass<TitleScreen>("TitleScreen");
  }
  // Each test reads layouts from its own temporary directory. The destructor clears the setting so
  // the default resources are used afterwards; DemoScreenResourceBuilds relies on that default.
  UiLayoutTest() { Layout::setDirectory(dir.path()); }
  ~UiLayoutTest() override { Layout::setDirectory({}); }

  // Writes Screens.json with one scene "Title" whose root view's subviews are `subviews`.
  void writeScene(const std::string& subviews, const std::string& controller = "TitleScreen") {
    // The subviews text is pasted into the root view's array and the controller name into the
    // scene, so writeScene("") gives a scene with an empty root view.
    testsupport::writeBytes(dir.file("Screens.json"), R"({"scenes": {"Title": {
        "controller": ")" + controller + R"(", "title": "Start",
        "view": {"class": "View", "frame": [0, 0, 320, 480], "subviews": [)" +
                                                          subviews + "]}}}}");
    // The same file name is rewritten many times in one test, so the cache is cleared to make the
    // next instantiate read the new text.
    Layout::clearCache();
  }
  std::string errorOf(const std::string& subviews) {
    writeScene(subviews);
    auto result = Layout::instantiateController("Screens", "Title");
    EXPECT_FALSE(result) << subviews;
    EXPECT_EQ(result.error().code, kLayoutInvalidScene) << subviews;
    // On an unexpected success this returns a placeholder message instead of reading error() from
    // a result that holds a value, so the substring checks fail with readable output.
    return result ? std::string("(no error)") : result.error().message;
  }
  testsupport::TempDir dir;
};

TEST_F(UiLayoutTest, BuildsTheSceneAndBindsOutletsAndActions) {
  writeScene(R"(
      {"class": "Label", "outlet": "title", "frame": [10, 20, 300, 30], "text": "Hello",
       "font": {"name": "DejaVu Sans-Bold", "size": 21}, "textColor": "#ff0000",
       "textAlignment": "center", "tag": 7},
      {"class": "Button", "outlet": "go", "frame": [10, 60, 100, 40], "action": "goTap:",
       "title": {"normal": "Go", "selected": "Stop"}, "selected": true,
       "titleColor": {"normal": "white", "highlighted": "gray"}},
      {"class": "Slider", "outlet": "level", "frame": [10, 120, 200, 30], "min": 1, "max": 8,
       "value": 3, "rotation": 270, "constraints": [{"outlet": "gap", "constant": 12}]},
      {"class": "View", "frame": [0, 200, 50, 50], "hidden": true, "alpha": 0.5,
       "backgroundColor": "#00ff0080", "cornerRadius": 8, "masksToBounds": true,
       "borderColor": "white", "borderWidth": 2,
       "gestures": [{"type": "tap", "action": "boxTap"}]},
      {"class": "TextField", "outlet": "name", "frame": [10, 260, 200, 30], "text": "Ada",
       "placeholder": "Your name", "font": 13,
       "actions": [{"event": "editingChanged", "action": "goTap:"}]})");
  auto result = Layout::instantiate<TitleScreen>("Screens", "Title");
  ASSERT_TRUE(result) << result.error().message;
  auto screen = *result;
  EXPECT_EQ(screen->title(), "Start");
  // The view is not loaded by instantiate; it loads on the first view() call, and only then are
  // the outlets bound.
  EXPECT_FALSE(screen->isViewLoaded());
  View* root = screen->view();
  EXPECT_TRUE(screen->loadedWithTitle);  // outlets are set before viewDidLoad

  ASSERT_NE(screen->heading, nullptr);
  EXPECT_EQ(screen->heading->text(), "Hello");
  EXPECT_EQ(screen->heading->font(), Font::fontWithName("DejaVu Sans-Bold", 21));
  EXPECT_EQ(screen->heading->textColor(), Color::rgba(1, 0, 0));
  EXPECT_EQ(screen->heading->textAlignment(), TextAlignment::Center);
  EXPECT_EQ(root->viewWithTag(7), screen->heading);

  ASSERT_NE(screen->go, nullptr);
  EXPECT_EQ(screen->go->currentTitle(), "Stop");
  EXPECT_EQ(screen->go->titleForState(ControlStateHighlighted), "Go");  // falls back to normal
  // The button's "action" fires on TouchUpInside and calls goTap:, taking taps from 0 to 1.
  screen->go->sendActions(ControlEvent::TouchUpInside);
  EXPECT_EQ(screen->taps, 1);

  ASSERT_NE(screen->level, nullptr);
  EXPECT_FLOAT_EQ(screen->level->value(), 3);
  EXPECT_FLOAT_EQ(screen->level->maximumValue(), 8);
  // The slider's 200 by 30 frame, turned 270 degrees, stands 200 tall.
  EXPECT_NEAR(screen->level->frame().height(), 200, 1e-9);  // turned upright
  ASSERT_NE(screen->gap, nullptr);
  EXPECT_EQ(screen->gap->constant(), 12);
  // The gap outlet is the very constraint the slider holds first, so the new constant is seen
  // through the slider.
  screen->gap->setConstant(4);
  EXPECT_EQ(screen->level->constraints().front()->constant(), 4);

  ASSERT_NE(screen->name, nullptr);
  EXPECT_EQ(screen->name->text(), "Ada");
  EXPECT_EQ(screen->name->placeholder(), "Your name");
  EXPECT_EQ(screen->name->font().pointSize, 13);
  // Inserting text fires editingChanged, which is bound to goTap:, so taps goes from 1 to 2.
  screen->name->insertText("!");
  EXPECT_EQ(screen->taps, 2);

  // The box has no outlet, so it is found by position: subviews keep the order of the JSON array,
  // and it is the fourth.
  View* box = root->subviews()[3].get();
  EXPECT_TRUE(box->isHidden());
  EXPECT_EQ(box->alpha(), 0.5);
  // The colour's eighth and last two hex digits are its alpha, 128 out of 255.
  EXPECT_NEAR(box->backgroundColor()->alpha, 128 / 255.0, 1e-9);
  EXPECT_EQ(box->layer().cornerRadius(), 8);
  EXPECT_TRUE(box->layer().masksToBounds());
  ASSERT_EQ(box->gestureRecognizers().size(), 1u);
}

// Each broken layout is refused with a message naming the file, the scene, the element and
// the fault; nothing half-built is handed out.
TEST_F(UiLayoutTest, ErrorsNameTheFileAndTheElement) {
  // mentions are fragments the message must contain. Element paths count from zero and nest with "
  // > ". In the second case the first Label is fine and the second fails, hence subviews[1].
  struct Case {
    const char* subviews;
    std::vector<std::string> mentions;
  };
  const Case cases[] = {
      {R"({"class": "Gizmo"})", {"subviews[0]", "unknown class \"Gizmo\""}},
      {R"({"class": "Label"}, {"class": "Label", "outlet": "nope"})",
       {"subviews[1]", "outlet nope", "controller TitleScreen has no outlet \"nope\""}},
      {R"({"class": "Label", "outlet": "go"})", {"outlet \"go\"", "cannot hold a Label"}},
      {R"({"class": "Button", "action": "launch:"})", {"has no action \"launch:\""}},
      {R"({"class": "View", "gestures": [{"type": "swipe"}]})", {"unknown gesture type"}},
      {R"({"class": "View", "frame": [0, 0, 10]})", {"\"frame\""}},
      {R"({"class": "View", "backgroundColor": "#12"})", {"\"backgroundColor\" is not a colour"}},
      {R"({"class": "View", "colour": "red"})", {"unknown property \"colour\""}},
      {R"({"class": 5})", {"subviews[0]", "\"class\""}},
      {R"({"class": "View", "subviews": [{"class": "Label", "outlet": 3}]})",
       {"subviews[0] > subviews[0]", "\"outlet\""}},
  };
  for (const Case& c : cases) {
    // errorOf also checks that each case fails with kLayoutInvalidScene.
    const std::string text = errorOf(c.subviews);
    EXPECT_NE(text.find("Screens.json"), std::string::npos) << text;
    EXPECT_NE(text.find("scene \"Title\""), std::string::npos) << text;
    for (const auto& m : c.mentions) EXPECT_NE(text.find(m), std::string::npos) << text;
  }
}

TEST_F(UiLayoutTest, MissingFilesScenesAndClassesAreErrors) {
  // This makes Screens.json exist, so only the first case's file is missing.
  writeScene("");
  struct Case {
    std::string layout, scene;
    std::vector<std::string> mentions;
    LayoutErrorCode code;
  };
  const std::vector<Case> cases = {
      {"Nowhere", "Title", {"Nowhere.json", "does not exist"}, kLayoutFileUnreadable},
      {"Screens",
       "Gallery",
       {"Screens.json", "scene \"Gallery\"", "no such scene"},
       kLayoutNoSuchScene},
  };
  // A missing file gives kLayoutFileUnreadable and a missing scene gives kLayoutNoSuchScene, both
  // in kLayoutErrorDomain.
  for (const Case& c : cases) {
    auto result = Layout::instantiateController(c.layout, c.scene);
    ASSERT_FALSE(result);
    const std::string text = result.error().message;
    for (const auto& m : c.mentions) EXPECT_NE(text.find(m), std::string::npos) << text;
    EXPECT_EQ(result.error().domain, kLayoutErrorDomain);
    EXPECT_EQ(result.error().code, c.code) << text;
  }

  // The scene names a controller class that was never registered.
  writeScene("", "CameraScreen");
  auto unknown = Layout::instantiateController("Screens", "Title");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message.find("unknown controller class \"CameraScreen\""),
            std::string::npos);

  // Truncated JSON gives kLayoutFileMalformed, and the message names the file.
  testsupport::writeBytes(dir.file("Broken.json"), R"({"scenes": {"A": )");
  auto broken = Layout::instantiateController("Broken", "A");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message.find("Broken.json"), std::string::npos);
  EXPECT_NE(broken.error().message.find("not valid JSON"), std::string::npos);
  EXPECT_EQ(broken.error().code, kLayoutFileMalformed);

  // Asking for the wrong controller class is refused too.
  writeScene("");
  // The scene builds a TitleScreen; asking for a NavigationController is refused with
  // kLayoutWrongControllerClass, and the message names the class the scene really has.
  auto wrong = Layout::instantiate<NavigationController>("Screens", "Title");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message.find("TitleScreen"), std::string::npos);
  EXPECT_EQ(wrong.error().code, kLayoutWrongControllerClass);
}

// A device-specific file wins over the plain name, and a navigation scene wraps its root.
TEST_F(UiLayoutTest, ResolvesDeviceFilesAndNavigationScenes) {
  // The file with the device suffix names its first scene in "initial". The Nav scene's "root"
  // refers to the Title scene, which becomes the navigation stack's top.
  testsupport::writeBytes(dir.file("Main~iPhone.json"), R"({"initial": "Nav", "scenes": {
      "Nav": {"controller": "NavigationController", "root": "Title"},
      "Title": {"controller": "TitleScreen",
                "view": {"class": "View", "subviews": [{"class": "Label", "outlet": "title"}]}}}})");
  // The plain file has no scenes, so building "Main" succeeds only if the suffixed file is the one
  // chosen.
  testsupport::writeBytes(dir.file("Main.json"), R"({"scenes": {}})");
  ASSERT_TRUE(Device::configure("iphone-8"));
  EXPECT_EQ(Layout::resolveName("Main"), "Main~iPhone");
  auto result = Layout::instantiateInitialController("Main");
  ASSERT_TRUE(result) << result.error().message;
  auto nav = std::dynamic_pointer_cast<NavigationController>(*result);
  ASSERT_NE(nav, nullptr);
  auto* top = dynamic_cast<TitleScreen*>(nav->topViewController());
  ASSERT_NE(top, nullptr);
  // The outlets are bound only when the view loads, so heading is checked after loadViewIfNeeded.
  top->loadViewIfNeeded();
  EXPECT_NE(top->heading, nullptr);
}

// Views registered with their own class own the outlets of the scene they are the root of
// (a cell), and a collection view hands out cells from that scene, reused once recycled.
class NameCell : public CollectionViewCell {
 public:
  Label* name = nullptr;
  int reuses = 0;
  void prepareForReuse() override { ++reuses; }
};

TEST_F(UiLayoutTest, CellScenesBindToTheCellAndAreReused) {
  // The scene below has no controller, and its root view is a NameCell, so the "name" outlet binds
  // to the cell itself.
  Bindings<NameCell>::shared().outlet("name", &NameCell::name);
  Layout::registerViewClass<NameCell>("NameCell");
  testsupport::writeBytes(dir.file("NameCell.json"), R"({"scenes": {"NameCell": {"view":
      {"class": "NameCell", "frame": [0, 0, 50, 50],
       "subviews": [{"class": "Label", "outlet": "name", "frame": [0, 0, 50, 20]}]}}}})");

  struct Source : CollectionViewDataSource {
    int count = 30;
    int numberOfItemsInSection(CollectionView*, int) override { return count; }
    CollectionViewCellPtr cellForItemAtIndexPath(CollectionView* view, IndexPath ip) override {
      auto cell = view->dequeueReusableCell("name", ip);
      if (auto* named = dynamic_cast<NameCell*>(cell.get()); named && named->name)
        named->name->setText(std::to_string(ip.item));
      return cell;
    }
  } source;
  auto grid = View::create<CollectionView>(Rect::make(0, 0, 110, 110));
  grid->registerCellLayout("NameCell", "name");
  grid->collectionViewLayout().setItemSize({50, 50});
  grid->setDataSource(&source);
  grid->reloadData();
  grid->layoutIfNeeded();

  // Two columns of 50 with 10 between; the first two rows are visible.
  auto* first = dynamic_cast<NameCell*>(grid->cellForItemAtIndexPath(IndexPath::forItem(0)));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(first->name, nullptr);
  EXPECT_EQ(first->name->text(), "0");
  // Two columns fill the width of 110, so rows start every 60 points. The point (80, 70) lies in
  // column 1 of row 1, which is item 2 × 1 + 1 = 3. The point x 55 falls in the gap from 50 to 60.
  // Thirty items make 15 rows, so the height is 15 × 50 + 14 × 10 = 890.
  EXPECT_EQ(grid->indexPathForItemAtPoint({80, 70}), IndexPath::forItem(3));
  EXPECT_EQ(grid->indexPathForItemAtPoint({55, 20}), std::nullopt);  // the gap
  EXPECT_EQ(grid->collectionViewLayout().contentSize().height, 15 * 50 + 14 * 10);

  // Scrolled far down, the first rows' cells come back for the new rows.
  grid->setContentOffset({0, 600});
  grid->layoutIfNeeded();
  EXPECT_EQ(grid->cellForItemAtIndexPath(IndexPath::forItem(0)), nullptr);
  auto* later = dynamic_cast<NameCell*>(grid->cellForItemAtIndexPath(IndexPath::forItem(20)));
  ASSERT_NE(later, nullptr);
  EXPECT_EQ(later->name->text(), "20");
  int reused = 0;
  // The cast relies on every cell here coming from the NameCell scene.
  for (auto* cell : grid->visibleCells()) reused += static_cast<NameCell*>(cell)->reuses;
  EXPECT_GT(reused, 0);
}

// The application's fallback screen is a real layout resource: it must build and bind.
TEST_F(UiLayoutTest, DemoScreenResourceBuilds) {
  // Clearing the directory makes Layout read the bundled resources instead of the test's temporary
  // directory.
  Layout::setDirectory({});
  auto result = Layout::instantiate<DemoViewController>("Demo", {});
  ASSERT_TRUE(result) << result.error().message;
  (*result)->loadViewIfNeeded();
  EXPECT_NE((*result)->slider, nullptr);
  EXPECT_NE((*result)->valueLabel, nullptr);
  EXPECT_NE((*result)->box, nullptr);
  EXPECT_NE((*result)->spinner, nullptr);
}

}  // namespace
