// File URLs handed to the desktop keep every path intact, whatever its folder and file names.

#include "platform/base/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "platform/base/files.h"
#include "test_support.h"

namespace {

TEST(PathsTest, FileURLsEscapeWhatWouldEndOrChangeThePath) {
  const struct {
    const char* path;
    const char* url;
  } cases[] = {
      {"/home/ada/Documents/1700000000.jpeg", "file:///home/ada/Documents/1700000000.jpeg"},
      {"/home/ada/My Photos", "file:///home/ada/My%20Photos"},
      // "#" would start a fragment, "?" a query, "%" an escape.
      {"/tmp/#1 ?100%.m4v", "file:///tmp/%231%20%3F100%25.m4v"},
      {"/home/zo\xC3\xAB/caf\xC3\xA9", "file:///home/zo%C3%AB/caf%C3%A9"},
      {"/a-b_c.d~e", "file:///a-b_c.d~e"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::Paths::fileURL(c.path), c.url) << c.path;
}

// Without HOME the account's own home folder is used, never a shared one such as /tmp; without
// that either, nothing is guessed.
TEST(PathsTest, WithoutHOMETheAccountsHomeIsUsedOrNoneIsGuessed) {
  const char* saved = std::getenv("HOME");
  const std::string home = saved ? saved : "";
  ::unsetenv("HOME");
  ::unsetenv("UMBRIX_HOME");
  ::unsetenv("XDG_DATA_HOME");
  const auto account = [] { return std::optional<std::string>("/home/ada"); };
  const auto none = [] { return std::optional<std::string>(); };
  EXPECT_EQ(platform::Paths::resolveHome(std::nullopt, account).value(),
            "/home/ada/.local/share/umbrix");
  const auto refused = platform::Paths::resolveHome(std::nullopt, none);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("HOME is not set"), std::string::npos);
  EXPECT_EQ(platform::Paths::resolveHome(std::string("/chosen"), none).value(), "/chosen");
  if (const auto real = platform::Paths::accountHome()) {
    EXPECT_EQ(platform::Paths::resolveHome(std::nullopt).value(), *real + "/.local/share/umbrix");
  }
  if (saved) ::setenv("HOME", home.c_str(), 1);
}

// The folders made for the application's home are the user's alone, and so are its parents
// that were missing; folders elsewhere keep the usual permissions.
TEST(PathsTest, FoldersOfTheHomeAreMadePrivate) {
  testsupport::TempDir dir;
  platform::Paths::setHome(dir.file("share/umbrix"));
  ASSERT_TRUE(platform::makeDirectories(dir.file("share/umbrix/Documents/Library")));
  for (const char* folder :
       {"share", "share/umbrix", "share/umbrix/Documents", "share/umbrix/Documents/Library"}) {
    struct stat info {};
    ASSERT_EQ(::stat(dir.file(folder).c_str(), &info), 0) << folder;
    EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
  }
  const mode_t mask = ::umask(022);
  ASSERT_TRUE(platform::makeDirectories(dir.file("Pictures/Umbrix Camera")));
  ::umask(mask);
  struct stat info {};
  ASSERT_EQ(::stat(dir.file("Pictures/Umbrix Camera").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
}

}  // namespace
