// Scripts read and run against the launched application's camera screen on the test clock,
// over a simulated camera that the runner gives frames as time passes.

#include "app/scripting/script_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "../../screens/camera/camera_screen_fixture.h"
#include "../../screens/settings/settings_test_support.h"
#include "media/hk_file_utility.h"
#include "platform/av/reading/movie_asset.h"
#include "platform/image/image_codec.h"
#include "platform/photos/photo_library.h"
#include "platform/photos/photo_library_alerts.h"
#include "screens/gallery/gallery_view_controller.h"
#include "screens/gallery/preview_view_controller.h"

using namespace umbrix;

// Text drawing starts Pango, which reads the font configuration on a thread of its own and hands
// it over through GLib's locks; Cairo recycles small objects between threads through atomics.
// ThreadSanitizer cannot see inside these uninstrumented libraries, so reports from within them
// are noise here.
// The screens use the process-wide camera controller, which is never destroyed and keeps its
// last movie writer; that writer's finished writing thread is therefore still unjoined at exit.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libfontconfig.so\nrace:libglib-2.0.so\nrace:libcairo.so\n"
         "thread:platform::AssetWriterCore::start\n";
}

namespace {

namespace fs = std::filesystem;

struct ParseCase {
  const char* text;
  int line;             // of the error; 0: none
  const char* message;  // part of the error
};

TEST(ScriptParseTest, ReadsStepsAndNamesTheFirstBadLine) {
  const ParseCase cases[] = {
      {"# a demo\n\nmode MAX\n  capture  \nrecord 2.5\nscreenshot out.png\n", 0, ""},
      {"mode MAX\njump 3\n", 2, "unknown step \"jump\""},
      {"capture now\n", 1, "expected \"capture\""},
      {"tap\n", 1, "expected \"tap NAME\""},
      {"wait soon\n", 1, "number"},
      {"wait -1\n", 1, "number"},
      {"record 2s\n", 1, "number"},
      {"tap-at 10 y\n", 1, "X and Y"},
      {"mode max\n", 1, "NORM, HIGH or MAX"},
      {"timer 5\n", 1, "0, 3, 10"},
      {"timer 3.5\n", 1, "0, 3, 10"},
      {"switch audio\n", 1, "photo or video"},
      {"rotate sideways\n", 1, "orientation"},
      {"slide zoomSlider much\n", 1, "number"},
      {"page forward\n", 1, "next or previous"},
      {"select 1 x\n", 1, "whole numbers"},
      {"select 1.5\n", 1, "whole numbers"},
      {"select\n", 1, "expected \"select INDEX...\""},
      {"alert\n", 1, "expected \"alert TITLE\""},
      {"back 2\n", 1, "expected \"back\""},
      {"confirm-deletions maybe\n", 1, "yes or no"},
      {"key up\n", 1, "the key is backspace, delete"},
      {"type\n", 1, "expected \"type TEXT\""},
      // Times the run loop cannot wait for.
      {"wait 1e308\n", 1, "from 0 to 86400"},
      {"wait 86400.5\n", 1, "from 0 to 86400"},
      {"record 1e10\n", 1, "from 0 to 86400"},
      {"wait inf\n", 1, "number"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    const ScriptRunner::Script script = ScriptRunner::parse(c.text);
    if (c.line == 0) {
      ASSERT_FALSE(script.error) << script.error->description();
      ASSERT_EQ(script.steps.size(), 4u);
      EXPECT_EQ(script.steps[1].verb, "capture");
      EXPECT_EQ(script.steps[1].line, 4);
      EXPECT_EQ(script.steps[2].arguments, std::vector<std::string>{"2.5"});
      continue;
    }
    ASSERT_TRUE(script.error);
    EXPECT_EQ(script.error->line, c.line);
    EXPECT_NE(script.error->message.find(c.message), std::string::npos) << script.error->message;
  }
  EXPECT_TRUE(ScriptRunner::parseFile("/nonexistent/script.txt").error);
}

// What is no script is refused, with the reason, before anything runs: a folder (which reads
// as empty), a device that never ends, a file larger than any script. The reading is bounded.
TEST(ScriptParseTest, AFileThatIsNoScriptIsRefusedWithTheReason) {
  testsupport::TempDir dir;
  const std::string large = dir.file("large.txt");
  {
    std::ofstream out(large);
    for (int i = 0; i < 200000; ++i) out << "wait 0\n";  // 1.4 MB
  }
  const struct {
    std::string path;
    const char* reason;
  } rows[] = {
      {dir.path(), "it is a folder"},
      {"/dev/zero", "it is larger than 1 MB, which no script is"},
      {large, "it is larger than 1 MB, which no script is"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    const ScriptRunner::Script script = ScriptRunner::parseFile(row.path);
    ASSERT_TRUE(script.error);
    EXPECT_TRUE(script.steps.empty());
    EXPECT_EQ(script.error->description(),
              "cannot read the script " + row.path + ": " + row.reason);
    std::ostringstream out, err;
    EXPECT_EQ(runScriptFile(row.path, out, err), 2);
    EXPECT_NE(err.str().find(row.reason), std::string::npos) << err.str();
    EXPECT_EQ(out.str(), "");
  }
}

class ScriptRunnerTest : public CameraScreenTest {
 protected:
  explicit ScriptRunnerTest(const char* profile = "iphone-8") : CameraScreenTest(profile, true) {
    platform::PhotoLibrary::resetSharedLibrary(pictures_.path());
    auto& photos = platform::PhotoLibrary::sharedPhotoLibrary();
    photos.setAccessPrompt(platform::PhotoLibrary::fixedAccessAnswer(true));
    std::atomic<bool> answered{false};
    photos.requestAuthorization([&](platform::PhotoAuthorizationStatus) { answered = true; });
    EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return answered.load(); }, 30));
    auto& application = platform::Application::shared();
    application.reset();
    application.setDelegate(&delegate_);
    EXPECT_TRUE(application.launch({}, "Main", "Demo"));
    advance(0.5);
  }
  ~ScriptRunnerTest() override {
    if (camera_->videoCamera()) camera_->videoCamera()->stopCameraCapture();
    platform::Application::shared().reset();
    platform::PhotoLibrary::resetSharedLibrary("");
  }

  // The launched camera screen.
  ViewController* screen() const {
    auto* navigation = dynamic_cast<platform::NavigationController*>(
        platform::Application::shared().keyWindow()->rootViewController());
    return navigation ? dynamic_cast<ViewController*>(navigation->viewControllers().front().get())
                      : nullptr;
  }

  std::optional<ScriptRunner::Error> run(const std::string& text) {
    const ScriptRunner::Script script = ScriptRunner::parse(text);
    EXPECT_FALSE(script.error);
    ScriptRunner runner(out_);
    return runner.run(script.steps);
  }
  // Runs the case's script and expects it to stop at its line with an error that says its
  // message.
  void expectStop(const ParseCase& c) {
    SCOPED_TRACE(c.text);
    const auto error = run(c.text);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->line, c.line);
    EXPECT_NE(error->message.find(c.message), std::string::npos) << error->message;
  }
  std::vector<std::string> library(const std::string& extension) const {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(HKFileUtility::getLocalLibraryPath(), ec))
      if (e.path().extension() == extension) found.push_back(e.path().string());
    return found;
  }
  // Every state line printed, in order.
  std::vector<nlohmann::json> states() const {
    std::vector<nlohmann::json> found;
    std::istringstream lines(out_.str());
    for (std::string line; std::getline(lines, line);)
      if (!line.empty() && line.front() == '{') found.push_back(nlohmann::json::parse(line));
    return found;
  }
  // The last state line printed.
  nlohmann::json lastState() const {
    std::istringstream lines(out_.str());
    std::string line, last;
    while (std::getline(lines, line))
      if (!line.empty() && line.front() == '{') last = line;
    return nlohmann::json::parse(last);
  }

  // Hands launch URLs to the application's delegate, as the process entry does.
  struct Delegate : platform::ApplicationDelegate {
    bool openURL(platform::Application&, const std::string& url) override {
      return AppDelegate::shared().openURL(url);
    }
  };

  testsupport::TempDir pictures_;
  std::ostringstream out_;
  Delegate delegate_;
};

// The demo: MAX, a photo, two seconds of video and a picture of the result.
TEST_F(ScriptRunnerTest, TakesAPhotoAndATwoSecondMovieInMaxAndScreenshotsTheResult) {
  testsupport::TempDir shots;
  const std::string png = shots.file("result.png");
  const auto error = run("mode MAX\ncapture\nswitch video\nrecord 2\nstate\nscreenshot " + png);
  ASSERT_FALSE(error) << error->description();

  EXPECT_EQ(camera_->umbrixMode(), CameraMode::Max);
  ASSERT_EQ(library(".jpeg").size(), 1u);
  const auto movies = library(".m4v");
  ASSERT_EQ(movies.size(), 1u);
  auto movie = platform::MovieAsset::open(movies[0]);
  ASSERT_TRUE(movie);
  EXPECT_NEAR((*movie)->duration().seconds(), 2.0, 0.5);  // within one frame of MAX

  const nlohmann::json state = lastState();
  EXPECT_EQ(state["screen"], "ViewController");
  EXPECT_EQ(state["labels"]["modeLabel"]["text"], "MAX");
  EXPECT_EQ(state["selected"]["btnMax"], true);
  EXPECT_EQ(state["selected"]["btnPhotoVideo"], true);
  EXPECT_EQ(state["captureMode"], "video");
  EXPECT_EQ(state["recording"], false);
  EXPECT_EQ(state["labels"]["lblVideoTime"]["text"], "00:00:00");
  EXPECT_EQ(state["hidden"]["imgMargat"], true);
  EXPECT_EQ(state["hidden"]["viewTime"], false);
  EXPECT_EQ(state["thumbnail"], true);
  EXPECT_EQ(state["media"], 2);

  auto picture = platform::imageFromFile(png);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->pixelWidth(), 750);
  EXPECT_EQ(picture->pixelHeight(), 1334);
}

// A launch URL, the background and back, a turn of the device, a slider and a tap at a point.
TEST_F(ScriptRunnerTest, OpensURLsAndDrivesTheApplicationEvents) {
  const platform::Rect flash =
      screen()->btnFlash->convertRectToView(screen()->btnFlash->bounds(), nullptr);
  const auto error =
      run("timer 3\ncapture\nbackground\nforeground\nwait 5\n"
          "open umbrix-korvane://video\nslide zoomSlider 2\n"
          "tap-at " +
          std::to_string(flash.midX()) + " " + std::to_string(flash.midY()) +
          "\nrotate landscape-left\nstate\n");
  ASSERT_FALSE(error) << error->description();
  const nlohmann::json state = lastState();
  // The countdown went with the background: no photo.
  EXPECT_TRUE(library(".jpeg").empty());
  EXPECT_EQ(state["countingDown"], false);
  EXPECT_EQ(state["selfTimer"], 3);
  EXPECT_EQ(state["captureMode"], "video");
  EXPECT_EQ(state["labels"]["modeLabel"]["text"], "MAX");
  EXPECT_EQ(state["labels"]["lblZoom"]["text"], "x 2.0");
  EXPECT_EQ(state["selected"]["btnFlash"], true);
  EXPECT_EQ(state["labels"]["flashLabel"]["text"], "ON");
  // The phone stays upright.
  EXPECT_EQ(platform::Application::shared().interfaceOrientation(),
            platform::InterfaceOrientation::Portrait);
}

// The self-timer holds a recording back: the step records once the countdown is over.
TEST_F(ScriptRunnerTest, RecordWaitsForTheSelfTimer) {
  const auto error = run("switch video\ntimer 3\nrecord 1\nstate\n");
  ASSERT_FALSE(error) << error->description();
  EXPECT_EQ(library(".m4v").size(), 1u);
  EXPECT_EQ(lastState()["recording"], false);
  EXPECT_EQ(lastState()["countingDown"], false);
}

TEST_F(ScriptRunnerTest, StopsAtAStepThatCannotBeCarriedOut) {
  const ParseCase cases[] = {
      {"mode HIGH\ntap btnNope\nmode MAX\n", 2, "no element \"btnNope\""},
      {"slide btnFlash 2\n", 1, "no slider"},
      {"record 1\n", 1, "video mode"},
      {"screenshot /nonexistent/dir/x.png\n", 1, "cannot write"},
      {"switch video\ntimer 10\ncapture\nswitch photo\n", 4, "does not move"},
  };
  for (const auto& c : cases) expectStop(c);
  // The steps before the failing one ran, the ones after did not.
  EXPECT_EQ(camera_->umbrixMode(), CameraMode::High);
}

// A capture or recording that files nothing (the library folder is a plain file, which stops
// root too) fails its step with the reason, instead of passing as if something were saved.
TEST_F(ScriptRunnerTest, CaptureAndRecordFailWhenNothingIsFiled) {
  const std::string folder = HKFileUtility::getLocalLibraryPath();
  fs::remove_all(folder);
  testsupport::writeBytes(folder, "not a folder");
  const ParseCase cases[] = {
      {"mode MAX\ncapture\nstate\n", 2, "the photo was not saved: cannot create a file in"},
      {"switch video\nrecord 1\nstate\n", 2, "the movie was not saved: cannot create a file in"},
      {"switch video\ncapture\nwait 1\ncapture\n", 4, "the movie was not saved: "},
  };
  for (const auto& c : cases) {
    expectStop(c);
    run("alert Ok\n");  // a failed movie is also told in an alert
  }
  EXPECT_TRUE(platform::UserDefaults::standard().keys().empty());
}

// The settings through the steps on a phone and a tablet: opened, the help shown and drawn, back
// to the main panel, a tell-a-friend mail with its recipient typed into the composer and sent
// through a stand-in sendmail, and closed again.
class SettingsScriptTest : public ScriptRunnerTest,
                           public ::testing::WithParamInterface<const char*> {
 protected:
  SettingsScriptTest() : ScriptRunnerTest(GetParam()) {}
};

TEST_P(SettingsScriptTest, OpensTheHelpAndSendsATellAFriendMail) {
  settingstest::ScopedPath path;
  path.addProgram("sendmail", "/bin/cat >\"" + path.dir() + "/sent.$$\"\n");
  testsupport::TempDir shots;
  const std::string png = shots.file("help.png");
  const auto error =
      run("tap settingsButton\nstate\ntap howToUseModeButton\nstate\nscreenshot " + png +
          "\ntap switchBack\nstate\ntap tellFriendButton\nstate\ntap toField\n"
          "type friend@example.org\ntap send\nstate\ntap btnBackSettingsTap\nstate\n");
  ASSERT_FALSE(error) << error->description();

  const auto seen = states();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0]["settingsPanel"], "main");
  EXPECT_EQ(seen[1]["settingsPanel"], "help");
  EXPECT_EQ(seen[2]["settingsPanel"], "main");
  EXPECT_EQ(seen[3]["screen"], "MailComposer");
  EXPECT_EQ(seen[3]["subject"], "Good iPhone app");
  EXPECT_EQ(seen[4]["screen"], "ViewController");
  EXPECT_EQ(seen[4]["settingsPanel"], "main") << "the settings stay open behind the mail";
  EXPECT_EQ(seen[5]["settingsOpened"], false);
  EXPECT_TRUE(seen[5]["settingsPanel"].is_null());

  const auto shot = platform::imageFromFile(png);
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->pixelWidth(), Device::mainScreenSize().width * Device::mainScreenScale());

  std::vector<std::string> sent;
  for (const auto& e : fs::directory_iterator(path.dir()))
    if (e.path().filename().string().rfind("sent.", 0) == 0) sent.push_back(e.path().string());
  ASSERT_EQ(sent.size(), 1u);
  std::ifstream in(sent[0]);
  const std::string message((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(message.find("To: friend@example.org"), std::string::npos) << message;
  EXPECT_NE(message.find("filename=icon.jpeg"), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(Devices, SettingsScriptTest, ::testing::Values("iphone-8", "ipad"));

// The gallery screens driven through the top of the navigation stack.
class GalleryScriptTest : public ScriptRunnerTest {
 protected:
  GalleryScriptTest() {
    GalleryViewController::registerLayoutClass();
    PreviewViewController::registerLayoutClass();
  }
  std::size_t mediaFiles() const { return library(".jpeg").size() + library(".m4v").size(); }
  // The pictures and movies in the photo library's folder.
  std::size_t mirrored() const {
    std::size_t count = 0;
    for (const auto& e : fs::recursive_directory_iterator(pictures_.path())) {
      const auto ext = e.path().extension();
      if (e.is_regular_file() && (ext == ".jpeg" || ext == ".jpg" || ext == ".m4v")) ++count;
    }
    return count;
  }
};

// Two photos and a movie; the thumbnail opens the newest, a page turn, a deletion there, back to
// the grid, two items selected by a long press and drag, and deleted after the confirmation.
TEST_F(GalleryScriptTest, OpensPagesDeletesAndSelectsThroughTheScreensOnTop) {
  const auto error =
      run("confirm-deletions yes\ncapture\ncapture\nswitch video\nrecord 1\n"
          "tap previewImageView\nstate\npage next\nstate\ntap deleteAction\nstate\n"
          "back\nstate\nselect 0 1\nstate\ntap trashButton\nstate\nalert Cancel\nstate\n"
          "select 1\nstate\ntap trashButton\nalert Delete\nstate\nback\nstate\n");
  ASSERT_FALSE(error) << error->description();
  const std::vector<nlohmann::json> s = states();
  ASSERT_EQ(s.size(), 10u);

  EXPECT_EQ(s[0]["screen"], "PreviewViewController");
  EXPECT_EQ(s[0]["title"], "1 of 3");
  EXPECT_EQ(s[1]["title"], "2 of 3");
  EXPECT_EQ(s[1]["page"], 1);
  // The second photo went from the folder and from the photo library alike.
  EXPECT_EQ(s[2]["items"], 2);
  EXPECT_EQ(s[3]["screen"], "GalleryViewController");
  EXPECT_EQ(s[3]["items"], 2);
  EXPECT_EQ(s[3]["selecting"], false);
  EXPECT_EQ(s[4]["selecting"], true);
  EXPECT_EQ(s[4]["selectedItems"], nlohmann::json::array({0, 1}));
  EXPECT_EQ(s[5]["screen"], "AlertController");
  EXPECT_EQ(s[5]["title"], "Delete Items");
  EXPECT_EQ(s[5]["actions"], nlohmann::json::array({"Delete", "Cancel"}));
  // Declined: the selection stays; a tap then takes the second item out of it.
  EXPECT_EQ(s[6]["screen"], "GalleryViewController");
  EXPECT_EQ(s[6]["selectedItems"], nlohmann::json::array({0, 1}));
  EXPECT_EQ(s[7]["selectedItems"], nlohmann::json::array({0}));
  EXPECT_EQ(s[8]["items"], 1);
  EXPECT_EQ(s[9]["screen"], "ViewController");
  EXPECT_EQ(s[9]["items"], 1);
  EXPECT_EQ(mediaFiles(), 1u);
  EXPECT_EQ(mirrored(), 1u);
}

// No answer given beforehand: the photo library asks with alerts of its own over the screens, and
// the script answers them like any alert.
class PhotoQuestionsScriptTest : public GalleryScriptTest {
 protected:
  PhotoQuestionsScriptTest() {
    platform::PhotoLibrary::resetSharedLibrary(pictures_.file("undecided"));
    auto& photos = platform::PhotoLibrary::sharedPhotoLibrary();
    photos.setAccessPrompt(platform::alertAccessPrompt());
    photos.setDeletePrompt(platform::alertDeletePrompt());
  }
};

TEST_F(PhotoQuestionsScriptTest, AllowingMirrorsEveryCaptureAfterAskingOnce) {
  const auto error = run("capture\nstate\nalert Allow\nstate\ncapture\nstate\n");
  ASSERT_FALSE(error) << error->description();
  const std::vector<nlohmann::json> s = states();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0]["screen"], "AlertController");
  EXPECT_EQ(s[0]["title"], platform::PhotoLibraryAlertText::kAccessTitle);
  EXPECT_EQ(s[0]["actions"], nlohmann::json::array({"Don't Allow", "Allow"}));
  EXPECT_EQ(s[1]["screen"], "ViewController");
  EXPECT_EQ(s[2]["screen"], "ViewController");  // not asked again
  EXPECT_EQ(library(".jpeg").size(), 2u);
  EXPECT_EQ(mirrored(), 2u);
}

TEST_F(PhotoQuestionsScriptTest, DontAllowKeepsCapturesInTheMediaLibraryOnly) {
  const auto error =
      run("switch video\nrecord 1\nstate\nalert Don't Allow\nstate\nalert Ok\n"
          "switch photo\ncapture\nstate\n");
  ASSERT_FALSE(error) << error->description();
  const std::vector<nlohmann::json> s = states();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0]["title"], platform::PhotoLibraryAlertText::kAccessTitle);
  // Refused while saving a movie: the user is told, and where to change it.
  EXPECT_EQ(s[1]["title"], "Photo access denied");
  EXPECT_NE(s[1]["message"].get<std::string>().find("\"Save to Pictures\" in the settings"),
            std::string::npos);
  EXPECT_EQ(s[2]["screen"], "ViewController");  // not asked again
  EXPECT_EQ(library(".m4v").size(), 1u);
  EXPECT_EQ(library(".jpeg").size(), 1u);
  EXPECT_EQ(mirrored(), 0u);
}

// Escape puts the access question away unanswered: no copy and no "denied" alert this time, and
// the next capture asks again (before, Escape kept a permanent "Don't Allow").
TEST_F(PhotoQuestionsScriptTest, EscapeLeavesTheAccessQuestionForNextTime) {
  auto error = run("capture\nstate\n");
  ASSERT_FALSE(error) << error->description();
  ASSERT_TRUE(
      platform::Application::shared().keyWindow()->handleKeyCommand(platform::KeyCommand::Back));
  error = run("wait 1\nstate\ncapture\nstate\nalert Allow\nstate\n");
  ASSERT_FALSE(error) << error->description();
  const std::vector<nlohmann::json> s = states();
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0]["title"], platform::PhotoLibraryAlertText::kAccessTitle);
  EXPECT_EQ(s[1]["screen"], "ViewController") << s[1].dump();
  EXPECT_EQ(s[2]["screen"], "AlertController");
  EXPECT_EQ(s[2]["title"], platform::PhotoLibraryAlertText::kAccessTitle) << "not asked again";
  EXPECT_EQ(s[3]["screen"], "ViewController");
  EXPECT_EQ(library(".jpeg").size(), 2u);
  EXPECT_EQ(mirrored(), 1u);
}

// The question names the folder chosen with --photo-library, not the Pictures folder.
TEST(PhotoQuestionTexts, NameTheLibrarysFolder) {
  EXPECT_EQ(platform::accessQuestionTitle(""), platform::PhotoLibraryAlertText::kAccessTitle);
  EXPECT_EQ(platform::accessQuestionMessage(""), platform::PhotoLibraryAlertText::kAccessMessage);
  EXPECT_EQ(platform::accessQuestionTitle("/media/usb/shots"),
            "Umbrix Camera would like to add to /media/usb/shots");
  const std::string message = platform::accessQuestionMessage("/media/usb/shots");
  EXPECT_NE(message.find("copied into /media/usb/shots,"), std::string::npos) << message;
  EXPECT_EQ(message.find("Pictures"), std::string::npos) << message;
}

// Deleting a mirrored item asks the photo library's question after the screen's own; "Cancel"
// keeps it in both places, "Delete" removes it from both, in the preview and in the gallery.
TEST_F(PhotoQuestionsScriptTest, DeletingAMirroredItemAsksAndDoesWhatTheAnswerSays) {
  const auto error =
      run("capture\nalert Allow\ncapture\ncapture\n"
          "tap previewImageView\ntap deleteAction\nstate\nalert Cancel\nstate\n"
          "tap deleteAction\nalert Delete\nstate\n"
          "back\nselect 0\ntap trashButton\nalert Delete\nstate\nalert Cancel\nstate\n"
          "select 0\ntap trashButton\nalert Delete\nalert Delete\nstate\n");
  ASSERT_FALSE(error) << error->description();
  const std::vector<nlohmann::json> s = states();
  ASSERT_EQ(s.size(), 6u);
  EXPECT_EQ(s[0]["screen"], "AlertController");
  EXPECT_EQ(s[0]["title"], "Allow Umbrix Camera to delete this photo?");
  EXPECT_EQ(s[0]["actions"], nlohmann::json::array({"Cancel", "Delete"}));
  EXPECT_EQ(s[1]["screen"], "PreviewViewController");
  EXPECT_EQ(s[1]["items"], 3);
  EXPECT_EQ(s[2]["items"], 2);
  EXPECT_EQ(s[3]["title"], "Allow Umbrix Camera to delete this photo?");
  EXPECT_EQ(s[4]["screen"], "GalleryViewController");
  EXPECT_EQ(s[4]["items"], 2);
  EXPECT_EQ(s[5]["items"], 1);
  EXPECT_EQ(library(".jpeg").size(), 1u);
  EXPECT_EQ(mirrored(), 1u);
}

// A grid longer than the screen: select brings the items it picks into view first.
TEST_F(GalleryScriptTest, SelectScrollsToItemsOffTheScreen) {
  const std::string folder = HKFileUtility::getLocalLibraryPath();
  fs::create_directories(folder);
  std::vector<std::uint8_t> grey(16 * 12 * 4, 128);
  const std::string picture =
      platform::encodeJPEG(*platform::Image::make(16, 12, std::move(grey)), 0.8);
  for (int i = 0; i < 60; ++i) {
    const std::string path = folder + "/" + std::to_string(1700000000 + i) + ".000000.jpeg";
    testsupport::writeBytes(path, picture);
    testsupport::writeBytes(path + ".thumb", picture);
  }
  AppDelegate::shared().reloadAssetsCache();
  const auto error = run("tap previewImageView\nback\nselect 59\nstate\nselect 0 58\nstate\n");
  ASSERT_FALSE(error) << error->description();
  const std::vector<nlohmann::json> s = states();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0]["screen"], "GalleryViewController");
  EXPECT_EQ(s[0]["selectedItems"], nlohmann::json::array({59}));
  auto chosen = s[1]["selectedItems"].get<std::vector<int>>();
  std::sort(chosen.begin(), chosen.end());
  EXPECT_EQ(chosen, (std::vector<int>{0, 58, 59}));
}

// Steps aimed at a screen that is not on top stop the run with what is on top instead.
TEST_F(GalleryScriptTest, StopsAtStepsForAScreenThatIsNotOnTop) {
  const ParseCase cases[] = {
      {"page next\n", 1, "the ViewController is on top"},
      {"select 0\n", 1, "the ViewController is on top"},
      {"alert Delete\n", 1, "no alert is shown"},
      {"back\n", 1, "no screen to go back to"},
      // With nothing taken yet the thumbnail opens the gallery.
      {"tap previewImageView\nselect 0\n", 2, "no item 0"},
      {"tap previewImageView\ncapture\n", 2, "the camera screen is not on top"},
      {"tap previewImageView\ntap btnMax\n", 2,
       "no element \"btnMax\" on the GalleryViewController"},
      {"capture\ntap previewImageView\npage next\n", 3, "no next page (on page 1 of 1)"},
      {"capture\ntap previewImageView\npage previous\n", 3, "no previous page"},
      {"tap previewImageView\nback\nselect 0\ntap trashButton\nalert OK\n", 5,
       "offers Delete, Cancel"},
      {"tap previewImageView\nback\nselect 0\ntap trashButton\nback\n", 5, "covers the screen"},
  };
  for (const auto& c : cases) {
    expectStop(c);
    // Back to the camera screen for the next case.
    (void)run("alert Cancel\n");
    while (!run("back\n")) {
    }
  }
  EXPECT_EQ(mediaFiles(), 2u);
}

}  // namespace
