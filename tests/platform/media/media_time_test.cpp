/*
 * Checks MediaTime construction, arithmetic and ordering. Seconds are turned into a value over
 * timescale 600, and sums and differences combine different timescales. Invalid, infinite and
 * indefinite values pass through add and subtract, and sort around finite times.
 */
#include "platform/media/media_time.h"

#include <gtest/gtest.h>

#include <cmath>

using platform::MediaTime;

TEST(MediaTime, MakeWithSecondsUsesTimescale600AndMarksRounding) {
  // 0.5 s times 600 is exactly 300, so no rounding flag is set.
  MediaTime t = MediaTime::makeWithSeconds(0.5);
  EXPECT_EQ(t.value, 300);
  EXPECT_EQ(t.timescale, 600);
  EXPECT_TRUE(t.isValid());
  EXPECT_FALSE(t.flags & MediaTime::HasBeenRounded);
  // 1/7 s times 600 is about 85.71, which rounds to 86 and sets HasBeenRounded.
  MediaTime third = MediaTime::makeWithSeconds(1.0 / 7);
  EXPECT_TRUE(third.flags & MediaTime::HasBeenRounded);
  EXPECT_EQ(third.value, 86);
  EXPECT_FALSE(MediaTime::makeWithSeconds(NAN).isValid());
  EXPECT_TRUE(MediaTime::makeWithSeconds(INFINITY).isPositiveInfinity());
}

TEST(MediaTime, ArithmeticAcrossTimescales) {
  MediaTime a = MediaTime::make(1, 30);        // 1/30 s
  MediaTime b = MediaTime::make(1001, 30000);  // NTSC frame
  // On the common timescale 1/30 becomes 1000/30000, so the sum is 1000 + 1001 = 2001 over 30000.
  MediaTime sum = platform::add(a, b);
  EXPECT_EQ(sum.timescale, 30000);
  EXPECT_EQ(sum.value, 2001);
  // 3/1 minus 600/600 is 3 s minus 1 s, which is 2 s.
  MediaTime diff = platform::subtract(MediaTime::make(3, 1), MediaTime::make(600, 600));
  EXPECT_DOUBLE_EQ(diff.seconds(), 2.0);
  // Times with different timescales compare by their seconds, so 1/2 and 300/600 are equal.
  EXPECT_EQ(platform::compare(MediaTime::make(1, 2), MediaTime::make(300, 600)), 0);
  EXPECT_LT(MediaTime::make(1, 3), MediaTime::make(1, 2));
}

TEST(MediaTime, InvalidAndInfiniteValues) {
  const MediaTime invalid = MediaTime::invalid(), one = MediaTime::make(1, 1);
  const MediaTime pos = MediaTime::positiveInfinity(), neg = MediaTime::negativeInfinity();
  struct Row {
    MediaTime a, b;
    const char* expected;  // description of a + b
  };
  // Each row gives two operands and the expected description of their sum. An invalid operand or
  // opposite infinities give INVALID, an infinity wins over a number, and indefinite wins over a
  // number.
  for (const Row& row :
       {Row{invalid, one, "{INVALID}"}, Row{one, invalid, "{INVALID}"},
        Row{pos, one, "{+INFINITY}"}, Row{neg, one, "{-INFINITY}"}, Row{pos, neg, "{INVALID}"},
        Row{one, MediaTime::indefinite(), "{INDEFINITE}"}, Row{one, one, "{2/1 = 2.000}"}}) {
    EXPECT_EQ(platform::add(row.a, row.b).description(), row.expected)
        << row.a.description() << " + " << row.b.description();
  }
  EXPECT_TRUE(platform::subtract(one, neg).isPositiveInfinity());
  EXPECT_TRUE(platform::subtract(pos, pos).isValid() == false);
  EXPECT_TRUE(std::isnan(invalid.seconds()));
  EXPECT_EQ(neg.seconds(), -INFINITY);
  // Ordering: invalid < -inf < numbers < +inf < indefinite.
  EXPECT_LT(invalid, neg);
  EXPECT_LT(neg, MediaTime::make(-1000000, 1));
  EXPECT_LT(MediaTime::make(1000000, 1), pos);
  EXPECT_LT(pos, MediaTime::indefinite());
  // Overflow becomes infinity rather than wrapping.
  MediaTime huge = MediaTime::make(INT64_MAX, 1);
  EXPECT_TRUE(platform::add(huge, one).isPositiveInfinity());
}
