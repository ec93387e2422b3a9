#include "platform/base/user_defaults.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/base/files.h"
#include "platform/base/log.h"
#include "test_support.h"

using namespace platform;
namespace fs = std::filesystem;

TEST(UserDefaults, ValuesSurviveARestart) {
  testsupport::TempDir dir;
  const std::string path = dir.file("Preferences/defaults.json");
  {
    UserDefaults defaults(path);
    EXPECT_FALSE(defaults.stringForKey("1700000000.000000.jpeg"));
    defaults.setString("1700000000.000000.jpeg", "ASSET-1/L0/001");
    defaults.setBool("flag", true);
    defaults.setInteger("count", 42);
  }
  UserDefaults reopened(path);
  EXPECT_EQ(reopened.stringForKey("1700000000.000000.jpeg"), "ASSET-1/L0/001");
  EXPECT_TRUE(reopened.boolForKey("flag"));
  EXPECT_EQ(reopened.integerForKey("count"), 42);
  reopened.removeObjectForKey("flag");
  EXPECT_FALSE(UserDefaults(path).boolForKey("flag"));
}

TEST(UserDefaults, CorruptFileIsMovedAsideNotOverwritten) {
  testsupport::TempDir dir;
  const std::string path = dir.file("defaults.json");
  testsupport::writeBytes(path, "{\"key\": \"val");  // cut off mid-write
  LogCapture log;
  UserDefaults defaults(path);
  EXPECT_TRUE(defaults.keys().empty());
  EXPECT_TRUE(log.contains("is corrupt"));
  int asideCount = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    if (entry.path().filename().string().rfind("defaults.json.corrupt-", 0) == 0) {
      ++asideCount;
      std::string bytes;
      ASSERT_TRUE(readFile(entry.path().string(), bytes));
      EXPECT_EQ(bytes, "{\"key\": \"val");
    }
  }
  EXPECT_EQ(asideCount, 1);
  defaults.setString("fresh", "yes");
  EXPECT_EQ(UserDefaults(path).stringForKey("fresh"), "yes");
}

TEST(UserDefaults, UnwritableFolderIsLoggedAndKeepsValuesInMemory) {
  testsupport::TempDir dir;
  testsupport::writeBytes(dir.file("blocker"), "a file where a folder should be");
  LogCapture log;
  UserDefaults defaults(dir.file("blocker/defaults.json"));
  defaults.setString("k", "v");
  EXPECT_EQ(defaults.stringForKey("k"), "v");
  EXPECT_TRUE(log.contains("Cannot save user defaults"));
}

TEST(Files, AtomicWriteLeavesNoTemporaryFilesBehind) {
  testsupport::TempDir dir;
  ASSERT_TRUE(writeFileAtomically(dir.file("a.bin"), "first"));
  ASSERT_TRUE(writeFileAtomically(dir.file("a.bin"), "second"));
  std::string bytes;
  ASSERT_TRUE(readFile(dir.file("a.bin"), bytes));
  EXPECT_EQ(bytes, "second");
  std::string error;
  EXPECT_FALSE(writeFileAtomically(dir.file("missing/a.bin"), "x", &error));
  EXPECT_NE(error.find("temporary"), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}
