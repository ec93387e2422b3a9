// File URLs handed to the desktop keep every path intact, whatever its folder and file names.

#include "platform/base/paths.h"

#include <gtest/gtest.h>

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

}  // namespace
