/*
 * Checks the order in which library paths are shown. sortedNewestFirst sorts in descending order
 * under localizedCaseInsensitiveCompare, so names made from time stamps put the latest capture
 * first. Paths that the collation calls equal are ordered by their plain bytes, also descending,
 * so the result does not depend on input order.
 */
#include "media/media_path_order.h"

#include <gtest/gtest.h>

using namespace umbrix;

namespace {

// Descending order puts second 1700000100 before 1700000050 before 1700000000. At one time stamp
// "m4v" sorts above "jpeg", so the video comes first.
TEST(MediaPathOrderTest, NewestFirstAndVideoBeforePhotoOfTheSameTimeStamp) {
  const std::string l = "/home/u/Documents/Library/";
  EXPECT_EQ(umbrix::sortedNewestFirst({l + "1700000000.250000.jpeg", l + "1700000100.000000.jpeg",
                                       l + "1700000050.500000.m4v"}),
            (std::vector<std::string>{l + "1700000100.000000.jpeg", l + "1700000050.500000.m4v",
                                      l + "1700000000.250000.jpeg"}));
  EXPECT_EQ(umbrix::sortedNewestFirst({l + "1700000000.250000.m4v", l + "1700000000.250000.jpeg"}),
            (std::vector<std::string>{l + "1700000000.250000.m4v", l + "1700000000.250000.jpeg"}));
  // Empty input gives empty output.
  EXPECT_TRUE(umbrix::sortedNewestFirst({}).empty());
}

TEST(MediaPathOrderTest, ComparisonIgnoresCaseButNotAccents) {
  EXPECT_EQ(umbrix::localizedCaseInsensitiveCompare("/L/Abc.JPEG", "/l/abc.jpeg"), 0);
  EXPECT_LT(umbrix::localizedCaseInsensitiveCompare("/l/a.jpeg", "/l/B.jpeg"), 0);
  EXPECT_GT(umbrix::localizedCaseInsensitiveCompare("/l/b.jpeg", "/l/A.jpeg"), 0);
  // "é" stays distinct from "e": case is folded, accents are not.
  EXPECT_NE(umbrix::localizedCaseInsensitiveCompare("/l/e.jpeg", "/l/é.jpeg"), 0);
  // Bytes that are not UTF-8 still compare, consistently.
  const std::string bad = "/l/\xff\xfe.jpeg";
  // Bytes that are not UTF-8 must still equal themselves, or sorting such names would have no
  // consistent order.
  EXPECT_EQ(umbrix::localizedCaseInsensitiveCompare(bad, bad), 0);
}

TEST(MediaPathOrderTest, PathsEqualUnderTheCollationGetAFixedOrder) {
  const auto one = umbrix::sortedNewestFirst({"/l/a.jpeg", "/l/A.jpeg", "/l/b.jpeg"});
  const auto two = umbrix::sortedNewestFirst({"/l/A.jpeg", "/l/b.jpeg", "/l/a.jpeg"});
  EXPECT_EQ(one, two);
  // "a.jpeg" and "A.jpeg" collate equally, so the two inputs give one result whatever their order,
  // and "b.jpeg" leads.
  EXPECT_EQ(one.front(), "/l/b.jpeg");
}

// The sort goes by each path's collation key; whatever the names, it must order exactly as the
// comparison does: prefixes, case, accents, digits, bytes that are not UTF-8.
TEST(MediaPathOrderTest, TheSortAgreesWithTheComparisonForAwkwardNames) {
  const std::vector<std::string> paths = {"/l/1700000000.000000.jpeg",
                                          "/l/1700000000.000000.m4v",
                                          "/l/170000000.000000.jpeg",
                                          "/l/a.jpeg",
                                          "/l/A.jpeg",
                                          "/l/a",
                                          "/l/ab.jpeg",
                                          "/l/\xc3\xa9.jpeg",
                                          "/l/e.jpeg",
                                          "/l/E.jpeg",
                                          "/l/\xff\xfe.jpeg",
                                          "/l/\xff.jpeg",
                                          "/l/sub/9.jpeg",
                                          "/l/Sub/10.jpeg",
                                          "/l/\xe2\x82\xac.jpeg",
                                          "/l/z.jpeg",
                                          "/l/.jpeg",
                                          "/l/2.jpeg",
                                          "/l/10.jpeg"};
  const auto sorted = umbrix::sortedNewestFirst(paths);
  ASSERT_EQ(sorted.size(), paths.size());
  // Every pair is checked, not just neighbours. An earlier path must never collate below a later
  // one, and where the two collate equally the earlier one must be greater bytewise, e.g.
  // "/l/a.jpeg" before "/l/A.jpeg".
  for (std::size_t i = 0; i < sorted.size(); ++i)
    for (std::size_t j = i + 1; j < sorted.size(); ++j) {
      SCOPED_TRACE(sorted[i] + " before " + sorted[j]);
      const int order = umbrix::localizedCaseInsensitiveCompare(sorted[i], sorted[j]);
      EXPECT_GE(order, 0);
      if (order == 0) {
        EXPECT_GT(sorted[i], sorted[j]);
      }
    }
}

}  // namespace
