/*
 * Tests for the command-line parser and the choice of profile to run. Each case passes a vector of
 * arguments to parseCommandLine and gets back a result that is either the parsed options or an
 * error with a message. Successful cases check the filled fields and the defaults. Failing cases
 * only check that the message contains a short fragment, so the wording around that fragment is
 * free to change. The last test passes the parsed options, together with an optional display size,
 * to profileToRun.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

using namespace umbrix;

using umbrix::parseCommandLine;

TEST(CommandLine, ParsesOptionsCommandsAndLaunchUrl) {
  // Options may come after the positional words. The non-option words, here "capture photo",
  // become the command, and each option takes the next argument as its value.
  auto parsed = parseCommandLine({"capture", "photo", "--mode", "MAX", "--home", "/tmp/h",
                                  "--device", "ipad", "--seconds", "3", "--seed", "7"});
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(parsed->command, (std::vector<std::string>{"capture", "photo"}));
  EXPECT_EQ(parsed->mode, "MAX");
  EXPECT_EQ(parsed->home, "/tmp/h");
  EXPECT_EQ(parsed->device, "ipad");
  // The text "3" is read as a number, so the value compares equal to 3.0.
  EXPECT_EQ(parsed->seconds, 3.0);
  EXPECT_EQ(parsed->seed, 7u);
  // camera and microphone are optionals, and EXPECT_FALSE here means no value was given.
  EXPECT_FALSE(parsed->camera);  // auto
  EXPECT_FALSE(parsed->microphone);
  EXPECT_FALSE(parsed->verbose);
  // A lone argument in the app's scheme becomes launchUrl rather than a command word, and flags
  // may still follow it.
  auto url = parseCommandLine({"umbrix-korvane://video", "--verbose"});
  ASSERT_TRUE(url);
  EXPECT_EQ(url->launchUrl, "umbrix-korvane://video");
  EXPECT_TRUE(url->verbose);
  // The simulated world's measurement options.
  auto world = parseCommandLine(
      {"--sensor-noise", "off", "--scene-still", "--shake", "2.5", "--scene-motion"});
  ASSERT_TRUE(world) << world.error().message;
  EXPECT_FALSE(world->simulation.noise);
  EXPECT_FALSE(world->simulation.pan);
  EXPECT_EQ(world->simulation.shakePixels, 2.5);
  EXPECT_TRUE(world->simulation.movingObject);
  // Without these options, noise and pan are both on, as the first parse shows.
  EXPECT_TRUE(parsed->simulation.noise && parsed->simulation.pan);
  // Noise reduction for this run; none given leaves the kept choice.
  EXPECT_FALSE(parsed->noiseReduction);
  // Each accepted spelling maps to its enum value; any other value, such as "on", is refused in
  // the next test.
  for (auto [text, mode] : {std::pair{"auto", denoise::NoiseReductionMode::Auto},
                            std::pair{"off", denoise::NoiseReductionMode::Off}}) {
    auto nr = parseCommandLine({"capture", "video", "--noise-reduction", text});
    ASSERT_TRUE(nr) << nr.error().message;
    EXPECT_EQ(nr->noiseReduction, mode);
  }
  // Night mode for a photo, its frame count forced or not.
  auto night = parseCommandLine({"capture", "photo", "--night", "--frames", "6"});
  ASSERT_TRUE(night) << night.error().message;
  EXPECT_TRUE(night->night);
  EXPECT_EQ(night->nightFrames, 6);
  EXPECT_FALSE(parsed->night);
}

TEST(CommandLine, RejectsBadInputWithAReason) {
  // A row pairs the arguments with a fragment that the error message has to contain.
  struct Row {
    std::vector<std::string> args;
    const char* reason;
  };
  // Numeric limits are checked after parsing. --seconds has to be finite, above zero and not too
  // large, so 1e999 overflows and is refused. --shake has to be 0 to 64 and --frames 1 to 15.
  // --window-size has to be WxH within size bounds, so 640x480 and 99999x720 both fail, and it
  // goes only with the desktop profile. Control characters in a refused URL are echoed as \x
  // escapes.
  for (const Row& row :
       {Row{{"--home"}, "needs a value"}, Row{{"--device", "pixel"}, "unknown device"},
        Row{{"--mode", "ULTRA"}, "NORM, HIGH or MAX"}, Row{{"--seconds", "-1"}, "positive"},
        Row{{"--frobnicate"}, "unknown option"}, Row{{"capture", "audio"}, "unknown command"},
        Row{{"--photo-access", "maybe"}, "allow or deny"}, Row{{"--camera"}, "needs a value"},
        Row{{"--camera", "none"}, "--camera takes"},
        Row{{"--camera", "pipeline:"}, "--camera takes"},
        Row{{"--camera", "file:"}, "--camera takes"},
        Row{{"--microphone", ""}, "--microphone takes"},
        Row{{"--microphone", "file:a.mov"}, "--microphone takes"},
        Row{{"devices", "all"}, "unknown command"},
        // Values the program cannot honour, refused like the ones above.
        Row{{"--seconds", "inf"}, "--seconds takes"}, Row{{"--seconds", "nan"}, "--seconds takes"},
        Row{{"--seconds", "1e10"}, "--seconds takes"},
        Row{{"--seconds", "1e-9"}, "--seconds takes"},
        Row{{"--seconds", "1e999"}, "--seconds takes"}, Row{{"--seconds", "0"}, "--seconds takes"},
        Row{{"--seconds", "abc"}, "--seconds takes"}, Row{{"--scene-light", "inf"}, "positive"},
        Row{{"--scene-light", "nan"}, "positive"}, Row{{"--sensor-noise", "low"}, "on or off"},
        Row{{"--shake", "-1"}, "0 to 64"}, Row{{"--shake", "100"}, "0 to 64"},
        Row{{"--shake"}, "needs a value"},
        Row{{"--noise-reduction", "on"}, "--noise-reduction takes auto or off"},
        Row{{"--noise-reduction"}, "needs a value"},
        Row{{"--home", ""}, "--home needs a non-empty value"},
        Row{{"capture", "photo", "--night", "--frames", "0"}, "1 to 15"},
        Row{{"capture", "photo", "--night", "--frames", "16"}, "1 to 15"},
        Row{{"capture", "photo", "--night", "--frames", "4x"}, "1 to 15"},
        Row{{"capture", "photo", "--frames", "4"}, "--frames goes with --night"},
        Row{{"capture", "video", "--night"}, "--night is for 'capture photo'"},
        Row{{"--photo-library", ""}, "non-empty"}, Row{{"--script", ""}, "non-empty"},
        Row{{"--screenshot", ""}, "non-empty"},
        Row{{"--window-size", "1280"}, "--window-size takes"},
        Row{{"--window-size", "1280x"}, "--window-size takes"},
        Row{{"--window-size", "1280x720x3"}, "--window-size takes"},
        Row{{"--window-size", "640x480"}, "--window-size takes"},
        Row{{"--window-size", "99999x720"}, "--window-size takes"},
        Row{{"--window-size", "-1280x720"}, "--window-size takes"},
        Row{{"--window-size", "1280x720", "--device", "ipad"}, "for the desktop profile"},
        // Only our scheme's three requests are launch URLs; every other URL is refused.
        Row{{"file:///etc/passwd"}, "'file:///etc/passwd' is not a launch request"},
        Row{{"http://example.com/x"}, "is not a launch request"},
        Row{{"javascript:alert(1)"}, "'javascript:alert(1)' is not a launch request"},
        Row{{"mailto:someone@example.com"}, "is not a launch request"},
        Row{{"umbrix-korvane://../../etc/passwd"}, "unknown launch request"},
        Row{{"umbrix-korvane://photo?x=1"}, "unknown launch request"},
        Row{{"umbrix-korvane:video"}, "is not a launch request"},
        Row{{"umbrix-korvane://\x1b]0;title\a"}, "umbrix-korvane://\\x1B]0;title\\x07"},
        Row{{"umbrix-korvane://video" + std::string(70000, 'o')}, "too long"}}) {
    auto parsed = parseCommandLine(row.args);
    // row.args[0] labels a failing row in the output, and every row has at least one argument.
    EXPECT_FALSE(parsed) << row.args[0];
    EXPECT_NE(parsed.error().message.find(row.reason), std::string::npos) << parsed.error().message;
  }
}

TEST(CommandLine, CameraAndMicrophoneChoicesAreKeptAsGiven) {
  // A nullopt field means the option was not given, which is different from the literal value
  // "none".
  const struct {
    std::vector<std::string> args;
    std::optional<std::string> camera, microphone;
  } rows[] = {
      {{"--camera", "simulated", "--microphone", "none"}, "simulated", "none"},
      {{"--camera", "/dev/video2"}, "/dev/video2", std::nullopt},
      {{"--camera", "file:clip.mov"}, "file:clip.mov", std::nullopt},
      {{"--camera", "pipeline:videotestsrc pattern=ball", "--microphone",
        "pipeline:audiotestsrc freq=440"},
       "pipeline:videotestsrc pattern=ball",
       "pipeline:audiotestsrc freq=440"},
      {{"devices"}, std::nullopt, std::nullopt},
  };
  // Device paths and values with a "file:" or "pipeline:" prefix and a non-empty rest are kept as
  // they were written. An empty rest is refused in the test above.
  for (const auto& row : rows) {
    auto parsed = parseCommandLine(row.args);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->camera, row.camera);
    EXPECT_EQ(parsed->microphone, row.microphone);
  }
}

TEST(CommandLine, OurSchemeInAnyCaseIsALaunchURL) {
  // The scheme is matched in any letter case, and a doubled scheme prefix is accepted as well.
  // launchUrl keeps the letter case as it was typed, and no command words are set.
  for (const char* url : {"umbrix-korvane://video", "UMBRIX-KORVANE://VIDEO",
                          "Umbrix-Korvane://selfie", "umbrix-korvane://umbrix-korvane://photo"}) {
    auto parsed = parseCommandLine({url});
    ASSERT_TRUE(parsed) << url << ": " << parsed.error().message;
    EXPECT_EQ(parsed->launchUrl, url);
    EXPECT_TRUE(parsed->command.empty());
  }
}

// The profile to run as: the one named; a window size asks for the desktop; else the display
// decides (none known, as headless: the phone, as before).
TEST(CommandLine, ProfileToRunFromTheOptionsAndTheDisplay) {
  // display is nullopt when no display is known, as when running headless.
  const struct {
    std::vector<std::string> args;
    std::optional<platform::DisplayInfo> display;
    const char* profile;
  } rows[] = {
      {{}, platform::DisplayInfo{1920, 1080}, "desktop"},
      {{}, platform::DisplayInfo{720, 1440}, "iphone-8"},
      {{}, std::nullopt, "iphone-8"},
      {{"--device", "ipad"}, platform::DisplayInfo{1920, 1080}, "ipad"},
      {{"--device", "desktop"}, std::nullopt, "desktop"},
      {{"--window-size", "1920x1080"}, std::nullopt, "desktop"},
      {{"--window-size", "960x600", "--device", "desktop"},
       platform::DisplayInfo{720, 1440},
       "desktop"},
  };
  // Rows trace the order of choice. With no options, a 1920x1080 display gives "desktop", while
  // 720x1440 or no display gives "iphone-8". A named --device wins over the display. A window size
  // with no display still gives "desktop".
  for (const auto& row : rows) {
    auto parsed = parseCommandLine(row.args);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(profileToRun(*parsed, row.display), row.profile)
        << (row.args.empty() ? std::string("no options") : row.args[0]);
  }
  // The window size is stored as a platform::Size, width first and then height.
  auto sized = parseCommandLine({"--window-size", "1920x1080"});
  ASSERT_TRUE(sized);
  EXPECT_EQ(sized->windowSize, (platform::Size{1920, 1080}));
}
