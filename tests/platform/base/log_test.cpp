#include "platform/base/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/base/device.h"
#include "platform/base/escape.h"
#include "platform/base/log_debug.h"
#include "platform/base/paths.h"

using namespace platform;

namespace {
struct Thing {
  std::string description() const { return "<thing>"; }
};
}  // namespace

TEST(Log, FormatsPrintfConversionsAndObjectDescriptions) {
  EXPECT_EQ(formatLog("url recieved: %@", {toLogArg(std::string("umbrix-korvane://video"))}),
            "url recieved: umbrix-korvane://video");
  EXPECT_EQ(formatLog("w = %.1f   h = %.1f", {toLogArg(320.0), toLogArg(568)}),
            "w = 320.0   h = 568.0");
  EXPECT_EQ(formatLog("Set ISO %0.02f", {toLogArg(1285.0f)}), "Set ISO 1285.00");
  EXPECT_EQ(formatLog("%d of %lu", {toLogArg(5), toLogArg(10UL)}), "5 of 10");
  EXPECT_EQ(formatLog("%@ and %@", {toLogArg(Thing{})}), "<thing> and ");
  EXPECT_EQ(formatLog("100%% %s", {toLogArg("done")}), "100% done");
}

TEST(Log, CaptureSeesLinesWithoutTheirTimestamp) {
  LogCapture capture;
  log("Commit exposure");
  log("Unable to lock device for exposure");
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{"Commit exposure", "Unable to lock device for exposure"}));
}

// Warnings always reach standard error; diagnostics only when verbose logging is on, from the
// environment or set later. The capture sees both either way.
TEST(Log, DiagnosticLinesShowOnlyWhenVerbose) {
  struct Case {
    const char* environment;  // UMBRIX_LOG, or null for unset
    int set;                  // -1: leave as the environment says, else setVerboseLogging
    bool diagnosticsShown;
  };
  const Case cases[] = {{nullptr, -1, false},
                        {"debug", -1, true},
                        {"info", -1, false},
                        {nullptr, 1, true},
                        {"debug", 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.environment ? c.environment : "(unset)") + " set " +
                 std::to_string(c.set));
    if (c.environment) {
      ::setenv("UMBRIX_LOG", c.environment, 1);
    } else {
      ::unsetenv("UMBRIX_LOG");
    }
    resetVerboseLoggingForTesting();
    if (c.set >= 0) setVerboseLogging(c.set == 1);
    LogCapture capture;
    testing::internal::CaptureStderr();
    debug("Set ISO %0.02f", 1600.0);
    log("Photo library: cannot open %@", "x.sqlite");
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed.find("Set ISO 1600.00") != std::string::npos, c.diagnosticsShown) << printed;
    EXPECT_NE(printed.find("Photo library: cannot open x.sqlite"), std::string::npos) << printed;
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{"Set ISO 1600.00", "Photo library: cannot open x.sqlite"}));
  }
  ::unsetenv("UMBRIX_LOG");
  resetVerboseLoggingForTesting();
}

TEST(Paths, HomeResolutionOrder) {
  setenv("UMBRIX_HOME", "/env/home", 1);
  EXPECT_EQ(Paths::resolveHome(std::string("/cli")).value(), "/cli");
  EXPECT_EQ(Paths::resolveHome(std::nullopt).value(), "/env/home");
  unsetenv("UMBRIX_HOME");
  setenv("XDG_DATA_HOME", "/xdg", 1);
  EXPECT_EQ(Paths::resolveHome(std::nullopt).value(), "/xdg/umbrix");
  unsetenv("XDG_DATA_HOME");
  setenv("HOME", "/users/me", 1);
  EXPECT_EQ(Paths::resolveHome(std::nullopt).value(), "/users/me/.local/share/umbrix");
  Paths::setHome("/some/home/");
  EXPECT_EQ(Paths::documentsDirectory(), "/some/home/Documents");
}

TEST(Device, ProfilesGiveIdiomBoundsAndScaleFactor) {
  struct Row {
    const char* name;
    InterfaceIdiom idiom;
    Size size;
    double scale;
    double factor;
  };
  for (const Row& row : {Row{"iphone-se", InterfaceIdiom::Phone, {320, 568}, 2, 1.0},
                         Row{"iphone-8", InterfaceIdiom::Phone, {375, 667}, 2, 375.0 / 320},
                         Row{"iphone-x", InterfaceIdiom::Phone, {375, 812}, 3, 375.0 / 320},
                         Row{"iphone-xr", InterfaceIdiom::Phone, {414, 896}, 2, 414.0 / 320},
                         Row{"ipad", InterfaceIdiom::Pad, {768, 1024}, 2, 768.0 / 320},
                         Row{"desktop", InterfaceIdiom::Pad, {1280, 720}, 1, 720.0 / 320}}) {
    ASSERT_TRUE(Device::configure(row.name)) << row.name;
    EXPECT_EQ(Device::userInterfaceIdiom(), row.idiom) << row.name;
    EXPECT_EQ(Device::mainScreenSize(), row.size) << row.name;
    EXPECT_EQ(Device::mainScreenScale(), row.scale) << row.name;
    EXPECT_DOUBLE_EQ(Device::screenScaleFactor(), row.factor) << row.name;
  }
  EXPECT_FALSE(Device::configure("nokia-3310"));
  EXPECT_EQ(Device::profile().name, "desktop");
  Device::configure(Device::defaultProfileName());
  EXPECT_FALSE(Device::machineIdentifier().empty());
}

// With no profile named, the display's shape and size choose: a landscape display at least
// 1024 pixels wide is a laptop's or desktop's, anything else a phone's (or unknown).
TEST(Device, DisplayChoosesTheProfileWhenNoneIsNamed) {
  const struct {
    DisplayInfo display;
    const char* profile;
  } rows[] = {
      {{1920, 1080}, "desktop"},  {{1366, 768}, "desktop"},  {{1024, 768}, "desktop"},
      {{3840, 2160}, "desktop"},  {{1023, 600}, "iphone-8"}, {{800, 480}, "iphone-8"},
      {{720, 1440}, "iphone-8"},   // a Linux phone's portrait screen
      {{1080, 1920}, "iphone-8"},  // a portrait monitor
      {{1024, 1024}, "iphone-8"},  // square: not landscape
      {{0, 0}, "iphone-8"},        // no display known
  };
  for (const auto& row : rows)
    EXPECT_STREQ(Device::profileNameForDisplay(row.display), row.profile)
        << row.display.width << " x " << row.display.height;
}

// The desktop window opens two thirds as wide as a 16:9 display, as high as 16:9 gives, at
// least the smallest window; it is resized only in the desktop profile and never below that.
TEST(Device, DesktopWindowSizeFollowsTheDisplayAndTheUser) {
  const struct {
    DisplayInfo display;
    Size window;
  } rows[] = {
      {{1920, 1080}, {1280, 720}}, {{2560, 1440}, {1707, 960}}, {{1366, 768}, {960, 600}},
      {{1920, 1200}, {1280, 720}}, {{2560, 1080}, {1280, 720}},  // wider than 16:9: by height
      {{0, 0}, {1280, 720}},
  };
  for (const auto& row : rows)
    EXPECT_EQ(Device::desktopWindowSizeFor(row.display), row.window)
        << row.display.width << " x " << row.display.height;

  ASSERT_TRUE(Device::configure("ipad"));
  EXPECT_FALSE(Device::setWindowSize({1600, 900}));
  EXPECT_EQ(Device::mainScreenSize(), (Size{768, 1024}));
  ASSERT_TRUE(Device::configure("desktop"));
  EXPECT_TRUE(Device::isDesktop());
  EXPECT_STREQ(Device::layoutSuffix(), "~Desktop");
  EXPECT_TRUE(Device::setWindowSize({1600, 900}));
  EXPECT_EQ(Device::mainScreenSize(), (Size{1600, 900}));
  // The controls keep their sizes: the scale factor is the profile's, not the window's.
  EXPECT_DOUBLE_EQ(Device::screenScaleFactor(), 720.0 / 320);
  for (Size refused : {Size{959, 900}, Size{1600, 599}, Size{0, 0}, Size{-1, 800}})
    EXPECT_FALSE(Device::setWindowSize(refused)) << refused.width << " x " << refused.height;
  EXPECT_EQ(Device::mainScreenSize(), (Size{1600, 900}));
  // A laptop's camera looks out of a landscape screen; a phone profile after it is upright.
  EXPECT_EQ(Device::orientation(), DeviceOrientation::LandscapeLeft);
  ASSERT_TRUE(Device::configure("desktop"));
  EXPECT_EQ(Device::mainScreenSize(), (Size{1280, 720})) << "a new profile starts at its size";
  Device::configure(Device::defaultProfileName());
  EXPECT_EQ(Device::orientation(), DeviceOrientation::Portrait);
  EXPECT_FALSE(Device::isDesktop());
}

// A file name or a URL in a log line never drives the terminal or splits the line: control
// characters reach standard error (and the capture) escaped, whatever the level.
TEST(Log, ControlCharactersInALineAreEscaped) {
  const struct {
    std::string text, written;
  } rows[] = {
      {"skipping \x1b]0;pwned\a.jpeg", "skipping \\x1B]0;pwned\\x07.jpeg"},
      {"clear \x1b[2J now", "clear \\x1B[2J now"},
      {"two\nlines\r\tand\\", "two\\nlines\\r\\tand\\\\"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del \x7f", "del \\x7F"},
      {"C1 \xc2\x9b"
       "2J",
       "C1 \\u009B2J"},                       // CSI as a UTF-8 character
      {"bare \x9b byte", "bare \\x9B byte"},  // not UTF-8
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7"},
      {"cut \xe2\x82", "cut \\xE2\\x82"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.written);
    EXPECT_EQ(escapeControlCharacters(row.text), row.written);
    LogCapture capture;
    log("%@", row.text);
    debug("%@", row.text);
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{row.written, row.written}));
  }
}
