#include "platform/base/user_defaults.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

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
      {
        auto read = readFile(entry.path().string());
        ASSERT_TRUE(read) << read.error().message;
        bytes = std::move(read).value();
      }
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

// Two stores on one file stand for two processes sharing a home: each writes only its own
// changes into the file as it finds it, and reads what the other wrote.
TEST(UserDefaults, StoresSharingAFileKeepEachOthersChanges) {
  testsupport::TempDir dir;
  const std::string path = dir.file("Preferences/defaults.json");
  UserDefaults window(path);
  UserDefaults command(path);  // loaded before the window wrote anything
  window.setString("1700000000.000000.jpeg", "ASSET-A");
  command.setString("1700000001.000000.m4v", "ASSET-B");
  EXPECT_EQ(UserDefaults(path).stringForKey("1700000000.000000.jpeg"), "ASSET-A");
  EXPECT_EQ(command.stringForKey("1700000000.000000.jpeg"), "ASSET-A");
  EXPECT_EQ(window.stringForKey("1700000001.000000.m4v"), "ASSET-B");

  // A removal takes away only its key, whichever store wrote it.
  window.removeObjectForKey("1700000001.000000.m4v");
  command.setBool("asked", true);
  UserDefaults reopened(path);
  EXPECT_EQ(reopened.keys(), (std::vector<std::string>{"1700000000.000000.jpeg", "asked"}));
  EXPECT_FALSE(command.stringForKey("1700000001.000000.m4v"));
}

// Many writers at once, each with its own store (and so its own hold on the lock): without the
// lock, a writer replaces the file between another's read and write and its keys are lost.
TEST(UserDefaults, WritersAtTheSameTimeLoseNoChange) {
  testsupport::TempDir dir;
  const std::string path = dir.file("Preferences/defaults.json");
  constexpr int kWriters = 4, kKeys = 25;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&path, w] {
      UserDefaults store(path);
      for (int k = 0; k < kKeys; ++k)
        store.setInteger("w" + std::to_string(w) + "k" + std::to_string(k), k);
    });
  }
  for (auto& writer : writers) writer.join();
  UserDefaults result(path);
  EXPECT_EQ(result.keys().size(), std::size_t{kWriters * kKeys});
  EXPECT_EQ(result.integerForKey("w3k24"), 24);
}

// A file damaged after the store read it: the write moves it aside and keeps what was read.
TEST(UserDefaults, AFileDamagedSinceReadingIsRebuiltFromWhatWasRead) {
  testsupport::TempDir dir;
  const std::string path = dir.file("defaults.json");
  UserDefaults store(path);
  store.setString("kept", "yes");
  testsupport::writeBytes(path, "{\"kept\": ");
  LogCapture log;
  store.setString("added", "too");
  EXPECT_TRUE(log.contains("is corrupt"));
  UserDefaults reopened(path);
  EXPECT_EQ(reopened.stringForKey("kept"), "yes");
  EXPECT_EQ(reopened.stringForKey("added"), "too");
}

// A write that fails is tried again with the next one.
TEST(UserDefaults, AChangeThatCouldNotBeWrittenIsWrittenWithTheNext) {
  testsupport::TempDir dir;
  const std::string path = dir.file("Preferences/defaults.json");
  testsupport::writeBytes(dir.file("Preferences"), "a file where the folder belongs");
  UserDefaults store(path);
  LogCapture log;
  store.setString("first", "1");
  EXPECT_TRUE(log.contains("Cannot save user defaults"));
  fs::remove(dir.file("Preferences"));
  store.setString("second", "2");
  UserDefaults reopened(path);
  EXPECT_EQ(reopened.stringForKey("first"), "1");
  EXPECT_EQ(reopened.stringForKey("second"), "2");
}

TEST(Files, AtomicWriteLeavesNoTemporaryFilesBehind) {
  testsupport::TempDir dir;
  ASSERT_TRUE(writeFileAtomically(dir.file("a.bin"), "first"));
  ASSERT_TRUE(writeFileAtomically(dir.file("a.bin"), "second"));
  std::string bytes;
  {
    auto read = readFile(dir.file("a.bin"));
    ASSERT_TRUE(read) << read.error().message;
    bytes = std::move(read).value();
  }
  EXPECT_EQ(bytes, "second");
  auto written = writeFileAtomically(dir.file("missing/a.bin"), "x");
  EXPECT_FALSE(written);
  EXPECT_NE(written.error().message.find("temporary"), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}
