#include "media/media_path_order.h"

#include <gtest/gtest.h>

namespace {

TEST(MediaPathOrderTest, NewestFirstAndVideoBeforePhotoOfTheSameTimeStamp) {
  const std::string l = "/home/u/Documents/Library/";
  EXPECT_EQ(umbrix::sortedNewestFirst({l + "1700000000.250000.jpeg", l + "1700000100.000000.jpeg",
                                       l + "1700000050.500000.m4v"}),
            (std::vector<std::string>{l + "1700000100.000000.jpeg", l + "1700000050.500000.m4v",
                                      l + "1700000000.250000.jpeg"}));
  EXPECT_EQ(umbrix::sortedNewestFirst({l + "1700000000.250000.m4v", l + "1700000000.250000.jpeg"}),
            (std::vector<std::string>{l + "1700000000.250000.m4v", l + "1700000000.250000.jpeg"}));
  EXPECT_TRUE(umbrix::sortedNewestFirst({}).empty());
}

TEST(MediaPathOrderTest, ComparisonIgnoresCaseButNotAccents) {
  EXPECT_EQ(umbrix::localizedCaseInsensitiveCompare("/L/Abc.JPEG", "/l/abc.jpeg"), 0);
  EXPECT_LT(umbrix::localizedCaseInsensitiveCompare("/l/a.jpeg", "/l/B.jpeg"), 0);
  EXPECT_GT(umbrix::localizedCaseInsensitiveCompare("/l/b.jpeg", "/l/A.jpeg"), 0);
  EXPECT_NE(umbrix::localizedCaseInsensitiveCompare("/l/e.jpeg", "/l/é.jpeg"), 0);
  // Bytes that are not UTF-8 still compare, consistently.
  const std::string bad = "/l/\xff\xfe.jpeg";
  EXPECT_EQ(umbrix::localizedCaseInsensitiveCompare(bad, bad), 0);
}

TEST(MediaPathOrderTest, PathsEqualUnderTheCollationGetAFixedOrder) {
  const auto one = umbrix::sortedNewestFirst({"/l/a.jpeg", "/l/A.jpeg", "/l/b.jpeg"});
  const auto two = umbrix::sortedNewestFirst({"/l/A.jpeg", "/l/b.jpeg", "/l/a.jpeg"});
  EXPECT_EQ(one, two);
  EXPECT_EQ(one.front(), "/l/b.jpeg");
}

}  // namespace
